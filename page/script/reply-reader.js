// Reads a gateway's streamed answer: server-sent events in pieces of any size, the reply growing, speech pieces
// found as soon as the text after them has begun.

import { createSentenceSplitter } from './sentence-splitter.js';
import { replyFromAnswer, STREAM_ERROR_TEXT } from './gateway-answers.js';
import { t } from './i18n.js';
import { REPLY_MAX_LENGTH, ReplyTooLong, TOO_LONG_NOTE } from './turn-outcomes.js';

// How much of an answer without any event is kept to find out what it is.
const UNTYPED_ANSWER_KEPT = 1 << 20;

/*
 * Reads a streamed answer given as text in pieces of any size and alignment: complete lines are taken as
 * server-sent events, each reply fragment is appended to the reply, and every complete speakable piece goes to
 * onSentence at once; onText(reply) hears of the reply so far after each piece that added to it. push(text)
 * throws when a piece cannot be handled, the gateway reports an error inside the stream, or the reply reaches
 * its length limit (ReplyTooLong; the reply keeps what fits). finish() hands over what was held back, split by
 * the same rules, and returns the whole reply; close() ends the reader without speaking the rest; text() is the
 * reply so far. With `firstPause`, the reply's first piece ends at its first pause (see the splitter). onId(id)
 * hears once of the answer's id (the gateway names its run so), from the first event that has one.
 */
export function createReplyReader(onSentence, onText = () => {}, { firstPause = false, onId = () => {} } = {}) {
  let fullText = '';
  let closed = false;
  // Until the first event, the answer is kept: one without any event at all is a whole answer, or no chat reply.
  let sawEvent = false;
  let untyped = '';
  let idTold = false;
  // The text after the last line feed, kept in parts so that a long line is joined once, not once per piece.
  let buffer = [];
  // How much of the reply has been handed to the splitter's chunks (a reply replaced over the live link goes on
  // speaking from there). Every chunk counts as handed over, white space only (a paragraph break passed over)
  // included.
  let spokenUpTo = 0;
  // Whether a piece has been handed over: a reply replaced after that goes on by the sentence rules alone.
  let spoke = false;
  const onChunk = (chunk) => {
    const piece = chunk.trim();
    if (piece) spoke = true;
    if (piece && !closed) onSentence(piece);
    spokenUpTo += chunk.length;
  };
  let splitter = createSentenceSplitter(onChunk, { firstPause });

  // Appends reply text within the length limit, hands it to speech and to the bubble.
  function appendContent(text) {
    let content = text;
    if (typeof content !== 'string' || content === '') return;
    const room = REPLY_MAX_LENGTH - fullText.length;
    const tooLong = content.length > room;
    if (tooLong) content = content.slice(0, room);
    fullText += content;
    splitter.push(content);
    onText(fullText);
    if (tooLong) throw new ReplyTooLong(TOO_LONG_NOTE);
  }

  function handleLine(line) {
    if (!line.startsWith('data:')) return;
    sawEvent = true;
    if (!line.startsWith('data: ')) return;
    const data = line.slice(6).trim();
    if (data === '[DONE]') return;
    let event;
    try {
      event = JSON.parse(data);
    } catch {
      return;
    }
    if (!idTold && event && typeof event.id === 'string' && event.id) {
      idTold = true;
      onId(event.id);
    }
    if (event && event.error && !event.choices) {
      // The gateway's upstream failed after the stream began: a failed attempt, not an empty reply.
      const reported = typeof event.error === 'string' ? event.error : event.error.message;
      throw new Error(typeof reported === 'string' && reported ? reported : t(STREAM_ERROR_TEXT));
    }
    appendContent(event?.choices?.[0]?.delta?.content);
  }

  // A whole answer where a stream was expected: taken as if it had streamed in one piece.
  function takeWhole(answer, type) {
    sawEvent = true;
    appendContent(replyFromAnswer(answer, type, (id) => {
      if (!idTold) onId(id);
      idTold = true;
    }));
  }

  return {
    push(text) {
      if (closed) return;
      if (!sawEvent && untyped.length < UNTYPED_ANSWER_KEPT) untyped += text;
      let from = 0;
      for (let lineFeed = text.indexOf('\n'); lineFeed !== -1; lineFeed = text.indexOf('\n', from)) {
        let line = text.slice(from, lineFeed);
        if (buffer.length > 0) {
          buffer.push(line);
          line = buffer.join('');
          buffer = [];
        }
        from = lineFeed + 1;
        handleLine(line);
      }
      if (from < text.length) buffer.push(text.slice(from));
    },
    whole(answer, type) {
      takeWhole(answer, type);
    },
    finish() {
      if (!sawEvent && untyped.trim() !== '') takeWhole(untyped, '');
      // A last line that no line feed ended is not an event. What was held back goes by the same rules.
      splitter.end();
      closed = true;
      return fullText;
    },
    close() {
      closed = true;
    },
    text() {
      return fullText;
    },
    // Reply text given as such (the live link's deltas), not as server-sent events.
    pushText(content) {
      if (closed) return;
      sawEvent = true;
      appendContent(content);
    },
    // The reply so far replaced by `text`. What was spoken stays spoken: speech goes on after it, or, where the
    // new text no longer begins with it, from the end of the new text's common beginning with it.
    replaceText(text) {
      if (closed) return;
      sawEvent = true;
      const next = String(text).slice(0, REPLY_MAX_LENGTH);
      let same = 0;
      while (same < spokenUpTo && same < next.length && next.charCodeAt(same) === fullText.charCodeAt(same)) same++;
      fullText = next.slice(0, same);
      spokenUpTo = same;
      splitter = createSentenceSplitter(onChunk, { firstPause: firstPause && !spoke });
      appendContent(next.slice(same));
    },
  };
}
