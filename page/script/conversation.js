// The conversation: the queue of messages, one turn at a time, each from its request to its bubble and its
// spoken reply; the history of what was said; Stop. The turn's reply comes over the live link where it is live,
// else through the gateway's HTTP door.

import { postToWidget, widgetVoiceActive } from './avatar.js';
import { errorText } from './errors.js';
import { gatewayErrorHint } from './gateway-answers.js';
import { buildChatRequest, callOpenClaw, callOpenClawStreaming } from './gateway-http.js';
import { createGrowingBubble } from './growing-bubble.js';
import { hostLink } from './host.js';
import { linkLive } from './link-status.js';
import { LinkNotAccepted, runOverLink, untilStopSettled, watchHttpRun } from './link-turns.js';
import { clearMessageBox, focusMessageBox, showSendAsStop } from './message-box.js';
import { addMessage, hideTypingIndicator, showActivity, showList, showTypingIndicator } from './message-list.js';
import { createReplyReader } from './reply-reader.js';
import {
  addPictureToRequest, linkAttachment, pictureTurnFailed, screenQuestion, showPictureInBubble, takeScreenPicture,
} from './screen-capture.js';
import { config, MEMORY_MIREO } from './settings.js';
import { cleanMarkdown } from './speakable.js';
import { clearSpeech, queueSpeak, speakNow } from './speech.js';
import { flashErrorDot, setStatusDot } from './status-dot.js';
import { keepInTranscript } from './transcript-file.js';
import {
  CUT_OFF_NOTE, REPLY_MAX_LENGTH, ReplyTooLong, STOPPED_NOTE, TOO_LONG_NOTE, TurnFailure, untilStopped,
} from './turn-outcomes.js';

export let conversationHistory = [];
export let messageQueue = [];
export let processing = false;
// The turn being run: { controller, stopped }, else null.
let currentTurn = null;
// Called each time the queue has run empty.
const doneListeners = [];
// Called as Stop ends the running turn, before its request is cancelled.
const stoppingListeners = [];
// Takes a message as an answer to what the agent asks, instead of a new turn: (text, { spoken }) => taken.
let answerTaker = null;

/* Where a message goes first: `taker(text, { spoken })` returns true when it answered the agent with it. */
export function setAnswerTaker(taker) {
  answerTaker = taker;
}

/* `listener()` is called each time Stop ends the running turn, before its request is cancelled. */
export function onTurnStopping(listener) {
  stoppingListeners.push(listener);
}

/* Accepts a message (typed, spoken, or a waiting picture of the screen alone) and queues its turn; while the
   agent waits for an answer, the message answers it instead. `spoken`: it came from voice mode. */
export function sendMessage(text, { spoken = false } = {}) {
  if (typeof text === 'string' && text.trim() !== '' && answerTaker && answerTaker(text.trim(), { spoken })) {
    clearMessageBox();
    return;
  }
  const picture = takeScreenPicture();
  const blank = typeof text !== 'string' || text.trim() === '';
  // A picture of the screen waiting above the message box goes with the next message, even one without text.
  if (blank && !picture) return;
  if (blank) text = screenQuestion();
  // A voice transcript can arrive while the box has grown with a half-typed text.
  clearMessageBox();
  queueMessage(text, picture);
}

function queueMessage(text, picture) {
  postToWidget({ type: 'resumeAudio' });
  const bubble = addMessage(text, 'user');
  if (picture) showPictureInBubble(bubble, picture);
  document.dispatchEvent(new Event('thinking:start'));
  messageQueue.push({ text, picture });
  processQueue();
}

/*
 * A message whose turn failed, sent again as it was: the same text through the same queue, without a picture that
 * waits for the next message, and what is in the message box left alone. The failure already took the unanswered
 * copy out of the history, so the request carries it once.
 */
function sendAgain(text) {
  queueMessage(text, null);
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
    for (const listener of doneListeners) listener();
  }
  focusMessageBox();
}

/* `listener()` is called each time the page's turns are done (the queue has run empty). */
export function onTurnsDone(listener) {
  doneListeners.push(listener);
}

/* Ends the running turn at once: its request is cancelled, speech stops, what arrived stays shown. */
export function stopTurn() {
  const turn = currentTurn;
  if (!turn || turn.stopped) return;
  turn.stopped = true;
  for (const listener of stoppingListeners) listener();
  turn.controller.abort();
  clearSpeech();
  postToWidget({ type: 'stopSpeaking' });
}

/* Forgets the conversation of this run: the running turn is stopped, the waiting ones dropped, the history emptied. */
export function forgetConversation() {
  stopTurn();
  messageQueue = [];
  conversationHistory = [];
}

/* The history Mireo sends along in history mode, from the kept conversation, when nothing was said yet. */
export function restoreHistory(entries) {
  if (conversationHistory.length > 0) return;
  conversationHistory = entries.map((e) => ({ role: e.role, content: e.text }));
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
    // A question left without its answer is not sent again with the next one: the next prompt carries none of it.
    const last = conversationHistory[conversationHistory.length - 1];
    if (!picture && last && last.role === 'user' && last.content === text) conversationHistory.pop();
    // A failed turn with a picture gives both back to the message box instead.
    if (picture) addMessage('⚠ ' + message, 'system', pictureFailed(text, picture, status, message));
    else addMessage('⚠ ' + message, 'system', gatewayErrorHint(status, message), { sendAgain: () => sendAgain(text) });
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
  if (!widgetVoiceActive) showList();
}

/* A turn that carried a picture failed: the user holds its text again to send it, so it leaves the history when it
   is the last entry. Returns the hint for the failure's line. */
function pictureFailed(text, picture, status, message) {
  const last = conversationHistory[conversationHistory.length - 1];
  if (last && last.role === 'user' && last.content === text) conversationHistory.pop();
  return pictureTurnFailed(text, picture, status, message);
}

/* The request gave up on a gateway that had gone silent (the page's idle limit or the host's). */
function isIdleFailure(err) {
  return err instanceof TurnFailure && /^Request failed: timed out\b/.test(err.message);
}

/* The live link brings its features to a turn: it is live, and the gateway keeps the conversation. */
function linkTurnPossible() {
  return !!hostLink() && linkLive() && config.conversationMemory !== MEMORY_MIREO;
}

/* A chat command of the gateway ("/new", "/status", "/think high"): only its own protocol reads them. */
function isChatCommand(text) {
  return /^\s*\//.test(text);
}

/*
 * One turn's reply as { reply, note }: streamed, shown and spoken piece by piece. When the stream fails before
 * any reply text, or in history mode at any point, the reply is asked for once more whole. `note` is a line for
 * the end of the bubble ('' for a whole reply). While the live link is live, a chat command goes over the link;
 * any other message goes through the HTTP door and the link watches its run (what the agent does, Stop).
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
  let run = null;
  const reader = createReplyReader(onSentence, (reply) => {
    try {
      bubble.show(reply);
    } catch (err) {
      // The reply goes on arriving and is drawn whole at the end.
      console.error('[Mireo] Could not show the reply so far:', err);
    }
  }, { firstPause: config.firstPause !== false, onId: (id) => run && run.setRunId(id) });
  try {
    // A stop still taking the session back goes first (also while the link is down, as it waits for the link to
    // come back): its rewind must not take this turn with it.
    await untilStopSettled(signal, showActivity);
  } catch (err) {
    return { reply: '', note: STOPPED_NOTE };
  }
  if (linkTurnPossible()) {
    if (isChatCommand(text)) {
      const onLink = await replyOverLink(text, turn, reader, picture);
      if (onLink) return onLink;
    } else {
      run = watchHttpRun(text, showActivity);
    }
  }
  let outcome = null;
  let failure = null;
  try {
    outcome = await replyOverHttp(text, turn, reader, picture, run);
    return outcome;
  } catch (err) {
    failure = err;
    throw err;
  } finally {
    if (run) {
      // A turn that ended without its whole answer (stopped, the idle deadline, a broken stream, a reply cut off)
      // takes its question back out of the gateway's session, so that no later turn answers it. A request that
      // never reached a run there (refused, nobody listening) left nothing to take back.
      if (turn.stopped || (outcome ? outcome.note !== '' : run.reached() || isIdleFailure(failure))) run.stop();
      run.end();
      showActivity('');
    }
  }
}

/* The turn through the gateway's HTTP door, as fetchReply's { reply, note }. */
async function replyOverHttp(text, turn, reader, picture, run) {
  const signal = turn.controller.signal;
  // Recorded before anything is sent, so a failed turn's message still goes along with the next request.
  conversationHistory.push({ role: 'user', content: text });
  const request = buildChatRequest(conversationHistory);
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
  if (run) run.askedAgain();
  let reply;
  try {
    reply = await untilStopped(callOpenClaw(request, (id) => run && run.setRunId(id)), signal);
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
