// Sentence splitting: the page's splitter against the plain rule-by-rule definition, on fixed cases and on many
// generated replies streamed in random fragments and read in pieces that ignore line boundaries.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useConversationSuite } from './conversation-kit.mjs';

const suite = useConversationSuite();

// The rules as written: three patterns tried in order at the start of the remaining text.
function referenceSplit(text) {
  const chunks = [];
  let rest = text;
  while (rest.length > 0) {
    let match = /^.+?[.!?]+[\s]?/.exec(rest);
    if (!match) {
      const clause = /^.+?[;:\u2014—]+[\s]?/.exec(rest);
      if (clause && clause[0].length >= 12) match = clause;
    }
    if (!match) match = /^.{20,}?,[\s]?/.exec(rest);
    if (!match) {
      chunks.push(rest);
      break;
    }
    chunks.push(match[0]);
    rest = rest.slice(match[0].length);
  }
  return chunks;
}

// The streaming reader as written: after every fragment the whole unspoken tail is split again and all chunks
// but the last are handed over. Each piece is tagged with the index of the fragment after which it came, or 'end'.
function referenceStream(fragments) {
  let fullText = '';
  let spokenUpTo = 0;
  const pieces = [];
  fragments.forEach((fragment, k) => {
    if (fragment === '') return;
    fullText += fragment;
    const chunks = referenceSplit(fullText.slice(spokenUpTo));
    for (const chunk of chunks.slice(0, -1)) {
      const piece = chunk.trim();
      if (piece) pieces.push([k, piece]);
      spokenUpTo += chunk.length;
    }
  });
  const rest = fullText.slice(spokenUpTo).trim();
  if (rest) pieces.push(['end', rest]);
  return { pieces, fullText };
}

function random(seed) {
  return () => {
    seed = (seed + 0x6D2B79F5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Boundary marks, white space of every kind the rules treat specially, and characters outside the BMP.
const TOKENS = ['a', 'word', 'sentence', 'quite long words here', ' ', ' ', ' ', '.', '. ', '!', '?', '...', '?!',
  ';', ': ', '—', ', ', ',', '\n', '\n\n', '\r\n', '\u2028', '\t', '\u00a0', '3.5', 'Dr. ', '😀', 'é', '**', '`'];

function generateReply(rnd, maxTokens) {
  let text = '';
  const n = Math.floor(rnd() * maxTokens);
  for (let i = 0; i < n; i++) text += TOKENS[Math.floor(rnd() * TOKENS.length)];
  return text;
}

// Cuts anywhere, a character outside the BMP included (a JSON escape can carry half of one).
function cut(rnd, text, maxSize) {
  const parts = [];
  for (let i = 0; i < text.length;) {
    const size = 1 + Math.floor(rnd() * maxSize);
    parts.push(text.slice(i, i + size));
    i += size;
  }
  return parts;
}

// An answer body for the fragments, with the lines a gateway may add, cut into pieces that ignore line ends.
// Returns the pieces and, per fragment, the index of the piece that completes its event line.
function sseBody(rnd, fragments) {
  const eol = () => (rnd() < 0.3 ? '\r\n' : '\n');
  let body = 'data: {"choices":[{"delta":{"role":"assistant"}}]}' + eol() + eol();
  const lineEnds = [];
  for (const fragment of fragments) {
    const noise = rnd();
    if (noise < 0.05) body += ': keep-alive' + eol();
    else if (noise < 0.1) body += 'data: not json' + eol();
    else if (noise < 0.12) body += 'data: [DONE]' + eol();
    else if (noise < 0.15) body += 'data: {"choices":[{"delta":{}}]}' + eol();
    body += 'data: ' + JSON.stringify({ choices: [{ index: 0, delta: { content: fragment } }] });
    const end = eol();
    lineEnds.push(body.length + end.length - 1);
    body += end + eol();
  }
  body += 'data: [DONE]' + eol() + eol();
  const pieces = cut(rnd, body, 40);
  const pieceEnds = [];
  let offset = 0;
  for (const piece of pieces) pieceEnds.push((offset += piece.length) - 1);
  const pieceOf = (position) => pieceEnds.findIndex((end) => end >= position);
  return { pieces, fragmentPiece: lineEnds.map(pieceOf) };
}

test('splitSentences: rule boundaries, lengths in UTF-16 units, chunks joined give the text back', async (t) => {
  const { page } = await suite.open(t);
  const cases = [
    ['hello there how are you', ['hello there how are you']],
    ['Dr. Smith is here.', ['Dr. ', 'Smith is here.']],
    ['It costs 3.5 dollars. Thanks!', ['It costs 3.', '5 dollars. ', 'Thanks!']],
    ['Wait... what?! Really?', ['Wait... ', 'what?! ', 'Really?']],
    ['This is the first part: then more words', ['This is the first part: ', 'then more words']],
    ['Note: this is a long sentence; more text here', ['Note: this is a long sentence; more text here']],
    ['Well, I think that this is quite long, and it goes on', ['Well, I think that this is quite long, ', 'and it goes on']],
    ['Hello there.\nHow are you?', ['Hello there.\n', 'How are you?']],
    // A clause of exactly 12 characters counts; 11 does not, and then no later boundary is tried.
    ['abcdefghij: rest', ['abcdefghij: ', 'rest']],
    ['abcdefghi: rest; and then more', ['abcdefghi: rest; and then more']],
    ['A longer dash — and on', ['A longer dash — ', 'and on']],
    ['Short — and on', ['Short — and on']],
    // Only one white-space character is taken; a line break counts as one.
    ['Yes.  Two spaces', ['Yes. ', ' Two spaces']],
    ['No boundary here\nthen a sentence. Yes', ['No boundary here\nthen a sentence. Yes']],
    ['First line\u2028Second. Third', ['First line\u2028Second. Third']],
    ['\nStarts with a break. More', ['\nStarts with a break. More']],
    ['.Leading mark. x', ['.Leading mark. ', 'x']],
    // Ten emoji are twenty code units: the comma rule fits; nine are not enough.
    ['😀'.repeat(10) + ', then', ['😀'.repeat(10) + ', ', 'then']],
    ['😀'.repeat(9) + ', then', ['😀'.repeat(9) + ', then']],
    ['', []],
  ];
  const got = await page.evaluate((texts) => texts.map((text) => splitSentences(text)), cases.map(([text]) => text));
  cases.forEach(([text, expected], i) => {
    assert.deepEqual(got[i], expected, JSON.stringify(text));
    assert.deepEqual(referenceSplit(text), expected, 'reference on ' + JSON.stringify(text));
  });
});

test('the streaming reader hands over exactly the pieces of the plain definition, on generated replies', async (t) => {
  const { page } = await suite.open(t);
  const rnd = random(20240611);
  const cases = [];
  for (let i = 0; i < 2500; i++) {
    const reply = generateReply(rnd, i % 10 === 0 ? 400 : 60);
    const fragments = cut(rnd, reply, i % 3 === 0 ? 3 : 12);
    cases.push({ reply, fragments, ...sseBody(rnd, fragments) });
  }
  const results = await page.evaluate((all) => all.map(({ reply, pieces }) => {
    const handed = [];
    let at = 0;
    const reader = createReplyReader((piece) => handed.push([at, piece]));
    for (; at < pieces.length; at++) reader.push(pieces[at]);
    at = 'end';
    const fullText = reader.finish();
    return { handed, fullText, chunks: splitSentences(reply) };
  }), cases.map(({ reply, pieces }) => ({ reply, pieces })));

  let checked = 0;
  cases.forEach((c, i) => {
    const expected = referenceStream(c.fragments);
    const expectedPieces = expected.pieces.map(([k, piece]) => [k === 'end' ? 'end' : c.fragmentPiece[k], piece]);
    const where = 'reply ' + JSON.stringify(c.reply) + ' in fragments ' + JSON.stringify(c.fragments);
    assert.deepEqual(results[i].handed, expectedPieces, where);
    assert.equal(results[i].fullText, c.reply, where);
    assert.deepEqual(results[i].chunks, referenceSplit(c.reply), where);
    assert.equal(results[i].chunks.join(''), c.reply, where);
    checked += expected.pieces.length;
  });
  assert.ok(checked > 3000, 'the generated replies exercise the splitter (' + checked + ' pieces)');
});

test('long replies: boundaries far apart, long lines with many clauses and no sentence end', async (t) => {
  const { page } = await suite.open(t);
  const rnd = random(7);
  const replies = [
    'word '.repeat(6000) + '. And the end',
    ('x'.repeat(30) + ', ').repeat(400) + 'tail',
    ('clause number here; ').repeat(500),
    ('a'.repeat(50) + '\n').repeat(100) + 'last. one',
    Array.from({ length: 300 }, () => generateReply(rnd, 40).replace(/[.!?]/g, '')).join(' '),
  ];
  const cases = replies.map((reply) => ({ reply, fragments: cut(rnd, reply, 7) }));
  const results = await page.evaluate((all) => all.map(({ reply, fragments }) => {
    const handed = [];
    let at = 0;
    const splitter = createSentenceSplitter((chunk) => { const p = chunk.trim(); if (p) handed.push([at, p]); });
    for (; at < fragments.length; at++) splitter.push(fragments[at]);
    const rest = splitter.rest().trim();
    if (rest) handed.push(['end', rest]);
    return { handed, chunks: splitSentences(reply) };
  }), cases);
  cases.forEach((c, i) => {
    assert.deepEqual(results[i].handed, referenceStream(c.fragments).pieces, 'long reply ' + i);
    assert.deepEqual(results[i].chunks, referenceSplit(c.reply), 'long reply ' + i);
  });
});
