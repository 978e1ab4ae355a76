// Sentence splitting: the page's splitter and reply reader against the plain rule-by-rule definition, on fixed
// cases and on many generated replies streamed in random fragments and read in pieces that ignore line boundaries.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createSentenceSplitter, splitSentences } from '../../page/script/sentence-splitter.js';
import { createReplyReader } from '../../page/script/reply-reader.js';

// The rules as written, tried in order at the start of the remaining text; every chunk is taken eagerly (the
// streaming reader holds the last one back). Rules 1 to 3 look no further than the first line break at 12 or
// more characters from the start (a shorter line joins the next one), and no chunk is longer than PIECE_MAX.
const PIECE_MAX = 300;
const LINE_BREAK = /[\n\r\u2028\u2029]/g;
function referenceChunk(rest) {
  // White space only: held until text follows it.
  if (/^\s+$/.test(rest)) return rest;
  // Leading white space, up to and including its last line break: passed over.
  const lead = /^\s*[\n\r\u2028\u2029]/.exec(rest);
  if (lead) return lead[0];
  LINE_BREAK.lastIndex = 12;
  const lineBreak = LINE_BREAK.exec(rest);
  const window = lineBreak ? lineBreak.index : rest.length;
  // The lazy patterns stop at the first mark after the first character; that mark must lie inside the window.
  const SENTENCE = /[.!?。！？]/;
  const CLAUSE = /[;:\u2014；：]/;
  const COMMA = /[,，、]/;
  let match = firstAt(rest, SENTENCE, 1) < window ? /^[^]+?[.!?。！？]+\s?/.exec(rest) : null;
  if (!match && firstAt(rest, CLAUSE, 1) < window) {
    match = /^[^]+?[;:\u2014；：]+\s?/.exec(rest);
    if (match[0].length < 12) match = null;
  }
  if (!match && firstAt(rest, COMMA, 20) < window) match = /^[^]{20,}?[,，、]\s?/.exec(rest);
  let chunk = match ? match[0] : lineBreak ? rest.slice(0, window + 1) : rest;
  if (chunk.length > PIECE_MAX) {
    const blank = rest.slice(0, PIECE_MAX).slice(1).search(/\s[^\s]*$/);
    const cut = blank !== -1 ? blank + 2 : /[\uD800-\uDBFF]/.test(rest[PIECE_MAX - 1]) ? PIECE_MAX - 1 : PIECE_MAX;
    chunk = rest.slice(0, cut);
  }
  return chunk;
}

function firstAt(text, pattern, from) {
  const i = text.slice(from).search(pattern);
  return i === -1 ? Infinity : from + i;
}

function referenceSplit(text) {
  const chunks = [];
  for (let rest = text; rest.length > 0;) {
    const chunk = referenceChunk(rest);
    chunks.push(chunk);
    rest = rest.slice(chunk.length);
  }
  return chunks;
}

// The streaming reader as written: after every fragment the whole unspoken tail is split again and all chunks
// but the last are handed over; at the end every chunk of the tail is. Each piece is tagged with the index of
// the fragment after which it came, or 'end'.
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
  for (const chunk of referenceSplit(fullText.slice(spokenUpTo))) {
    const piece = chunk.trim();
    if (piece) pieces.push(['end', piece]);
  }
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
// Full-width marks and text without blanks (Chinese, Japanese) too, and runs long enough to need cutting.
const TOKENS = ['a', 'word', 'sentence', 'quite long words here', ' ', ' ', ' ', '.', '. ', '!', '?', '...', '?!',
  ';', ': ', '—', ', ', ',', '\n', '\n\n', '\r\n', '\u2028', '\t', '\u00a0', '3.5', 'Dr. ', '😀', 'é', '**', '`',
  '。', '！？', '；', '：', '，', '、', '今日は', '天气很好', 'x'.repeat(90), '字'.repeat(70)];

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

test('splitSentences: rule boundaries, lengths in UTF-16 units, chunks joined give the text back', () => {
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
    ['.Leading mark. x', ['.Leading mark. ', 'x']],
    // Ten emoji are twenty code units: the comma rule fits; nine are not enough.
    ['😀'.repeat(10) + ', then', ['😀'.repeat(10) + ', ', 'then']],
    ['😀'.repeat(9) + ', then', ['😀'.repeat(9) + ', then']],
    // Line breaks: passed over at the start; a line of 12 characters or more ends a piece; a shorter one joins
    // the next line.
    ['\nStarts with a break. More', ['\n', 'Starts with a break. ', 'More']],
    ['It ends.\n\nNext one starts. And', ['It ends.\n', '\n', 'Next one starts. ', 'And']],
    [' \n \n  Indented line. x', [' \n \n', '  Indented line. ', 'x']],
    ['No boundary here\nthen a sentence. Yes', ['No boundary here\n', 'then a sentence. ', 'Yes']],
    ['First line\u2028Second. Third', ['First line\u2028Second. ', 'Third']],
    ['## Title\n\nThe text goes on. x', ['## Title\n\nThe text goes on. ', 'x']],
    ['## A longer heading\n- the first item\n- two\nthree', ['## A longer heading\n', '- the first item\n', '- two\nthree']],
    ['abcdefghijk\nx', ['abcdefghijk\nx']],
    ['abcdefghijkl\nx', ['abcdefghijkl\n', 'x']],
    // Full-width marks end sentences and clauses with no blank after them; their runs stay together.
    ['你好。今天天气很好！我们去公园吧？好的', ['你好。', '今天天气很好！', '我们去公园吧？', '好的']],
    ['真的吗？！是的。', ['真的吗？！', '是的。']],
    ['这是一个很长的句子的第一部分：然后', ['这是一个很长的句子的第一部分：', '然后']],
    ['短句：然后继续说下去', ['短句：然后继续说下去']],
    ['あ'.repeat(20) + '、い', ['あ'.repeat(20) + '、', 'い']],
    ['あ'.repeat(19) + '、い', ['あ'.repeat(19) + '、い']],
    ['一'.repeat(20) + '，二', ['一'.repeat(20) + '，', '二']],
    // No piece is longer than 300: cut after the last blank before it, or at it where there is none, never
    // between the halves of a character outside the BMP.
    ['word '.repeat(100), ['word '.repeat(60), 'word '.repeat(40)]],
    ['word '.repeat(80) + 'end. Next', ['word '.repeat(60), 'word '.repeat(20) + 'end. ', 'Next']],
    ['字'.repeat(700), ['字'.repeat(300), '字'.repeat(300), '字'.repeat(100)]],
    ['a' + '😀'.repeat(200), ['a' + '😀'.repeat(149), '😀'.repeat(51)]],
    ['', []],
  ];
  const got = cases.map(([text]) => splitSentences(text));
  cases.forEach(([text, expected], i) => {
    assert.deepEqual(got[i], expected, JSON.stringify(text));
    assert.deepEqual(referenceSplit(text), expected, 'reference on ' + JSON.stringify(text));
  });
});

test('the streaming reader hands over exactly the pieces of the plain definition, on generated replies', () => {
  const rnd = random(20240611);
  const cases = [];
  for (let i = 0; i < 2500; i++) {
    const reply = generateReply(rnd, i % 10 === 0 ? 400 : 60);
    const fragments = cut(rnd, reply, i % 3 === 0 ? 3 : 12);
    cases.push({ reply, fragments, ...sseBody(rnd, fragments) });
  }
  const results = ((all) => all.map(({ reply, pieces }) => {
    const handed = [];
    let at = 0;
    const reader = createReplyReader((piece) => handed.push([at, piece]));
    for (; at < pieces.length; at++) reader.push(pieces[at]);
    at = 'end';
    const fullText = reader.finish();
    return { handed, fullText, chunks: splitSentences(reply) };
  }))(cases.map(({ reply, pieces }) => ({ reply, pieces })));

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

test('long replies: boundaries far apart, long lines with many clauses, runs without any boundary', () => {
  const rnd = random(7);
  const replies = [
    'word '.repeat(6000) + '. And the end',
    ('x'.repeat(30) + ', ').repeat(400) + 'tail',
    ('clause number here; ').repeat(500),
    ('a'.repeat(50) + '\n').repeat(100) + 'last. one',
    Array.from({ length: 300 }, () => generateReply(rnd, 40).replace(/[.!?。！？]/g, '')).join(' '),
    '这是一段没有任何标点符号的很长的中文文本'.repeat(200),
    ('# Heading\n\n' + 'Some words of a paragraph that goes on for a while '.repeat(8) + '\n\n').repeat(20),
  ];
  const cases = replies.map((reply) => ({ reply, fragments: cut(rnd, reply, 7) }));
  const results = ((all) => all.map(({ reply, fragments }) => {
    const handed = [];
    let at = 0;
    const splitter = createSentenceSplitter((chunk) => { const p = chunk.trim(); if (p) handed.push([at, p]); });
    for (; at < fragments.length; at++) splitter.push(fragments[at]);
    at = 'end';
    splitter.end();
    return { handed, rest: splitter.rest(), chunks: splitSentences(reply) };
  }))(cases);
  cases.forEach((c, i) => {
    assert.deepEqual(results[i].handed, referenceStream(c.fragments).pieces, 'long reply ' + i);
    assert.deepEqual(results[i].chunks, referenceSplit(c.reply), 'long reply ' + i);
    assert.equal(results[i].rest, '', 'long reply ' + i + ': nothing is left once the text has ended');
    assert.ok(results[i].handed.every(([, piece]) => piece.length <= 300), 'long reply ' + i + ': a piece over 300');
  });
});

test('streamed replies through the reader: pieces handed over while the stream is open, and at its end', () => {
  const open = (piece) => ['open', piece];
  const end = (piece) => ['end', piece];
  const unit = 'abcdefghi ';
  const rows = [
    // The examples of the sentence table, as they always were.
    ['hello there how are you', [end('hello there how are you')]],
    ['Dr. Smith is here.', [open('Dr.'), end('Smith is here.')]],
    ['It costs 3.5 dollars. Thanks!', [open('It costs 3.'), open('5 dollars.'), end('Thanks!')]],
    ['Wait... what?! Really?', [open('Wait...'), open('what?!'), end('Really?')]],
    ['This is the first part: then more words', [open('This is the first part:'), end('then more words')]],
    ['Note: this is a long sentence; more text here', [end('Note: this is a long sentence; more text here')]],
    ['Well, I think that this is quite long, and it goes on',
      [open('Well, I think that this is quite long,'), end('and it goes on')]],
    ['Hello there.\nHow are you?', [open('Hello there.'), end('How are you?')]],
    // Every paragraph is split as it arrives.
    ['The first paragraph opens here. It closes with this.\n\nThe second paragraph has one sentence.\n\n' +
      'The third one ends the reply.',
    [open('The first paragraph opens here.'), open('It closes with this.'),
      open('The second paragraph has one sentence.'), end('The third one ends the reply.')]],
    // A heading and list items are spoken as they complete; a short line joins the next one.
    ['## What I can do\n- answer questions\n- keep you company\n- read\n- chat\nAsk me anything.',
      [open('## What I can do'), open('- answer questions'), open('- keep you company'),
        open('- read\n- chat'), end('Ask me anything.')]],
    ['Thanks for asking\n', [end('Thanks for asking')]],
    ['你好！我是你的助手。今天我可以帮你回答问题，也可以陪你聊天。有什么想问的吗？',
      [open('你好！'), open('我是你的助手。'), open('今天我可以帮你回答问题，也可以陪你聊天。'), end('有什么想问的吗？')]],
    ['こんにちは。私はあなたのアシスタントとして毎日いろいろなお手伝いをしています、何でも聞いてください。では、また。',
      [open('こんにちは。'), open('私はあなたのアシスタントとして毎日いろいろなお手伝いをしています、'),
        open('何でも聞いてください。'), end('では、また。')]],
    // 2,000 characters without any boundary: pieces of at most 300 while the stream is open.
    [unit.repeat(200), [...Array(6).fill(open(unit.repeat(30).trim())), end(unit.repeat(20).trim())]],
    ['字'.repeat(2000), [...Array(6).fill(open('字'.repeat(300))), end('字'.repeat(200))]],
  ];
  const got = ((replies) => replies.map((reply) => {
    const handed = [];
    let phase = 'open';
    const reader = createReplyReader((piece) => handed.push([phase, piece]));
    for (let i = 0; i < reply.length; i += 3) {
      reader.push('data: ' + JSON.stringify({ choices: [{ delta: { content: reply.slice(i, i + 3) } }] }) + '\n\n');
    }
    phase = 'end';
    reader.finish();
    return handed;
  }))(rows.map(([reply]) => reply));
  rows.forEach(([reply, expected], i) => assert.deepEqual(got[i], expected, JSON.stringify(reply.slice(0, 60))));
});

test('with the first pause, the first piece does not depend on how the reply was cut; the pieces give it back whole', () => {
  const rnd = random(35);
  for (let i = 0; i < 1500; i++) {
    const reply = generateReply(rnd, i % 10 === 0 ? 300 : 50);
    const piecesOf = (fragments) => {
      const pieces = [];
      const reader = createReplyReader((piece) => pieces.push(piece), () => {}, { firstPause: true });
      for (const fragment of fragments) reader.pushText(fragment);
      reader.finish();
      return pieces;
    };
    const where = 'reply ' + JSON.stringify(reply);
    const first = piecesOf([reply])[0];
    for (const size of [3, 17]) {
      const pieces = piecesOf(cut(rnd, reply, size));
      assert.equal(pieces[0], first, where + ' in fragments of up to ' + size);
      assert.equal(pieces.join('').replace(/\s+/g, ''), reply.replace(/\s+/g, ''), where);
      assert.ok(pieces.every((piece) => piece.length <= 300), where + ': a piece over 300');
    }
  }
});
