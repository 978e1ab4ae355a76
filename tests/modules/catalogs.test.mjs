// The catalogs' tools: what is read from the sources for the template, and the check that fails the tests when a
// language is not translated whole or its texts do not fit the English ones.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { languageProblems, templateProblems } from '../../scripts/i18n/check.mjs';
import { manTexts, translatedManPage } from '../../scripts/i18n/man-page.mjs';
import { readPo } from '../../scripts/i18n/po-file.mjs';
import { scriptTexts } from '../../scripts/i18n/script-texts.mjs';
import { templateTexts } from '../../scripts/i18n/template-texts.mjs';
import { markedText, pluralRuleName, PLURAL_RULES, textKey } from '../../page/script/text-key.js';

test('the modules\' marked texts are read from their syntax, and only literal ones are taken', () => {
  const source = `
    const KEPT = N_('Kept as a ' +
      'constant');
    // t('in a comment') is not a text, nor is /t\\('x'\\)/ or \`t('in a template')\`.
    el.title = t('Talk to {name}...', { name });
    el.textContent = t(KEPT);
    label = tn('{n} message', '{n} messages', count);
    stop = pt('button', 'Stop');
    other.t('a method of something else');
  `;
  assert.deepEqual(scriptTexts(source, 'x.js').map(({ context, id, plural }) => [context, id, plural]), [
    ['', 'Kept as a constant', null],
    ['', 'Talk to {name}...', null],
    ['', '{n} message', '{n} messages'],
    ['button', 'Stop', null],
  ]);
  for (const bad of ['t(`Hello ${name}`)', "t('Hello ' + name)", "tn('one', plural, n)"]) {
    assert.throws(() => scriptTexts(bad, 'bad.js'), /bad\.js:1: .* needs a string literal/, bad);
  }
});

test('the template\'s marked texts: whole leaf texts and named attributes, as the page reads them', () => {
  const html = [
    '<button data-i18n data-i18n-attr="title aria-label" title="Close it" aria-label="Close">',
    '  Close   &amp; go</button>',
    '<input data-i18n-attr="placeholder" placeholder="e.g. Max">',
    '<p data-i18n>Close it</p>',
    '<p>Not marked</p>',
  ].join('\n');
  assert.deepEqual(templateTexts(html), [
    { id: 'Close it', lines: [1, 4] },
    { id: 'Close', lines: [1] },
    { id: 'Close & go', lines: [1] },
    { id: 'e.g. Max', lines: [3] },
  ]);
  assert.equal(markedText('  Close \n  & go '), 'Close & go');
  assert.throws(() => templateTexts('<p data-i18n>Find it in <a href="x">the dashboard</a></p>'), /must hold text only/);
  assert.throws(() => templateTexts('<b data-i18n-attr="title">x</b>'), /names title in data-i18n-attr but has none/);
});

test('the manual page: headings, the manual\'s name and paragraphs translated, requests kept', () => {
  const roff = [
    '.TH MIREO 1 "December 2026" "Mireo 1.0.0" "User Commands"',
    '.SH NAME',
    'mireo \\- AI avatar companion',
    '.SH OPTIONS',
    '.TP',
    '.BR \\-h ", " \\-\\-help',
    'Print a short help text',
    'and exit.',
  ].join('\n');
  assert.deepEqual(manTexts(roff).map((e) => e.id), ['User Commands', 'NAME', 'mireo \\- AI avatar companion', 'OPTIONS',
    'Print a short help text and exit.']);
  const german = { 'User Commands': 'Benutzerbefehle', NAME: 'BEZEICHNUNG', 'Print a short help text and exit.': '.Hilfe zeigen' };
  assert.equal(translatedManPage(roff, (id) => german[id]), [
    '.TH MIREO 1 "December 2026" "Mireo 1.0.0" "Benutzerbefehle"',
    '.SH "BEZEICHNUNG"',
    'mireo \\- AI avatar companion',
    '.SH "OPTIONS"',
    '.TP',
    '.BR \\-h ", " \\-\\-help',
    // A text that would begin like a request is told apart from one.
    '\\&.Hilfe zeigen',
  ].join('\n'));
});

const TEMPLATE = readPo(`
msgid ""
msgstr ""

#: page/script/a.js:1
msgid "Talk to {name}..."
msgstr ""

#: page/script/a.js:2
msgid "{n} message"
msgid_plural "{n} messages"
msgstr[0] ""
msgstr[1] ""

#: host/data/mireo.1:3
msgctxt "manual page"
msgid "mireo \\\\- AI avatar companion"
msgstr ""
`);

function catalog(header, body) {
  return `msgid ""\nmsgstr ""\n${header}\n\n${body}`;
}

const GOOD_HEADER = '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n"X-Mireo-Language-Name: Deutsch\\n"';
const GOOD_BODY = `msgid "Talk to {name}..."
msgstr "Sprich mit {name}..."

msgid "{n} message"
msgid_plural "{n} messages"
msgstr[0] "eine Nachricht"
msgstr[1] "{n} Nachrichten"

msgctxt "manual page"
msgid "mireo \\\\- AI avatar companion"
msgstr "mireo \\\\- KI-Avatar-Begleiter"
`;

test('a language translated whole, with the English text\'s placeholders and escapes, passes the check', () => {
  assert.deepEqual(languageProblems('de', catalog(GOOD_HEADER, GOOD_BODY), TEMPLATE), []);
});

test('the check names each way a language falls short', () => {
  const cases = [
    ['a text missing', GOOD_BODY.replace(/msgid "Talk to[\s\S]*?\n\n/, ''), /"Talk to \{name\}\.\.\." is missing/],
    ['a text untranslated', GOOD_BODY.replace('Sprich mit {name}...', ''), /"Talk to \{name\}\.\.\." is not translated/],
    ['a plural form untranslated', GOOD_BODY.replace('{n} Nachrichten', ''), /"\{n\} message" is not translated/],
    ['a fuzzy text', GOOD_BODY.replace('msgid "Talk to', '#, fuzzy\nmsgid "Talk to'), /is fuzzy/],
    ['a placeholder added', GOOD_BODY.replace('Sprich mit {name}...', 'Sprich mit {name} und {user}...'),
      /has a placeholder \{user\} the English text does not/],
    ['a placeholder dropped', GOOD_BODY.replace('Sprich mit {name}...', 'Sprich mit ihm...'),
      /leaves out the placeholder \{name\}/],
    ['a manual page escape lost', GOOD_BODY.replace('mireo \\\\- KI', 'mireo - KI'), /must keep the manual page's escapes/],
    ['a text the template does not have', GOOD_BODY + '\nmsgid "Gone"\nmsgstr "Weg"\n', /"Gone" is not in the template/],
  ];
  for (const [name, body, expected] of cases) {
    const problems = languageProblems('de', catalog(GOOD_HEADER, body), TEMPLATE);
    assert.equal(problems.length, 1, name + ': ' + problems.join('; '));
    assert.match(problems[0], expected, name);
  }
  const header = (h) => languageProblems('de', catalog(h, GOOD_BODY), TEMPLATE);
  assert.match(header('"Plural-Forms: nplurals=3; plural=(n%10==1 ? 0 : 1);\\n"\n"X-Mireo-Language-Name: X\\n"')[0],
    /the page has no plural rule/);
  assert.match(header('"Plural-Forms: nplurals=2; plural=(n != 1);\\n"')[0], /has no X-Mireo-Language-Name/);
});

test('the template against the sources: a new text, a gone one, and two texts that would share a key', () => {
  const entry = (id, context = '') => ({ id, context, plural: null, refs: ['page/script/a.js:1'] });
  assert.deepEqual(templateProblems([entry('Same')], [entry('Same')]), []);
  const problems = templateProblems([entry('New'), entry('Same')], [entry('Same'), entry('Gone')]);
  assert.deepEqual(problems, ['page/script/a.js:1: "New" is not in po/mireo.pot',
    'po/mireo.pot: "Gone" is no longer in the sources']);
  // The same text in two contexts has two keys; the keys are stable.
  assert.notEqual(textKey('Stop'), textKey('Stop', 'button'));
  assert.equal(textKey('Stop'), textKey('Stop'));
});

test('plural rules: the page knows the shipped languages\' expressions and picks their forms', () => {
  const cases = [
    ['(n != 1)', 'one-other', [[0, 1], [1, 0], [2, 1]]],
    ['n>1', 'zero-one-other', [[0, 0], [1, 0], [2, 1]]],
    ['0', 'none', [[0, 0], [1, 0], [5, 0]]],
  ];
  for (const [expression, rule, forms] of cases) {
    assert.equal(pluralRuleName(expression), rule, expression);
    for (const [n, form] of forms) assert.equal(PLURAL_RULES[rule](n), form, `${rule} for ${n}`);
  }
  assert.equal(pluralRuleName('(n%10==1 && n%100!=11 ? 0 : 1)'), '');
});
