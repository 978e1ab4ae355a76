// Where the first spoken piece of a reply ends: at its first pause, so that the avatar starts on the opening
// clause of a long first sentence instead of waiting for the sentence to end.

// A clause break of any kind ends the first piece once it is this long; the sentence rules' own clause and comma
// breaks come earlier.
export const FIRST_PAUSE_MIN_LENGTH = 40;
const CLAUSE_MIN_LENGTH = 12;
const COMMA_MIN_OFFSET = 20;
const LINE_MIN_LENGTH = 12;

const SENTENCE_MARKS = '.!?。！？';
const CLAUSE_MARKS = ';:\u2014\uff1b\uff1a';
const COMMAS = ',\uff0c\u3001';
// Breaks that only the first pause takes: the en dash, and a hyphen with a blank on each side (" - ").
const DASHES = '\u2013';
// Words after which a full stop does not end a sentence (compared in lower case, dots inside kept: "e.g").
const ABBREVIATIONS = new Set(['mr', 'mrs', 'ms', 'dr', 'prof', 'sr', 'jr', 'st', 'mt', 'vs', 'etc', 'e.g', 'i.e',
  'cf', 'approx', 'ca', 'inc', 'ltd', 'co', 'no', 'nr', 'fig']);
const ADDRESS_START = /^(?:https?:\/\/|www\.)/i;
// What a written address may have begun with when the text ends in the middle of it.
const ADDRESS_PREFIX = /^(?:h(?:t(?:t(?:p(?:s?(?::\/?)?)?)?)?)?|w(?:w(?:w)?)?)$/i;

const isSpace = (c) => /\s/.test(c);
const isDigit = (c) => c >= '0' && c <= '9';
const isLetter = (c) => c !== undefined && /\p{L}/u.test(c);
const isLineBreak = (c) => c === '\n' || c === '\r' || c === '\u2028' || c === '\u2029';
const isPauseMark = (c) => SENTENCE_MARKS.includes(c) || CLAUSE_MARKS.includes(c) || COMMAS.includes(c);

/* Whether the full stop at `i` follows an abbreviation or a single letter (an initial, "e.g."). */
function afterAbbreviation(text, i) {
  let from = i;
  while (from > 0 && (isLetter(text[from - 1]) || (text[from - 1] === '.' && isLetter(text[from - 2])))) from--;
  const word = text.slice(from, i).toLowerCase();
  return word.length === 1 || ABBREVIATIONS.has(word);
}

/*
 * The end (an offset into `text`) of the first piece of a reply whose text so far is `text`, or -1 while the
 * piece's end cannot be told yet (more text must come); `ended` says no more comes. `text` starts with the
 * reply's first character that is not a passed-over paragraph break.
 *
 * The piece ends at the first pause: the end of a sentence, a clause end the sentence rules take (the first run
 * of ; : — after 12 characters or more, a comma after 20), any clause break (comma, semicolon, colon, dash,
 * and the full-width ，、；：) once the piece is FIRST_PAUSE_MIN_LENGTH characters long, or the line break of a line
 * of 12 characters or more; with the mark's run and one white-space character after it. No pause is taken inside
 * a number (1,000 or 3.14), a code span or block, a link or a written address, or after an abbreviation.
 * With no pause in its first `maxLength` characters, the piece is longer than that: the text's length is returned
 * once it has run past `maxLength`, and the caller cuts it as any over-long piece.
 */
export function firstPauseEnd(text, ended, maxLength) {
  const n = text.length;
  // The end of a pause whose marks run from `i` to `j`: one white-space character after it is taken too.
  const withSpace = (j) => {
    if (j >= n) return ended ? n : -1;
    return isSpace(text[j]) ? j + 1 : j;
  };
  let code = '';       // the backtick run that opened the code span or block the scan is in
  let brackets = 0;    // depth of [link text] and (link address)
  let inAddress = false;
  let clauseTried = false;
  for (let i = 0; i < n && i < maxLength; i++) {
    const c = text[i];
    if (c === '`') {
      let j = i;
      while (j < n && text[j] === '`') j++;
      if (j >= n && !ended) return -1;
      const run = text.slice(i, j);
      if (!code) code = run;
      else if (run === code) code = '';
      i = j - 1;
      continue;
    }
    if (code) continue;
    if (c === '[' || (c === '(' && text[i - 1] === ']')) brackets++;
    else if ((c === ']' || c === ')') && brackets > 0) brackets--;
    if (brackets > 0 || c === ']' || c === ')') continue;
    if (inAddress) {
      // An address runs to the next white space; a mark right before that white space is the sentence's.
      if (!isSpace(c) && !isPauseMark(c)) continue;
      if (!isSpace(c)) {
        if (i + 1 >= n && !ended) return -1;
        if (i + 1 < n && !isSpace(text[i + 1])) continue;
      }
      inAddress = false;
    }
    if ((c === 'h' || c === 'H' || c === 'w' || c === 'W') && !isLetter(text[i - 1])) {
      const rest = text.slice(i, i + 8);
      if (ADDRESS_START.test(rest)) {
        inAddress = true;
        continue;
      }
      if (!ended && i + rest.length >= n && ADDRESS_PREFIX.test(rest)) return -1;
    }

    if (isLineBreak(c)) {
      if (i >= LINE_MIN_LENGTH) return i + 1 < n || ended ? i + 1 : -1;
      continue;
    }
    const sentence = SENTENCE_MARKS.includes(c);
    const clause = CLAUSE_MARKS.includes(c);
    const comma = COMMAS.includes(c);
    const dash = DASHES.includes(c) || (c === '-' && isSpace(text[i - 1] ?? '') && i + 1 < n && isSpace(text[i + 1]));
    if (!sentence && !clause && !comma && !dash) continue;
    if (c === '-' && i + 1 >= n && !ended) return -1;
    // A full stop or comma between two digits is part of a number.
    if ((c === '.' || c === ',') && isDigit(text[i - 1] ?? '')) {
      if (i + 1 >= n && !ended) return -1;
      if (isDigit(text[i + 1] ?? '')) continue;
    }
    if (c === '.' && afterAbbreviation(text, i)) continue;
    let j = i + 1;
    while (j < n && text[j] === c) j++;
    if (sentence) {
      while (j < n && SENTENCE_MARKS.includes(text[j])) j++;
      if (i >= 1) return withSpace(j);
      continue;
    }
    if (i + 1 >= FIRST_PAUSE_MIN_LENGTH) return withSpace(j);
    if (clause && !clauseTried) {
      clauseTried = true;
      while (j < n && CLAUSE_MARKS.includes(text[j])) j++;
      if (j >= n && !ended) return -1;
      const end = withSpace(j);
      if ((end === -1 ? n : end) >= CLAUSE_MIN_LENGTH) return end;
    }
    if (comma && i >= COMMA_MIN_OFFSET) return withSpace(j);
  }
  if (n > maxLength) return n;
  return ended ? n : -1;
}
