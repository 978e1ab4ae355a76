// The texts the page's template marks for the catalog: the whole text of each element with data-i18n (an element
// with nothing but text in it), and each attribute that its data-i18n-attr names. They are read as the page reads
// them at run time (markedText in page/script/text-key.js), so that the keys agree.
import { markedText } from '../../page/script/text-key.js';

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

function decode(text) {
  return text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name) => {
    if (name[0] === '#') {
      const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return String.fromCodePoint(code);
    }
    return ENTITIES[name.toLowerCase()] ?? whole;
  });
}

function attributesOf(tag) {
  const attrs = new Map();
  for (const m of tag.matchAll(/([\w:-]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))?/g)) {
    attrs.set(m[1].toLowerCase(), decode(m[2] ?? m[3] ?? m[4] ?? ''));
  }
  return attrs;
}

/*
 * [{ id, lines }] for the marked texts of `html`, each text once with every line it is on (1-based), in the order
 * they first appear. Throws for a marked element that holds another element, or an attribute it names and lacks.
 */
export function templateTexts(html) {
  const found = new Map();
  const add = (id, line) => {
    if (!id) return;
    const entry = found.get(id) || { id, lines: [] };
    if (!entry.lines.includes(line)) entry.lines.push(line);
    found.set(id, entry);
  };
  const lineAt = (index) => html.slice(0, index).split('\n').length;
  for (const m of html.matchAll(/<([a-zA-Z][\w-]*)(\s[^<>]*?)?\/?>/g)) {
    const [whole, name, rest = ''] = m;
    if (!/\sdata-i18n(?:-attr)?\b/.test(' ' + rest)) continue;
    const attrs = attributesOf(rest);
    const line = lineAt(m.index);
    for (const attr of (attrs.get('data-i18n-attr') || '').split(/\s+/).filter(Boolean)) {
      if (!attrs.has(attr)) throw new Error(`page/template.html:${line}: <${name}> names ${attr} in data-i18n-attr but has none`);
      add(markedText(attrs.get(attr)), line);
    }
    if (!attrs.has('data-i18n')) continue;
    const after = m.index + whole.length;
    const close = html.indexOf('</' + name, after);
    const inner = html.slice(after, close);
    if (close < 0 || inner.includes('<')) {
      throw new Error(`page/template.html:${line}: <${name} data-i18n> must hold text only`);
    }
    add(markedText(decode(inner)), line);
  }
  return [...found.values()];
}
