// The conversation the gateway keeps, as seen over the live link: its recent history each time the link comes up,
// and what reaches it from elsewhere (another channel, a reminder), shown and spoken, after this page's own turn.

import { onTurnsDone, processing } from './conversation.js';
import { historyEntry, contentText, isQuestionRecord, sourceLabel } from './gateway-messages.js';
import { SESSION_KEY } from './gateway-http.js';
import { hostDesktop, hostLink, pageStartedAt } from './host.js';
import { t } from './i18n.js';
import { withKeptStopped } from './kept-conversation.js';
import { onLinkStateChange } from './link-status.js';
import { onRunEvent, ownEntry } from './link-turns.js';
import { readSessionRecords } from './session-records.js';
import { noteRunSeen, onCatchUp } from './message-pause.js';
import { addMessage, createNote, showEarlierMessages } from './message-list.js';
import { splitSentences } from './sentence-splitter.js';
import { config } from './settings.js';
import { queueSpeak } from './speech.js';
import { keepInTranscript } from './transcript-file.js';

const LINK_HISTORY_SHOWN = 50;
const ELSEWHERE_NOTICE_TAG = 'elsewhere';
// Asked for more rows than are shown: tool rows and rows without text are not shown.
const LINK_HISTORY_ASKED = 200;
// Read back after a pause of the session's messages in which another client's run showed up: the newest rows, those
// stamped since the pause began (with a margin for the gateway's clock) and not handled yet.
const CATCH_UP_ROWS = 50;
const CATCH_UP_MARGIN_MS = 2000;
// The records already handled, by id, so that one read back is not shown twice; the newest few hundred.
const HANDLED_KEPT = 500;
const handled = new Set();

// Each history read gets a number; an answer that a newer read overtook is dropped.
let historyRead = 0;
// Entries from elsewhere that arrived while a turn of this page ran; they show after it.
let heldElsewhere = [];

/* Reads the session's recent history from the gateway and shows what came before this run. */
async function showGatewayHistory() {
  if (!hostLink()) return;
  const read = ++historyRead;
  const messages = await readSessionRecords(LINK_HISTORY_ASKED, 'Could not read the conversation from the gateway');
  if (!messages || read !== historyRead) return;
  const entries = messages.map(historyEntry)
    .filter((entry) => entry && !(entry.timestamp !== null && entry.timestamp >= pageStartedAt))
    .slice(-LINK_HISTORY_SHOWN);
  showEarlierMessages(withKeptStopped(entries));
}

/* Whether a record was handled already (noting it when not). Records without an id are never taken for another. */
function alreadyHandled(payload) {
  const meta = payload.message.__openclaw || {};
  const id = typeof meta.id === 'string' && meta.id ? meta.id : payload.messageId;
  if (typeof id !== 'string' || !id) return false;
  if (handled.has(id)) return true;
  handled.add(id);
  if (handled.size > HANDLED_KEPT) handled.delete(handled.values().next().value);
  return false;
}

/* A transcript entry of the session: shown (and an assistant's spoken) unless it belongs to this page's turns. */
function onSessionMessage(payload) {
  if (!payload || payload.sessionKey !== SESSION_KEY || !payload.message) return;
  const message = payload.message;
  if (alreadyHandled(payload)) return;
  if (ownEntry(message)) return;
  if (message.role !== 'user' && message.role !== 'assistant') return;
  const text = contentText(message.content);
  if (text.trim() === '') return;
  const entry = { role: message.role, text, source: sourceLabel(message) };
  if (processing) {
    heldElsewhere.push(entry);
    return;
  }
  showElsewhere(entry);
}

function showElsewhere(entry) {
  const bubble = addMessage(entry.text, entry.role === 'user' ? 'user' : 'agent');
  bubble.classList.add('elsewhere');
  if (entry.source) bubble.insertBefore(createNote(entry.source, 'msg-source'), bubble.firstChild);
  if (entry.role === 'assistant') {
    keepInTranscript('assistant', entry.text);
    tellWhileHidden(entry);
  }
  // Queued behind whatever is being said, one sentence at a time.
  if (entry.role === 'assistant' && config.readElsewhere !== false) {
    for (const piece of splitSentences(entry.text)) queueSpeak(piece);
  }
}

/* A message from elsewhere, told by the desktop while Mireo is out of view (the host shows it only then). */
function tellWhileHidden(entry) {
  const desktop = hostDesktop();
  if (!desktop || typeof desktop.notify !== 'function' || config.notifyElsewhere === false) return;
  // TRANSLATORS: {source} is "via <channel>" or "from <client>".
  const title = entry.source ? t('A message from your agent, {source}', { source: entry.source }) : t('A message from your agent');
  desktop.notify({ tag: ELSEWHERE_NOTICE_TAG, title, body: entry.text }).catch(() => {});
}

/* The page's turns are done: what came from elsewhere meanwhile shows now, in order. */
function showHeldElsewhere() {
  const held = heldElsewhere;
  heldElsewhere = [];
  for (const entry of held) showElsewhere(entry);
}

function onLinkHostEvent(e) {
  const d = e.detail || {};
  if (d.type !== 'link-event' || !d.payload || typeof d.payload !== 'object') return;
  if (d.event === 'chat' || d.event === 'agent') {
    noteRunSeen(d.payload.runId);
    onRunEvent(d.event, d.payload);
  } else if (d.event === 'session.message') {
    onSessionMessage(d.payload);
  }
}

/* The records written while the session's messages were paused, read back: those of other clients show. The
   question of this page's turn is among them (a question's record names no run). */
async function catchUp(since, question) {
  if (!hostLink()) return;
  const messages = await readSessionRecords(CATCH_UP_ROWS, 'Could not read what the gateway wrote meanwhile');
  for (const message of messages || []) {
    if (!message || typeof message.timestamp !== 'number' || message.timestamp < since - CATCH_UP_MARGIN_MS) continue;
    const ownQuestion = isQuestionRecord(message) && contentText(message.content) === question;
    if (!ownQuestion) onSessionMessage({ sessionKey: SESSION_KEY, message });
  }
}
onCatchUp(catchUp);

// Each time the link comes up (at start and after every reconnect) the history is read again: what happened
// while it was down is then shown too.
onLinkStateChange((state, wasLive) => {
  if (state.state === 'live' && !wasLive) showGatewayHistory();
});
onTurnsDone(showHeldElsewhere);

/* Starts listening to the gateway's events; called once the host's link is set up. */
export function listenToGatewaySession() {
  if (hostLink()) window.addEventListener('mireo:host', onLinkHostEvent);
}
