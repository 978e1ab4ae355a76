// The short key a text of the interface is found by in a language's catalog: a hash of its English source (and
// of its context, where it has one). The catalogs are built with this very function, so the page carries no
// English text twice; the build fails when two texts would share a key.

// Between a text's context and its source, as gettext joins them.
const CONTEXT_GLUE = '\u0004';

/* The key of `source` (with `context`, or none): 32-bit FNV-1a over its UTF-16 units, in base 36. */
export function textKey(source, context = '') {
  const whole = context ? context + CONTEXT_GLUE + source : source;
  let hash = 0x811c9dc5;
  for (let i = 0; i < whole.length; i++) {
    hash ^= whole.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(36);
}

// How each shipped language picks a plural form, by the name the catalogs give it: the index of the form for n.
export const PLURAL_RULES = Object.freeze({
  // English, German, Spanish, Portuguese: one, other.
  'one-other': (n) => (n === 1 ? 0 : 1),
  // French: zero and one alike, other.
  'zero-one-other': (n) => (n > 1 ? 1 : 0),
  // Chinese, Japanese: one form for every number.
  'none': () => 0,
});

/* The rule name for a catalog's gettext plural expression, or '' when the page has no rule for it. */
export function pluralRuleName(expression) {
  const plain = String(expression).replace(/\s+/g, '').replace(/^\((.*)\)$/, '$1');
  if (plain === 'n!=1') return 'one-other';
  if (plain === 'n>1') return 'zero-one-other';
  if (plain === '0') return 'none';
  return '';
}

/* A marked element's text as the catalog holds it: its runs of white space as one space, none at either end. */
export function markedText(text) {
  return String(text).replace(/\s+/g, ' ').trim();
}
