// gettext's catalog files (.po and the .pot template) read into entries: what the scripts of this folder need of
// them, and nothing else (obsolete entries are left out; comments are kept as the flags and references only).

function unquote(text, where) {
  const m = /^"(.*)"$/.exec(text.trim());
  if (!m) throw new Error(`${where}: expected a quoted string, got ${text.trim()}`);
  return m[1].replace(/\\(.)/g, (whole, c) => ({ n: '\n', t: '\t', r: '\r', '"': '"', '\\': '\\' }[c] ?? whole));
}

/*
 * The entries of `text` (the catalog file `name`, for messages): { context, id, plural, strings, flags, refs,
 * line }, `strings` being [msgstr] or the msgstr[n] in order. The header is the entry whose id is ''.
 */
export function readPo(text, name = 'catalog') {
  const entries = [];
  let entry = null;
  let field = null;
  const start = (line) => {
    if (!entry) entry = { context: '', id: null, plural: null, strings: [], flags: [], refs: [], line };
  };
  const finish = () => {
    if (entry && entry.id !== null) entries.push(entry);
    entry = null;
    field = null;
  };
  text.split('\n').forEach((raw, i) => {
    const line = raw.trimEnd();
    const where = `${name}:${i + 1}`;
    if (line === '') return finish();
    if (line.startsWith('#~')) return;
    if (line.startsWith('#')) {
      if (entry && entry.id !== null) finish();
      start(i + 1);
      if (line.startsWith('#,')) entry.flags.push(...line.slice(2).split(',').map((f) => f.trim()).filter(Boolean));
      if (line.startsWith('#:')) entry.refs.push(...line.slice(2).trim().split(/\s+/).filter(Boolean));
      return;
    }
    let m;
    if ((m = /^(msgctxt|msgid_plural|msgid|msgstr(?:\[(\d+)\])?)\s+(".*")$/.exec(line))) {
      const [, keyword, index, value] = m;
      if (keyword === 'msgctxt' || (keyword === 'msgid' && entry && entry.id !== null)) {
        if (entry && entry.id !== null) finish();
      }
      start(i + 1);
      const text = unquote(value, where);
      if (keyword === 'msgctxt') field = ['context'];
      else if (keyword === 'msgid') field = ['id'];
      else if (keyword === 'msgid_plural') field = ['plural'];
      else field = ['strings', index === undefined ? 0 : Number(index)];
      set(entry, field, text);
      return;
    }
    if (line.startsWith('"') && entry && field) {
      set(entry, field, get(entry, field) + unquote(line, where));
      return;
    }
    throw new Error(`${where}: cannot read this line: ${line}`);
  });
  finish();
  return entries;
}

function get(entry, field) {
  return field.length === 1 ? entry[field[0]] : entry.strings[field[1]];
}

function set(entry, field, value) {
  if (field.length === 1) entry[field[0]] = value;
  else entry.strings[field[1]] = value;
}

/* The header's fields ({ 'Plural-Forms': '…', Language: '…', … }) of entries read by readPo. */
export function headerOf(entries) {
  const header = entries.find((e) => e.id === '' && !e.context);
  const fields = {};
  for (const line of (header ? header.strings[0] || '' : '').split('\n')) {
    const at = line.indexOf(':');
    if (at > 0) fields[line.slice(0, at).trim()] = line.slice(at + 1).trim();
  }
  return fields;
}

/* The plural expression of a Plural-Forms header field ("nplurals=2; plural=(n != 1);"): { count, expression }. */
export function pluralFormsOf(field) {
  const count = /nplurals\s*=\s*(\d+)/.exec(field || '');
  const expression = /plural\s*=\s*([^;]+);?/.exec(field || '');
  return { count: count ? Number(count[1]) : 0, expression: expression ? expression[1].trim() : '' };
}
