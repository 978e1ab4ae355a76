// Cuts reply text into the pieces the avatar speaks, while the text still arrives.

import { firstPauseEnd } from './first-pause.js';

/* Splits a text into chunks by the sentence rules; joined in order they give the text back. The last chunk is
   the pending fragment that more text might still extend. */
export function splitSentences(text) {
  const chunks = [];
  const splitter = createSentenceSplitter((chunk) => chunks.push(chunk));
  splitter.push(text);
  const rest = splitter.rest();
  if (rest) chunks.push(rest);
  return chunks;
}

/*
 * Cuts a growing text into chunks. push(text) appends; each chunk that is complete (some text follows it) goes
 * to onChunk at once, in order; rest() is the held-back end. end() says no more text comes: what was held back
 * for want of the text after it goes out by the same rules, then the rest, so no piece stays over-long.
 *
 * White space at the start of the held-back text, up to and including its last line break, is a chunk of its
 * own (a paragraph break is passed over, never spoken). Then the first rule that fits gives the next chunk:
 *   1. at least one character, the first run of sentence ends (. ! ? and the full-width 。！？) after it, and one
 *      white-space character if one follows;
 *   2. the same with a run of clause ends (; : em dash ；：), but only when that makes 12 characters or more;
 *   3. at least 20 characters, the first comma (, and the full-width ，、) after them, and one white-space
 *      character if one follows;
 *   4. a line of 12 characters or more: up to and including its line break, once text after it has begun.
 * Rules 1 to 3 look no further than the first line break that ends 12 characters or more, so a short line (a
 * heading, a list item of a word or two) joins the line after it rather than being a piece of its own.
 * Whatever the rules give, no chunk is longer than PIECE_MAX_LENGTH: a longer one is cut after the last white
 * space before that length, or at that length where the script writes none (Chinese, Japanese).
 * With `firstPause`, the first chunk that is not white space alone (the reply's first spoken piece) ends at the
 * first pause instead (first-pause.js): the avatar starts on the first clause of a long first sentence.
 *
 * Every rule asks for the first character of some kind at or after a position that only ever moves forward
 * (the start of the held-back text, or of a run, plus a fixed offset). One forward-only cursor per kind answers
 * all of them, so each character is examined a bounded number of times and the work grows linearly with the
 * text however finely it arrives. The text is kept as UTF-16 code units in a typed array: indexing a string
 * that grows by appending would make the engine copy it whole on every fragment.
 */
export function createSentenceSplitter(onChunk, { firstPause = false } = {}) {
  const CLAUSE_MIN_LENGTH = 12;
  const LINE_MIN_LENGTH = 12;
  const COMMA_MIN_OFFSET = 20;
  // Long enough for any sentence worth keeping whole; short enough that a reply without any boundary still
  // reaches the voice a few seconds of speech at a time.
  const PIECE_MAX_LENGTH = 300;
  const isLineBreak = (c) => c === 0x0A || c === 0x0D || c === 0x2028 || c === 0x2029;
  const isSentenceMark = (c) => c === 0x2E || c === 0x21 || c === 0x3F || c === 0x3002 || c === 0xFF01 || c === 0xFF1F;
  const isClauseMark = (c) => c === 0x3B || c === 0x3A || c === 0x2014 || c === 0xFF1B || c === 0xFF1A;
  const isComma = (c) => c === 0x2C || c === 0xFF0C || c === 0x3001;
  // The same set as \s in the page's regular expressions.
  const isSpace = (c) => (c >= 0x09 && c <= 0x0D) || c === 0x20 || c === 0xA0 || c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200A) || c === 0x2028 || c === 0x2029 || c === 0x202F || c === 0x205F ||
    c === 0x3000 || c === 0xFEFF;
  const isHighSurrogate = (c) => c >= 0xD800 && c <= 0xDBFF;

  let units = new Uint16Array(1024);
  let length = 0;
  let start = 0;
  let ended = false;
  // The start for which the leading white space is known to hold no line break.
  let plainLeadAt = -1;
  // The first spoken piece is still to come (and ends at the first pause).
  let firstPending = firstPause;

  const cursor = (test) => ({ test, at: -1, next: 0 });
  const lineEnds = cursor(isLineBreak);
  const nonSpaces = cursor((c) => !isSpace(c));
  const sentenceMarks = cursor(isSentenceMark);
  const afterSentenceMarks = cursor((c) => !isSentenceMark(c));
  const clauseMarks = cursor(isClauseMark);
  const afterClauseMarks = cursor((c) => !isClauseMark(c));
  const commas = cursor(isComma);

  // First index >= from whose unit passes the cursor's test, or -1 while none has arrived. `from` never
  // decreases between calls on one cursor, which is what makes a remembered answer stay right.
  function seek(cur, from) {
    if (cur.at >= from) return cur.at;
    let i = Math.max(from, cur.next);
    while (i < length && !cur.test(units[i])) i++;
    cur.at = i < length ? i : -1;
    cur.next = i < length ? i + 1 : i;
    return cur.at;
  }

  // Where the text ends for a chunk that reaches it: there once no more text comes, else -1 (held back).
  const atEnd = () => (ended ? length : -1);

  // Index just past an optional white-space character at `end`; at the end of the text, see atEnd.
  function withSpace(end) {
    if (end === -1 || end >= length) return atEnd();
    return isSpace(units[end]) ? end + 1 : end;
  }

  // End of the leading white space to pass over (just past its last line break), or -1 when there is none.
  function leadingBreakEnd() {
    if (plainLeadAt === start || !isSpace(units[start])) return -1;
    const text = seek(nonSpaces, start);
    if (text === -1) return atEnd();
    for (let i = text - 1; i >= start; i--) if (isLineBreak(units[i])) return i + 1;
    plainLeadAt = start;
    return -1;
  }

  // End of the chunk the rules give at `start`, or -1 while it reaches the end of the text or none fits.
  function ruleEnd() {
    const lineBreak = seek(lineEnds, start + LINE_MIN_LENGTH);
    const lineEnd = lineBreak === -1 ? length : lineBreak;

    const sentence = seek(sentenceMarks, start + 1);
    if (sentence !== -1 && sentence < lineEnd) return withSpace(seek(afterSentenceMarks, sentence + 1));

    const clause = seek(clauseMarks, start + 1);
    if (clause !== -1 && clause < lineEnd) {
      const end = withSpace(seek(afterClauseMarks, clause + 1));
      if ((end === -1 ? length : end) - start >= CLAUSE_MIN_LENGTH) return end;
    }

    const comma = seek(commas, start + COMMA_MIN_OFFSET);
    if (comma !== -1 && comma < lineEnd) return withSpace(comma + 1);

    if (lineBreak !== -1) return lineBreak + 1 < length ? lineBreak + 1 : atEnd();
    return ended ? length : -1;
  }

  // A chunk of at most PIECE_MAX_LENGTH units from `start`, for a text that runs on past that length.
  function cutEnd() {
    const limit = start + PIECE_MAX_LENGTH;
    for (let i = limit - 1; i > start; i--) if (isSpace(units[i])) return i + 1;
    // Never between the two halves of a character outside the Basic Multilingual Plane.
    return isHighSurrogate(units[limit - 1]) ? limit - 1 : limit;
  }

  // End of the next chunk, or -1 while it must wait for more text.
  function chunkEnd() {
    if (start >= length) return -1;
    const lead = leadingBreakEnd();
    if (lead !== -1) return lead;
    if (firstPending) {
      // The first piece is short: its end is looked for afresh in its first few hundred characters.
      const pause = firstPauseEnd(textOf(start, Math.min(length, start + PIECE_MAX_LENGTH + 1)), ended, PIECE_MAX_LENGTH);
      if (pause === -1) return -1;
      return pause > PIECE_MAX_LENGTH ? cutEnd() : start + pause;
    }
    const end = ruleEnd();
    return (end === -1 ? length : end) - start > PIECE_MAX_LENGTH ? cutEnd() : end;
  }

  function textOf(from, to) {
    let text = '';
    for (let i = from; i < to; i += 8192) {
      text += String.fromCharCode.apply(null, units.subarray(i, Math.min(to, i + 8192)));
    }
    return text;
  }

  function takeChunks() {
    for (let end = chunkEnd(); end !== -1 && (end < length || ended); end = chunkEnd()) {
      const chunk = textOf(start, end);
      start = end;
      if (firstPending && chunk.trim() !== '') firstPending = false;
      onChunk(chunk);
    }
  }

  return {
    push(text) {
      if (ended) return;
      if (length + text.length > units.length) {
        const grown = new Uint16Array(Math.max(units.length * 2, length + text.length));
        grown.set(units.subarray(0, length));
        units = grown;
      }
      for (let i = 0; i < text.length; i++) units[length++] = text.charCodeAt(i);
      takeChunks();
    },
    end() {
      if (ended) return;
      ended = true;
      takeChunks();
    },
    rest() {
      return textOf(start, length);
    },
  };
}
