// Pseudo-translated catalogs of the page, for the tests that look for texts left in English: every text the sources
// mark (t, pt, tn and N_ in the modules, data-i18n and data-i18n-attr in the template) translated to a marked form
// of itself, placeholders kept, so that any English still on the screen was never marked or never drawn anew.
//
//   const texts = markedTexts();                      // [{ context, source, plural? }]
//   const catalog = pseudoCatalog(texts, PSEUDO.a);   // { lang, plural, texts } as the host serves one
//   const problems = await page.evaluate(findUnmarked, { marks: PSEUDO.a, said, allow });
//
// The texts of the modules are read with xgettext, with the keywords the project's template is made with; those of
// the template with a small parser of its marked elements.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { REPO_ROOT } from './harness.mjs';
import { textKey } from '../../page/script/text-key.js';

// Two marked forms: the page starts in one, and is switched to the other while it runs.
export const PSEUDO = Object.freeze({
  a: { lang: 'de', open: '⟦', close: '⟧' },
  b: { lang: 'fr', open: '⟪', close: '⟫' },
});

const KEYWORDS = ['t:1', 'pt:1c,2', 'tn:1,2', 'N_:1'];

// A .po string's escapes are JSON's.
function unquote(po) {
  return JSON.parse('"' + po + '"');
}

/* The entries of a .po/.pot text: { context, source, plural }. */
function readPo(text) {
  const entries = [];
  let entry = null;
  let field = '';
  const finish = () => {
    if (entry && entry.source) entries.push(entry);
    entry = null;
  };
  for (const line of text.split('\n')) {
    const m = /^(msgctxt|msgid|msgid_plural|msgstr(?:\[\d+\])?) "(.*)"$/.exec(line);
    if (m) {
      if (m[1] === 'msgctxt' || (m[1] === 'msgid' && entry && entry.sourceDone)) finish();
      if (!entry) entry = { context: '', source: '', plural: null };
      field = m[1];
      if (field === 'msgctxt') entry.context = unquote(m[2]);
      else if (field === 'msgid') entry.source = unquote(m[2]);
      else if (field === 'msgid_plural') entry.plural = unquote(m[2]);
      else entry.sourceDone = true;
    } else if (/^"(.*)"$/.test(line) && entry) {
      const more = unquote(line.slice(1, -1));
      if (field === 'msgctxt') entry.context += more;
      else if (field === 'msgid') entry.source += more;
      else if (field === 'msgid_plural') entry.plural += more;
    } else if (line.trim() === '' && entry && entry.sourceDone) {
      finish();
    }
  }
  finish();
  return entries.filter((e) => e.source !== '').map(({ context, source, plural }) => ({ context, source, plural }));
}

/* The texts the modules mark, as xgettext finds them. */
function scriptTexts() {
  const dir = path.join(REPO_ROOT, 'page/script');
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.js')).map((f) => path.join(dir, f));
  const pot = execFileSync('xgettext', ['-L', 'JavaScript', '--from-code=UTF-8', '--no-wrap', '-o', '-',
    ...KEYWORDS.map((k) => '-k' + k), ...files], { encoding: 'utf8', env: { ...process.env, LC_ALL: 'C.UTF-8' },
    stdio: ['ignore', 'pipe', 'ignore'] });
  return readPo(pot);
}

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", apos: "'" };
const decode = (text) => text.replace(/&(amp|lt|gt|quot|#39|apos);/g, (_, name) => ENTITIES[name]);

/* The texts the template marks: each data-i18n element's text and each attribute data-i18n-attr names. */
function templateTexts() {
  const html = fs.readFileSync(path.join(REPO_ROOT, 'page/template.html'), 'utf8');
  const texts = [];
  for (const m of html.matchAll(/<([a-z][a-z0-9]*)\b([^>]*)>/g)) {
    const attrs = Object.fromEntries([...m[2].matchAll(/([\w:-]+)(?:="([^"]*)")?/g)].map((a) => [a[1], decode(a[2] ?? '')]));
    if ('data-i18n' in attrs) {
      const rest = html.slice(m.index + m[0].length);
      const inner = new RegExp('^([^<]*)</' + m[1] + '>').exec(rest);
      if (!inner) throw new Error('a data-i18n element that is not a leaf: ' + m[0]);
      texts.push({ context: '', source: decode(inner[1]), plural: null });
    }
    for (const name of (attrs['data-i18n-attr'] || '').split(/\s+/).filter(Boolean)) {
      texts.push({ context: '', source: attrs[name] || '', plural: null });
    }
  }
  return texts;
}

/* Every text the sources mark, once each. */
export function markedTexts() {
  const seen = new Map();
  for (const text of [...scriptTexts(), ...templateTexts()]) seen.set(text.context + '\u0004' + text.source, text);
  return [...seen.values()];
}

/* A catalog in which each text is its marked form (`marks`: { lang, open, close }); plural texts get both forms. */
export function pseudoCatalog(texts, marks) {
  const mark = (text) => marks.open + text + marks.close;
  const out = {};
  for (const { context, source, plural } of texts) {
    out[textKey(source, context)] = plural === null ? mark(source) : [mark(source), mark(plural)];
  }
  return { lang: marks.lang, plural: 'one-other', texts: out };
}

/*
 * Runs in the page: every text of its document (visible or not) and every attribute people or screen readers get
 * (title, aria-label, placeholder, alt, aria-roledescription, aria-valuetext), that still holds English words
 * outside the marked texts of `marks`, or (with `stale`, the marks of the language before) a text of that language
 * outside what was already said (`said`, a selector: lines of the chat, what was announced; `follows` selects the
 * controls among them, which follow the language all the same). `allow` lists patterns
 * (regular expression sources) of what is not translated: names, shortcut keys, addresses. Returns the problems, each
 * '<where>: <text>'.
 */
export function findUnmarked({ marks, stale = null, said = '', follows = '', allow = [] }) {
  const quote = (c) => c.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&');
  const markedRun = (m) => new RegExp(quote(m.open) + '[^' + quote(m.open + m.close) + ']*' + quote(m.close), 'g');
  const unmarked = (text) => {
    let rest = text;
    for (let before = null; before !== rest;) {
      before = rest;
      rest = rest.replace(markedRun(marks), ' ');
      if (stale) rest = rest.replace(markedRun(stale), ' ');
    }
    for (const pattern of allow) rest = rest.replace(new RegExp(pattern, 'g'), ' ');
    return /[A-Za-z]{2,}/.test(rest) ? rest.trim() : '';
  };
  const where = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
    (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
  const problems = [];
  const look = (el, what, text) => {
    if (!text || !text.trim()) return;
    const left = unmarked(text);
    if (left) problems.push(where(el) + what + ': ' + JSON.stringify(text));
    else if (stale && text.includes(stale.open) && !(said && el.closest(said) && !(follows && el.closest(follows)))) {
      problems.push(where(el) + what + ' was not drawn again: ' + JSON.stringify(text));
    }
  };
  const ATTRS = ['title', 'aria-label', 'placeholder', 'alt', 'aria-roledescription', 'aria-valuetext'];
  for (const el of document.body.querySelectorAll('*')) {
    if (el.closest('script, style, svg')) continue;
    for (const name of ATTRS) look(el, '[' + name + ']', el.getAttribute(name));
    const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    if (ownText) look(el, '', el.textContent);
  }
  return problems;
}
