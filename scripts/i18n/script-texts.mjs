// The texts the page's modules mark for the catalog: each call of t(), pt(), tn() and N_() (page/script/i18n.js),
// read from the module's syntax tree, so that nothing in a regular expression, a template literal or a comment
// can hide a text or make one up. A marked argument must be a string literal, or literals joined with +, or a
// constant (which N_() marked where it is defined); anything else is an error, since no catalog could hold what it
// makes at run time.
import * as acorn from 'acorn';

// For each marking function: which arguments hold the context, the text and its plural.
const MARKERS = {
  t: { id: 0 },
  N_: { id: 0 },
  pt: { context: 0, id: 1 },
  tn: { id: 0, plural: 1 },
};

function literalText(node) {
  if (node.type === 'Literal' && typeof node.value === 'string') return node.value;
  if (node.type === 'BinaryExpression' && node.operator === '+') {
    const left = literalText(node.left);
    const right = literalText(node.right);
    if (left !== null && right !== null) return left + right;
  }
  if (node.type === 'TemplateLiteral' && node.expressions.length === 0) return node.quasis[0].value.cooked;
  return null;
}

function visit(node, enter) {
  if (!node || typeof node.type !== 'string') return;
  enter(node);
  for (const key of Object.keys(node)) {
    const child = node[key];
    if (Array.isArray(child)) child.forEach((c) => visit(c, enter));
    else if (child && typeof child.type === 'string') visit(child, enter);
  }
}

/*
 * [{ context, id, plural, line }] for the marked texts of the module `source` (named `file` in errors), in the
 * order they appear. Throws for a marked argument that is not a literal.
 */
export function scriptTexts(source, file) {
  const tree = acorn.parse(source, { ecmaVersion: 'latest', sourceType: 'module', locations: true });
  const texts = [];
  visit(tree, (node) => {
    if (node.type !== 'CallExpression' || node.callee.type !== 'Identifier') return;
    const marker = MARKERS[node.callee.name];
    if (!marker) return;
    const line = node.loc.start.line;
    const given = node.arguments[marker.id];
    // A constant marked where it is defined (N_('…')) and translated where it shows: nothing to read here; nor in
    // a choice between such constants.
    const marked = (n) => n && (n.type === 'Identifier' || n.type === 'MemberExpression' ||
      (n.type === 'ConditionalExpression' && marked(n.consequent) && marked(n.alternate)) ||
      (n.type === 'LogicalExpression' && marked(n.left) && marked(n.right)));
    if (marked(given)) return;
    const arg = (index) => {
      const value = node.arguments[index] ? literalText(node.arguments[index]) : null;
      if (value === null) {
        throw new Error(`${file}:${line}: ${node.callee.name}() needs a string literal (or a constant marked ` +
          `with N_()) as argument ${index + 1}`);
      }
      return value;
    };
    texts.push({
      context: marker.context === undefined ? '' : arg(marker.context),
      id: arg(marker.id),
      plural: marker.plural === undefined ? null : arg(marker.plural),
      line,
    });
  });
  return texts;
}
