// The page's texts in a catalog's language: the plural form each language's rule picks, placeholders, the English
// source for a text a catalog lacks, and the joints between sentences that Chinese and Japanese write without a
// space and end with their own full stop.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// i18n.js sets the document's language and redraws the template's marked texts when a catalog comes in; a
// document without elements is enough for what is read here.
globalThis.document = { documentElement: {}, querySelectorAll: () => [], getElementById: () => null };
const { endSentence, formatList, formatNumber, joinSentences, t, tn, useCatalog } = await import('../../page/script/i18n.js');
const { textKey } = await import('../../page/script/text-key.js');

const SINGULAR = '{n} message waits';
const PLURAL = '{n} messages wait';

function catalog(lang, plural, forms) {
  return { lang, plural, texts: { [textKey(SINGULAR, '')]: forms, [textKey('Hello, {name}.', '')]: `[${lang}] {name}` } };
}

test('each language picks its plural form for the number, and writes the number its own way', () => {
  const cases = [
    // lang, rule, forms, n, expected
    ['en', 'one-other', null, 1, '1 message waits'],
    ['en', 'one-other', null, 0, '0 messages wait'],
    ['de', 'one-other', ['{n} Nachricht wartet', '{n} Nachrichten warten'], 1, '1 Nachricht wartet'],
    ['de', 'one-other', ['{n} Nachricht wartet', '{n} Nachrichten warten'], 1234, '1.234 Nachrichten warten'],
    ['fr', 'zero-one-other', ['{n} message attend', '{n} messages attendent'], 0, '0 message attend'],
    ['fr', 'zero-one-other', ['{n} message attend', '{n} messages attendent'], 2, '2 messages attendent'],
    ['pt-BR', 'zero-one-other', ['{n} mensagem aguarda', '{n} mensagens aguardam'], 1, '1 mensagem aguarda'],
    ['zh-CN', 'none', ['{n} 条消息在等待'], 1, '1 条消息在等待'],
    ['zh-CN', 'none', ['{n} 条消息在等待'], 7, '7 条消息在等待'],
    // A catalog whose forms are missing or empty: the English text stands.
    ['ja', 'none', [''], 3, '3 messages wait'],
  ];
  for (const [lang, rule, forms, n, expected] of cases) {
    assert.equal(useCatalog(lang === 'en' ? { lang, plural: rule, texts: {} } : catalog(lang, rule, forms)), true);
    assert.equal(tn(SINGULAR, PLURAL, n), expected, `${lang} for ${n}`);
  }
});

test('placeholders are filled in the translation, and a text the catalog lacks stays English', () => {
  useCatalog(catalog('de', 'one-other', []));
  assert.equal(t('Hello, {name}.', { name: 'Max' }), '[de] Max');
  assert.equal(t('Not in any catalog: {what}', { what: 'x' }), 'Not in any catalog: x');
  // A placeholder without a value is left as it is, never "undefined".
  assert.equal(t('Hello, {name}.'), '[de] {name}');
  assert.equal(useCatalog({ texts: {} }), false, 'a catalog without a language is refused');
  assert.equal(t('Hello, {name}.', { name: 'Max' }), '[de] Max', 'and the one in force stays');
});

test('sentences and lists are joined, and sentences ended, as the language writes them', () => {
  const cases = [
    ['en', ['The gateway refused', 'Try again.'], 'The gateway refused. Try again.'],
    ['de', ['Abgelehnt!', 'Nochmal.'], 'Abgelehnt! Nochmal.'],
    ['zh-CN', ['网关拒绝了连接', '请重试。'], '网关拒绝了连接。请重试。'],
    ['ja', ['接続できません。', '再試行してください。'], '接続できません。再試行してください。'],
  ];
  for (const [lang, [reason, next], expected] of cases) {
    useCatalog({ lang, plural: 'one-other', texts: {} });
    assert.equal(joinSentences(endSentence(reason), '', next), expected, lang);
    assert.equal(formatList(['a', 'b', 'c']), /^(zh|ja)/.test(lang) ? 'a、b、c' : 'a, b, c', lang);
  }
  useCatalog({ lang: 'de', plural: 'one-other', texts: {} });
  assert.match(formatNumber(0.5, { style: 'percent' }), /^50\s%$/);
});

test('an answer of several choices is cut at the language\'s own "and" and its commas, never inside a word', async () => {
  const { readAnswer } = await import('../../page/script/ask-text.js');
  const and = (lang, word) => ({ lang, plural: 'one-other',
    texts: { [textKey('and', 'said between the options of an answer')]: word } });
  const sizes = { options: [{ label: 'pequeno' }, { label: 'verde' }, { label: 'grande' }], multiSelect: true };
  const kana = { options: [{ label: '小' }, { label: '大' }, { label: '赤と白' }], multiSelect: true };
  const cases = [
    [and('pt-BR', 'e'), sizes, 'pequeno e grande', ['pequeno', 'grande']],
    // The "e" inside "verde" and "pequeno" cuts nothing.
    [and('pt-BR', 'e'), sizes, 'verde', ['verde']],
    [and('pt-BR', 'e'), sizes, 'verde and pequeno', ['verde', 'pequeno']],
    [and('zh-CN', '和'), kana, '小和大', ['小', '大']],
    [and('ja', 'と'), kana, '小、大。', ['小', '大']],
    // A label holding the word is found whole before any cut.
    [and('ja', 'と'), kana, '赤と白', ['赤と白']],
  ];
  for (const [catalog, question, said, values] of cases) {
    useCatalog(catalog);
    assert.deepEqual(readAnswer(question, said), { values }, `${catalog.lang}: ${said}`);
  }
});
