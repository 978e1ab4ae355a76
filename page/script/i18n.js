// The page in the user's language. Its texts are written in English in the sources and marked there: t('…') for
// a text, tn('…', '…', n) for one with a number in it, N_('…') for one kept as a constant and passed to t() where
// it is shown, and data-i18n (the element's text) or data-i18n-attr="title aria-label …" in the template. The
// host serves the page with the catalog of the language in force, and hands over another when the user chooses
// one; each text is found there by its key (text-key.js), and an English text stands for any that a catalog
// lacks. Placeholders are named, in braces: t('Talk to {name}...', { name }).

import { markedText, PLURAL_RULES, textKey } from './text-key.js';

const ENGLISH = Object.freeze({ lang: 'en', plural: 'one-other', texts: {} });
const PLACEHOLDER = /\{(\w+)\}/g;

let catalog = ENGLISH;
// Keys as they were worked out, by context and source: a text is shown again and again.
const keys = new Map();
const listeners = [];
// The English source of each marked element of the template, as the page was served: { text, attrs }.
const marked = new WeakMap();
// The texts drawText() and drawFilled() draw again after a change of language, by element: Map(target -> apply),
// target '' for the element's content. The elements are held weakly: one that is gone is forgotten, the others
// (also one set aside to be shown again) are drawn anew.
const drawings = new WeakMap();
const drawnElements = new Set();
const DRAWN_PRUNE_EVERY = 500;
let drawnSincePrune = 0;

/* The language in force, as a BCP 47 tag ('en', 'de', 'zh-CN'). */
export function pageLanguage() {
  return catalog.lang;
}

/* Marks `source` for the catalog without translating it: for a constant that is passed to t() where it shows. */
export function N_(source) {
  return source;
}

function keyOf(source, context) {
  const cacheKey = context + '\u0004' + source;
  let key = keys.get(cacheKey);
  if (key === undefined) {
    key = textKey(source, context);
    keys.set(cacheKey, key);
  }
  return key;
}

function fill(text, values) {
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name) => (name in values ? String(values[name]) : whole));
}

/* `source` in the language in force, its {placeholders} filled from `values`. */
export function t(source, values) {
  const found = catalog.texts[keyOf(source, '')];
  return fill(typeof found === 'string' ? found : source, values);
}

/* The same for a text that means one thing in one place and another elsewhere: `context` tells them apart. */
export function pt(context, source, values) {
  const found = catalog.texts[keyOf(source, context)];
  return fill(typeof found === 'string' ? found : source, values);
}

/*
 * The form of a text for the number `n` (English has two: `singular` for one, `plural` for any other), with {n}
 * and the other placeholders filled; {n} is written as the language writes numbers.
 */
export function tn(singular, plural, n, values) {
  const forms = catalog.texts[keyOf(singular, '')];
  const rule = PLURAL_RULES[catalog.plural] || PLURAL_RULES['one-other'];
  let text = n === 1 ? singular : plural;
  if (Array.isArray(forms)) {
    const form = forms[rule(n)];
    if (typeof form === 'string' && form) text = form;
  }
  return fill(text, { n: formatNumber(n), ...values });
}

/* A number as the language in force writes it; `options` are Intl.NumberFormat's (digits, percent). */
export function formatNumber(n, options) {
  try {
    return new Intl.NumberFormat(catalog.lang, options).format(n);
  } catch {
    return String(n);
  }
}

/* Chinese and Japanese: full stops and commas of their own, and no space between sentences. */
function fullWidthPunctuation() {
  return /^(zh|ja)\b/.test(catalog.lang);
}

/* Items one after another, with the separator the language writes between them: "a, b, c" or "a、b、c". */
export function formatList(items) {
  return items.join(fullWidthPunctuation() ? '、' : ', ');
}

/* A time of day (epoch milliseconds) as the language in force writes it: hours and minutes. */
export function formatTime(ms) {
  return new Date(ms).toLocaleTimeString(catalog.lang, { hour: 'numeric', minute: '2-digit' });
}

/* Calls `listener()` after each change of the language, for texts that stay on the screen. */
export function onLanguageChange(listener) {
  listeners.push(listener);
}

/*
 * Shows `text` in `el`, as its text or, with `attrs`, as each of those attributes. A function is a text that stays
 * on the screen: it is called now and again after each change of language, until the next call for the same element
 * and attribute; a string is shown as it is (and ends the drawing that was there).
 */
export function drawText(el, text, ...attrs) {
  for (const target of attrs.length ? attrs : ['']) {
    const apply = (shown) => (target ? el.setAttribute(target, shown) : (el.textContent = shown));
    keepDrawing(el, target, typeof text === 'function' ? () => apply(text()) : null);
    apply(typeof text === 'function' ? text() : text);
  }
}

/*
 * Shows the text draw() gives in `el`, now and after each change of language, with each {name} of it replaced by
 * the node `nodes[name]` (a link, say, with a text of its own): for a sentence that holds an element.
 */
export function drawFilled(el, draw, nodes) {
  const apply = () => {
    const parts = [];
    let at = 0;
    const text = draw();
    for (const m of text.matchAll(PLACEHOLDER)) {
      if (!(m[1] in nodes)) continue;
      parts.push(text.slice(at, m.index), nodes[m[1]]);
      at = m.index + m[0].length;
    }
    parts.push(text.slice(at));
    el.replaceChildren(...parts.filter((part) => part !== ''));
  };
  keepDrawing(el, '', apply);
  apply();
}

function keepDrawing(el, target, apply) {
  let mine = drawings.get(el);
  if (!mine) {
    if (!apply) return;
    mine = new Map();
    drawings.set(el, mine);
    drawnElements.add(new WeakRef(el));
    if (++drawnSincePrune >= DRAWN_PRUNE_EVERY) {
      drawnSincePrune = 0;
      for (const ref of drawnElements) if (!ref.deref()) drawnElements.delete(ref);
    }
  }
  if (apply) mine.set(target, apply);
  else mine.delete(target);
}

function redrawTexts() {
  for (const ref of drawnElements) {
    const el = ref.deref();
    if (!el) drawnElements.delete(ref);
    else for (const apply of drawings.get(el).values()) apply();
  }
}

/*
 * Sentences that stand on their own, one after another as the language writes them: with a space between them,
 * but none in Chinese and Japanese, whose full stops need none. Empty ones are left out.
 */
export function joinSentences(...sentences) {
  const glue = fullWidthPunctuation() ? '' : ' ';
  return sentences.filter(Boolean).join(glue);
}

/* A text that may not end a sentence (a reason in the gateway's words), ended with the language's full stop. */
export function endSentence(text) {
  if (/[.!?…。！？]$/.test(text)) return text;
  return text + (fullWidthPunctuation() ? '。' : '.');
}

/* The template's marked texts under `root` in the language in force. */
export function translateMarked(root = document) {
  for (const el of root.querySelectorAll('[data-i18n], [data-i18n-attr]')) {
    let source = marked.get(el);
    if (!source) {
      const attrs = {};
      for (const name of (el.getAttribute('data-i18n-attr') || '').split(/\s+/).filter(Boolean)) {
        attrs[name] = markedText(el.getAttribute(name) || '');
      }
      source = { text: el.hasAttribute('data-i18n') ? markedText(el.textContent) : null, attrs };
      marked.set(el, source);
    }
    if (source.text !== null) el.textContent = t(source.text);
    for (const [name, text] of Object.entries(source.attrs)) el.setAttribute(name, t(text));
  }
}

function checkedCatalog(value) {
  if (!value || typeof value !== 'object' || typeof value.lang !== 'string' || !value.lang) return null;
  const texts = value.texts && typeof value.texts === 'object' ? value.texts : {};
  const plural = typeof value.plural === 'string' && PLURAL_RULES[value.plural] ? value.plural : 'one-other';
  return { lang: value.lang, plural, texts };
}

/*
 * Puts `value` ({ lang, plural, texts }) in force: the document's language, the template's texts, and every
 * listener's. Returns false (and changes nothing) for something that is not a catalog.
 */
export function useCatalog(value) {
  const next = checkedCatalog(value);
  if (!next) return false;
  catalog = next;
  document.documentElement.lang = next.lang;
  translateMarked();
  redrawTexts();
  for (const listener of listeners) listener();
  return true;
}

/* The catalog the host served the page with, in the element the template keeps for it; English without one. */
function servedCatalog() {
  const el = document.getElementById('page-catalog');
  if (!el) return ENGLISH;
  try {
    return checkedCatalog(JSON.parse(el.textContent)) || ENGLISH;
  } catch {
    return ENGLISH;
  }
}

// Before any module shows a text: the served page is English, and the first frame shows the language in force.
// Outside a page (the pure modules' tests in Node) the texts are English.
if (typeof document !== 'undefined') {
  catalog = servedCatalog();
  document.documentElement.lang = catalog.lang;
  if (catalog.lang !== 'en') translateMarked();
}
