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

/* A number as the language in force writes it. */
export function formatNumber(n) {
  try {
    return new Intl.NumberFormat(catalog.lang).format(n);
  } catch {
    return String(n);
  }
}

/* A time of day (epoch milliseconds) as the language in force writes it: hours and minutes. */
export function formatTime(ms) {
  return new Date(ms).toLocaleTimeString(catalog.lang, { hour: 'numeric', minute: '2-digit' });
}

/* Calls `listener()` after each change of the language, for texts that stay on the screen. */
export function onLanguageChange(listener) {
  listeners.push(listener);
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
catalog = servedCatalog();
document.documentElement.lang = catalog.lang;
if (catalog.lang !== 'en') translateMarked();
