// Shared with the other sections: sendMessage(text), stopTurn(), processing, errorText(err), and the helpers that
// read a gateway's answer (gatewayErrorText, gatewayErrorHint, mediaType, sniffedType).

const GATEWAY_PATH = '/v1/chat/completions';
const GATEWAY_MODEL = 'openclaw:main';
const HISTORY_SENT = 20;
// A stream that brings nothing for this long ends its turn; a long reply that keeps arriving is never cut.
const STREAM_IDLE_MS = 120000;
// Longer replies are cut here: past it a reply costs the page more than anyone reads.
const REPLY_MAX_LENGTH = 1024 * 1024;
const READ_SLICE_LENGTH = 8 * 1024;
const UNREACHABLE_TEXT = 'Could not reach OpenClaw';
const STREAM_ERROR_TEXT = 'The gateway reported an error';
const NO_REPLY_TEXT = 'The answer holds no reply text (choices[0].message.content)';
const BAD_ADDRESS_SUFFIX = ' Fix the gateway address in Settings.';
const NO_SCHEME_TEXT = 'The gateway address does not start with http:// or https://.';
// How much of an answer without any event is kept to find out what it is.
const UNTYPED_ANSWER_KEPT = 1 << 20;
const STREAM_IDLE_TEXT = 'Request failed: timed out: nothing received for ' + STREAM_IDLE_MS / 1000 + ' s';
const STOPPED_NOTE = 'Stopped.';
const CUT_OFF_NOTE = '⚠ The reply was cut off: ';
const TOO_LONG_NOTE = '⚠ The reply was cut off at 1 MiB.';

let conversationHistory = [];
let messageQueue = [];
let processing = false;
// The turn being run: { controller, stopped }, else null.
let currentTurn = null;
// Request addresses whose direct requests the web view refused; later turns go straight to the host.
const directRefused = new Set();

/* A failure that ends the turn as it is: nothing is asked again. `status` is the gateway's HTTP status, or 0. */
class TurnFailure extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

/* Thrown out of the reply reader once a reply reaches its length limit. */
class ReplyTooLong extends Error {}

function sendMessage(text) {
  const blank = typeof text !== 'string' || text.trim() === '';
  // A picture of the screen waiting above the message box goes with the next message, even one without text.
  if (blank && !screenPictureWaiting()) return;
  const picture = takeScreenPicture();
  if (blank) text = SCREEN_QUESTION_TEXT;
  postToWidget({ type: 'resumeAudio' });
  const bubble = addMessage(text, 'user');
  if (picture) showPictureInBubble(bubble, picture);
  ui.msgInput.value = '';
  // A voice transcript can arrive while the box has grown with a half-typed text.
  ui.msgInput.style.height = 'auto';
  document.dispatchEvent(new Event('thinking:start'));
  messageQueue.push({ text, picture });
  processQueue();
}

async function processQueue() {
  if (processing || messageQueue.length === 0) return;
  processing = true;
  showSendAsStop(true);
  try {
    while (messageQueue.length > 0) {
      const next = messageQueue.shift();
      await runTurn(next.text, next.picture);
    }
  } finally {
    // Also after an unexpected fault, so that later messages are not stuck behind a runner that is gone.
    processing = false;
    currentTurn = null;
    showSendAsStop(false);
    turnEnded();
  }
  ui.msgInput.focus();
}

/* Ends the running turn at once: its request is cancelled, speech stops, what arrived stays shown. */
function stopTurn() {
  const turn = currentTurn;
  if (!turn || turn.stopped) return;
  turn.stopped = true;
  turn.controller.abort();
  clearSpeech();
  postToWidget({ type: 'stopSpeaking' });
}

/* One queued message from request to bubble; a failed turn ends with a system line and does not throw. */
async function runTurn(text, picture = null) {
  const turn = { controller: new AbortController(), stopped: false };
  currentTurn = turn;
  setStatusDot('thinking');
  showTypingIndicator();
  const bubble = createGrowingBubble();
  let outcome;
  try {
    outcome = await fetchReply(text, turn, bubble, picture);
  } catch (err) {
    currentTurn = null;
    hideTypingIndicator();
    flashErrorDot();
    const message = errorText(err);
    const status = err instanceof TurnFailure ? err.status : 0;
    addMessage('⚠ ' + message, 'system',
      picture ? pictureTurnFailed(text, picture, status, message) : gatewayErrorHint(status, message));
    console.error('[Mireo] Error:', err);
    document.dispatchEvent(new Event('thinking:stop'));
    return;
  }
  currentTurn = null;
  hideTypingIndicator();
  conversationHistory.push({ role: 'assistant', content: outcome.reply });
  await bubble.finish(outcome.reply, outcome.note);
  keepInTranscript('assistant', outcome.reply, outcome.note);
  document.dispatchEvent(new Event('thinking:stop'));
  setStatusDot('connected');
  if (!widgetVoiceActive && ui.messages.classList.contains('hidden')) {
    ui.messages.classList.remove('hidden');
    ui.chatToggleBtn.classList.add('active');
  }
}

/*
 * One turn's reply as { reply, note }: streamed, shown and spoken piece by piece. When the stream fails before
 * any reply text, or in history mode at any point, the reply is asked for once more whole. `note` is a line for
 * the end of the bubble ('' for a whole reply).
 */
async function fetchReply(text, turn, bubble, picture = null) {
  const signal = turn.controller.signal;
  let firstPiece = true;
  const onSentence = (piece) => {
    if (firstPiece) {
      firstPiece = false;
      // Sentences of an earlier reply that still wait are dropped; this reply does not queue behind them.
      clearSpeech();
      setStatusDot('speaking');
    }
    queueSpeak(piece);
  };
  const reader = createReplyReader(onSentence, (reply) => {
    try {
      bubble.show(reply);
    } catch (err) {
      // The reply goes on arriving and is drawn whole at the end.
      console.error('[Mireo] Could not show the reply so far:', err);
    }
  });
  if (linkTurnPossible()) {
    const onLink = await replyOverLink(text, turn, reader, picture);
    if (onLink) return onLink;
  }
  const request = buildChatRequest(text);
  if (picture) addPictureToRequest(request, picture);
  try {
    return { reply: await untilStopped(callOpenClawStreaming(request, reader, signal), signal), note: '' };
  } catch (err) {
    if (turn.stopped) return { reply: reader.text(), note: STOPPED_NOTE };
    if (err instanceof ReplyTooLong) return { reply: reader.finish(), note: TOO_LONG_NOTE };
    const arrived = reader.text() !== '';
    // The gateway that keeps the conversation has this turn in its transcript once any of it arrived: asked
    // again, it would run the turn twice.
    if (arrived && (err instanceof TurnFailure || request.gatewayMemory)) {
      console.log('[Mireo] The reply was cut off:', err);
      reader.close();
      return { reply: reader.text(), note: CUT_OFF_NOTE + errorText(err) };
    }
    if (err instanceof TurnFailure) throw err;
    console.log('[Mireo] Streaming failed, falling back:', err);
  }
  reader.close();
  let reply;
  try {
    reply = await untilStopped(callOpenClaw(request), signal);
  } catch (err) {
    if (turn.stopped) return { reply: '', note: STOPPED_NOTE };
    throw err;
  }
  let note = '';
  if (reply.length > REPLY_MAX_LENGTH) {
    reply = reply.slice(0, REPLY_MAX_LENGTH);
    note = TOO_LONG_NOTE;
  }
  clearSpeech();
  // Spoken from its beginning, even when the broken stream had already spoken part of it.
  speakNow(cleanMarkdown(reply));
  return { reply, note };
}

/*
 * The turn over the live link, as fetchReply's { reply, note }; null when the gateway did not take the turn, which
 * then goes over HTTP (a turn is sent on one path only). Once the gateway has the turn it is never asked again:
 * a failure after that ends the turn, with what arrived kept.
 */
async function replyOverLink(text, turn, reader, picture = null) {
  try {
    const reply = await runOverLink(text, turn.controller.signal, reader, showActivity,
      picture ? [linkAttachment(picture)] : undefined);
    conversationHistory.push({ role: 'user', content: text });
    return { reply, note: '' };
  } catch (err) {
    if (err instanceof LinkNotAccepted) {
      console.log('[Mireo] The live link did not take the turn, sending it over HTTP:', err.message);
      return null;
    }
    // The gateway keeps this turn in its transcript: it is not sent again with the next request.
    conversationHistory.push({ role: 'user', content: text });
    if (turn.stopped) return { reply: reader.text(), note: STOPPED_NOTE };
    if (err instanceof ReplyTooLong) return { reply: reader.finish(), note: TOO_LONG_NOTE };
    reader.close();
    if (reader.text() !== '') return { reply: reader.text(), note: CUT_OFF_NOTE + errorText(err) };
    conversationHistory.push({ role: 'assistant', content: '' });
    throw err instanceof TurnFailure ? err : new TurnFailure(errorText(err));
  } finally {
    showActivity('');
  }
}

/* Settles like `promise`, or rejects as soon as the turn is stopped; an answer after that is ignored. */
function untilStopped(promise, signal) {
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(new Error(STOPPED_NOTE));
    if (signal.aborted) onAbort();
    signal.addEventListener('abort', onAbort, { once: true });
    promise.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

// Hints shown under an error line, for the failures a user can mend. Plain text, never Markdown.
const HINT_TOKEN_REFUSED = 'The gateway refused the token. Check it in Settings.';
const HINT_NO_ENDPOINT = "This address has no chat completions endpoint. Is it enabled in the gateway's configuration?";
const HINT_NOT_LISTENING = 'No gateway answers at this address. Is OpenClaw running?';
const HINT_SLOW_DOWN = 'The gateway asks to slow down.';
const ERROR_BODY_SHOWN = 300;
// How the host and the web view word a request that got no answer at all (nothing listening, name unknown).
const NO_ANSWER_PATTERN = /error sending request|could not connect|failed to fetch|load failed|networkerror|connection refused/i;

/*
 * The line for an error answer of the gateway, without the "⚠ ": "HTTP <status>", then ": " and what of the body
 * is worth reading: the message of a JSON error, else at most the first 300 characters of the body (an HTML
 * error page would otherwise fill the chat with markup).
 */
function gatewayErrorText(status, body) {
  const head = 'HTTP ' + status;
  const text = typeof body === 'string' ? body.trim() : '';
  if (!text) return head;
  if (text.startsWith('{')) {
    try {
      const value = JSON.parse(text);
      const error = value && value.error;
      const message = typeof error === 'string' ? error : (error && error.message) || (value && value.message);
      if (typeof message === 'string' && message.trim()) return head + ': ' + message.trim();
    } catch {
      // not JSON after all: shown as text
    }
  }
  const chars = Array.from(text);
  return head + ': ' + (chars.length > ERROR_BODY_SHOWN ? chars.slice(0, ERROR_BODY_SHOWN).join('') + '…' : text);
}

/*
 * One short hint for an error the user can act on, or ''. `status` is the HTTP status of the gateway's answer,
 * or 0 when no answer came; `errorText` is the error's text, which tells a request that reached nobody.
 */
function gatewayErrorHint(status, errorText) {
  if (status === 401 || status === 403) return HINT_TOKEN_REFUSED;
  if (status === 404) return HINT_NO_ENDPOINT;
  if (status === 429) return HINT_SLOW_DOWN;
  if (!status && typeof errorText === 'string' && NO_ANSWER_PATTERN.test(errorText)) return HINT_NOT_LISTENING;
  return '';
}

/* The text shown after "⚠ ": a bridge error is already a text; anything else shows its message. */
function errorText(err) {
  if (typeof err === 'string') return err || UNREACHABLE_TEXT;
  if (err && typeof err.message === 'string' && err.message !== '') return err.message;
  return UNREACHABLE_TEXT;
}

/* The request address for `path`; ends the turn when the configured address is not one a request may go to. */
function gatewayRequestUrl(path) {
  const checked = checkGatewayAddress(config.openclaw);
  if (checked.error) throw new TurnFailure(checked.error + BAD_ADDRESS_SUFFIX);
  // Without its scheme the address would be resolved against the page's own origin.
  if (!/^https?:\/\//i.test(config.openclaw)) throw new TurnFailure(NO_SCHEME_TEXT + BAD_ADDRESS_SUFFIX);
  // Joined as configured: the address was checked when it was saved or loaded.
  return config.openclaw + path;
}

/* The media type of a Content-Type value, lower case and without parameters; '' when there is none. */
function mediaType(contentType) {
  return typeof contentType === 'string' ? contentType.split(';')[0].trim().toLowerCase() : '';
}

function isJsonType(type) {
  return type === 'application/json' || type.endsWith('+json');
}

function notChatReplyError(type) {
  return new TurnFailure('The gateway answered with ' + type + ', not a chat reply. Is the address right?');
}

/* What an unlabelled answer that is not JSON most likely is, for the line that names it. */
function sniffedType(text) {
  return /^\s*</.test(text) ? 'text/html' : 'text/plain';
}

/*
 * The reply text of a whole (non-streamed) answer. `type` is its media type, or '' when it is not known (answers
 * through the host). A JSON answer is read as such; anything else is not a chat reply.
 */
function replyFromAnswer(answer, type) {
  if (type && !isJsonType(type)) throw notChatReplyError(type);
  let value;
  if (type) {
    value = JSON.parse(answer);
  } else {
    try {
      value = JSON.parse(answer);
    } catch {
      throw notChatReplyError(sniffedType(answer));
    }
  }
  const content = value.choices[0].message.content;
  if (typeof content !== 'string') throw new Error(NO_REPLY_TEXT);
  return content;
}

/*
 * A host command's rejection as the failure it stands for: an error answer of the gateway ("HTTP <status>:
 * <body>") and a request that went quiet end the turn; anything else (nothing answered) is returned unchanged.
 */
function hostFailure(err) {
  const text = typeof err === 'string' ? err : '';
  const answer = /^HTTP (\d{3}): ?([\s\S]*)$/.exec(text);
  if (answer) return new TurnFailure(gatewayErrorText(Number(answer[1]), answer[2]), Number(answer[1]));
  if (/^Request failed: timed out\b/.test(text)) return new TurnFailure(text);
  return err;
}

/*
 * The request of one turn. When the gateway keeps the conversation, it gets the session key and only the user
 * messages it has not answered yet (normally just this one); otherwise the recent history goes along.
 */
function buildChatRequest(text) {
  // Recorded before anything is sent, so a failed turn's message still goes along with the next request.
  conversationHistory.push({ role: 'user', content: text });
  const gatewayMemory = config.conversationMemory !== MEMORY_MIREO;
  let messages;
  if (gatewayMemory) {
    let first = conversationHistory.length;
    while (first > 0 && conversationHistory[first - 1].role === 'user') first--;
    messages = conversationHistory.slice(Math.max(first, conversationHistory.length - HISTORY_SENT));
  } else {
    messages = conversationHistory.slice(-HISTORY_SENT);
  }
  const headers = {
    'Content-Type': 'application/json',
    'Authorization': 'Bearer ' + config.token,
    'x-openclaw-agent-id': 'main',
  };
  if (gatewayMemory) headers['x-openclaw-session-key'] = 'agent:main:main';
  return { url: gatewayRequestUrl(GATEWAY_PATH), headers, messages, gatewayMemory };
}

/* Rejects with the idle failure when `promise` has not settled after STREAM_IDLE_MS, then calls onIdle. */
function withinIdleLimit(promise, onIdle) {
  let timer;
  const idle = new Promise((_, reject) => {
    timer = setTimeout(() => {
      // Settled first, so that the race ends with this failure and not with the abort it causes.
      reject(new TurnFailure(STREAM_IDLE_TEXT));
      onIdle();
    }, STREAM_IDLE_MS);
  });
  return Promise.race([promise, idle]).finally(() => clearTimeout(timer));
}

async function callOpenClawStreaming(request, reply, signal) {
  const { url, headers } = request;
  const body = JSON.stringify({ model: GATEWAY_MODEL, messages: request.messages, stream: true });
  const host = window.__HOST__;
  const hostStreams = !!(host && host.core && typeof host.core.stream === 'function');
  if (hostStreams && directRefused.has(url)) {
    await streamThroughHost(host, { url, headers: JSON.stringify(headers), body }, reply, signal);
    return reply.finish();
  }

  // Aborted by a stop of the turn and by the idle limit.
  const requestControl = new AbortController();
  const abortRequest = () => requestControl.abort();
  signal.addEventListener('abort', abortRequest, { once: true });
  try {
    let response;
    try {
      response = await withinIdleLimit(
        fetch(url, { method: 'POST', headers, body, signal: requestControl.signal }), abortRequest);
    } catch (err) {
      if (err instanceof TurnFailure || signal.aborted || !hostStreams) throw err;
      // The web view refused the request (a gateway that admits no cross-origin caller does this before any
      // answer); the host's request is free of that rule and streams the same body back.
      console.log('[Mireo] Direct stream refused, streaming through the host:', err);
      directRefused.add(url);
      await streamThroughHost(host, { url, headers: JSON.stringify(headers), body }, reply, signal);
      return reply.finish();
    }
    if (!response.ok) {
      const answer = await withinIdleLimit(response.text(), abortRequest).catch(() => '');
      throw new TurnFailure(gatewayErrorText(response.status, answer), response.status);
    }
    const type = mediaType(response.headers.get('content-type'));
    if (type && type !== 'text/event-stream') {
      // A whole answer: a gateway that did not stream, or something that is not a gateway at all.
      reply.whole(await withinIdleLimit(response.text(), abortRequest), type);
      return reply.finish();
    }

    const bodyReader = response.body.getReader();
    // stream: true keeps a multi-byte character cut between two chunks for the next one.
    const decoder = new TextDecoder('utf-8');
    try {
      for (;;) {
        const { done, value } = await withinIdleLimit(bodyReader.read(), abortRequest);
        if (done) break;
        // What arrived in a burst is read in slices, each its own task, so that drawing and input go on.
        const text = decoder.decode(value, { stream: true });
        for (let from = 0; from < text.length; from += READ_SLICE_LENGTH) {
          if (from > 0) await new Promise((resolve) => setTimeout(resolve, 0));
          reply.push(text.slice(from, from + READ_SLICE_LENGTH));
        }
      }
      reply.push(decoder.decode());
    } catch (err) {
      bodyReader.cancel().catch(() => {});
      throw err;
    }
    return reply.finish();
  } finally {
    signal.removeEventListener('abort', abortRequest);
  }
}

/* Feeds the host's streamed pieces to the reader; fails as soon as the reader does, without waiting for the end. */
function streamThroughHost(host, request, reply, signal) {
  return new Promise((resolve, reject) => {
    let failed = false;
    const onPiece = (piece) => {
      if (failed) return;
      try {
        reply.push(String(piece));
      } catch (err) {
        failed = true;
        reject(err);
        // Thrown on as well, which makes the host stop reading and close the request.
        throw err;
      }
    };
    host.core.stream('http_post_stream', request, onPiece, signal).then(
      () => { if (!failed) resolve(); },
      (err) => { failed = true; reject(hostFailure(err)); });
  });
}

/*
 * Reads a streamed answer given as text in pieces of any size and alignment: complete lines are taken as
 * server-sent events, each reply fragment is appended to the reply, and every complete speakable piece goes to
 * onSentence at once; onText(reply) hears of the reply so far after each piece that added to it. push(text)
 * throws when a piece cannot be handled, the gateway reports an error inside the stream, or the reply reaches
 * its length limit (ReplyTooLong; the reply keeps what fits). finish() hands over what was held back, split by
 * the same rules, and returns the whole reply; close() ends the reader without speaking the rest; text() is the
 * reply so far.
 */
function createReplyReader(onSentence, onText = () => {}) {
  let fullText = '';
  let closed = false;
  // Until the first event, the answer is kept: one without any event at all is a whole answer, or no chat reply.
  let sawEvent = false;
  let untyped = '';
  // The text after the last line feed, kept in parts so that a long line is joined once, not once per piece.
  let buffer = [];
  // How much of the reply has been handed to the splitter's chunks (a reply replaced over the live link goes on
  // speaking from there). Every chunk counts as handed over, white space only (a paragraph break passed over)
  // included.
  let spokenUpTo = 0;
  const onChunk = (chunk) => {
    const piece = chunk.trim();
    if (piece && !closed) onSentence(piece);
    spokenUpTo += chunk.length;
  };
  let splitter = createSentenceSplitter(onChunk);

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
    if (event && event.error && !event.choices) {
      // The gateway's upstream failed after the stream began: a failed attempt, not an empty reply.
      const reported = typeof event.error === 'string' ? event.error : event.error.message;
      throw new Error(typeof reported === 'string' && reported ? reported : STREAM_ERROR_TEXT);
    }
    appendContent(event?.choices?.[0]?.delta?.content);
  }

  // A whole answer where a stream was expected: taken as if it had streamed in one piece.
  function takeWhole(answer, type) {
    sawEvent = true;
    appendContent(replyFromAnswer(answer, type));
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
      splitter = createSentenceSplitter(onChunk);
      appendContent(next.slice(same));
    },
  };
}

async function callOpenClaw(request) {
  const { url, headers } = request;
  // The streaming attempt of this turn has already recorded the user's message.
  const body = JSON.stringify({ model: GATEWAY_MODEL, messages: request.messages });
  let answer;
  let type = '';
  if (window.__HOST__) {
    try {
      answer = await window.__HOST__.core.invoke('http_post', { url, headers: JSON.stringify(headers), body });
    } catch (err) {
      throw hostFailure(err);
    }
  } else {
    const response = await fetch(url, { method: 'POST', headers, body });
    if (!response.ok) {
      const text = await response.text().catch(() => '');
      throw new TurnFailure(gatewayErrorText(response.status, text), response.status);
    }
    type = mediaType(response.headers.get('content-type'));
    answer = await response.text();
  }
  return replyFromAnswer(answer, type);
}

/* Splits a text into chunks by the sentence rules; joined in order they give the text back. The last chunk is
   the pending fragment that more text might still extend. Read by the tests and the benchmarks. */
/* exported splitSentences */
function splitSentences(text) {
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
 *
 * Every rule asks for the first character of some kind at or after a position that only ever moves forward
 * (the start of the held-back text, or of a run, plus a fixed offset). One forward-only cursor per kind answers
 * all of them, so each character is examined a bounded number of times and the work grows linearly with the
 * text however finely it arrives. The text is kept as UTF-16 code units in a typed array: indexing a string
 * that grows by appending would make the engine copy it whole on every fragment.
 */
function createSentenceSplitter(onChunk) {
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
