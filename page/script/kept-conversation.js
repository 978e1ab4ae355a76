// The kept conversation shown again: the newest entries of the host's file above this run's bubbles at start
// (with the link, the gateway's history is the truth and replaces them as soon as it comes), older ones as the
// list is scrolled up, and Clear conversation in Settings, which forgets it everywhere.

import { forgetConversation, restoreHistory } from './conversation.js';
import { errorText } from './errors.js';
import { SESSION_KEY } from './gateway-http.js';
import { hostLink, hostTranscript, pageStartedAt } from './host.js';
import { drawText, joinSentences, N_, t } from './i18n.js';
import { linkLive } from './link-status.js';
import { addMessage, clearMessages, earlierShown, entryType, setOlderEntriesSource, showEarlierMessages } from './message-list.js';
import { config, MEMORY_MIREO } from './settings.js';
import { keptEntry, reportTranscriptProblem } from './transcript-file.js';
import { STOPPED_NOTE } from './turn-outcomes.js';
import { ui, whileBusy } from './ui.js';

const TRANSCRIPT_SHOWN = 50;
const CLEAR_ASK_TEXT = N_('Clear the whole conversation? Mireo forgets it, and the gateway starts a new session.');
const CLEARED_TEXT = N_('The conversation was cleared.');
const REPLY_CUT_TEXT = N_('A reply was cut off when Mireo\'s page stopped.');
const REPLY_CUT_HINT = N_('With the live link, the gateway\'s record of it shows here in full.');

// How far apart the file's clock and the gateway's may stamp one message and it is still taken for the same.
const SAME_MESSAGE_MS = 60000;

// The oldest entry of the file shown so far (its number), for bringing back older ones; null before any.
export let oldestKeptShown = null;
// The stopped exchanges among the entries of the file shown at start (each its question, when the file has it, and
// the reply marked as stopped), oldest first. The gateway took their questions back, so its history lacks them.
let keptStopped = [];

/* The entries of the stopped exchanges in `entries` (oldest first): each reply marked as stopped, with the question
   right before it. */
function stoppedExchanges(entries) {
  const stopped = new Set();
  entries.forEach((e, i) => {
    if (e.role !== 'assistant' || e.note !== STOPPED_NOTE) return;
    stopped.add(e);
    if (i > 0 && entries[i - 1].role === 'user') stopped.add(entries[i - 1]);
  });
  return entries.filter((e) => stopped.has(e));
}

/*
 * The gateway's history (entries with a `timestamp`, oldest first) with the kept stopped exchanges put back in
 * their places by time; those older than what the gateway shows stay out, and one the gateway still has (its
 * question could not be taken back) is not shown twice.
 */
export function withKeptStopped(entries) {
  const stamped = entries.filter((e) => typeof e.timestamp === 'number');
  const since = stamped.length ? stamped[0].timestamp : -Infinity;
  const already = (k) => entries.some((e) => e.role === k.role && e.text === k.text &&
    typeof e.timestamp === 'number' && Math.abs(e.timestamp - k.at) < SAME_MESSAGE_MS);
  const back = keptStopped.filter((k) => typeof k.at === 'number' && k.at >= since && !already(k))
    .map((k) => ({ role: k.role, text: k.text, note: k.note, timestamp: k.at }));
  if (back.length === 0) return entries;
  const merged = [...entries];
  for (const k of back) {
    const at = merged.findIndex((e) => typeof e.timestamp === 'number' && e.timestamp > k.timestamp);
    merged.splice(at === -1 ? merged.length : at, 0, k);
  }
  return merged;
}

/*
 * What the host handed over with the page: the file as transcript.open and transcript.read would have answered at
 * start ({ opened, entries }), so that the first frame can show it. Read once, then taken off the page (a reload
 * is served afresh). Null when it is not there.
 */
function keptAtStart() {
  const raw = document.body.dataset.keptConversation;
  delete document.body.dataset.keptConversation;
  if (!raw) return null;
  try {
    const kept = JSON.parse(raw);
    if (kept && typeof kept.opened === 'object' && kept.opened !== null && Array.isArray(kept.entries)) return kept;
  } catch {
    // Not JSON: a page served without it.
  }
  return null;
}

/* The newest entries of the file, above this run's bubbles; in history mode they are the request's history too. */
export async function showKeptConversation() {
  const store = hostTranscript();
  if (!store) return;
  let opened;
  let read;
  const kept = keptAtStart();
  if (kept) {
    opened = kept.opened;
    read = kept.entries;
  } else {
    // Both asked at once (the host answers them in order): the read does not wait a round trip for the open.
    const opening = store.open();
    const reading = store.read({ limit: TRANSCRIPT_SHOWN });
    reading.catch(() => {});  // a failed open has said it already
    try {
      opened = await opening;
    } catch (e) {
      reportTranscriptProblem(e);
      return;
    }
    try {
      read = await reading;
    } catch (e) {
      reportTranscriptProblem(e);
      return;
    }
  }
  if (opened && opened.movedAside) {
    addMessage('⚠ ' + t('Your saved conversation was damaged; it was put aside as {file} and a new one started.',
      { file: opened.movedAside }), 'system');
  }
  if (opened && opened.setAside) {
    addMessage('⚠ ' + t('Your saved conversation could not be shown; it was put aside as {file} and a new one started.',
      { file: opened.setAside }), 'system');
  }
  if (opened && opened.replyCut) {
    addMessage('⚠ ' + t(REPLY_CUT_TEXT), 'system', config.conversationMemory === MEMORY_MIREO ? '' : t(REPLY_CUT_HINT));
  }
  try {
    showKeptEntries(read);
  } finally {
    // Told in a task of its own, once the list has been laid out with the entries: a page that never gets here
    // (its process ended while showing them) has the host set the file aside at the second such end.
    setTimeout(() => {
      void ui.messages.scrollHeight;
      store.shown().catch(() => {});
    }, 0);
  }
}

/* The kept entries in the list (and, in history mode, in the request's history). */
function showKeptEntries(read) {
  // Entries of this run (a line said while start-up went on) are already on the page.
  const entries = read.map(keptEntry).filter((e) => !(e.at >= pageStartedAt));
  keptStopped = stoppedExchanges(entries);
  if (config.conversationMemory === MEMORY_MIREO) {
    // A stopped exchange is shown, but never asked again.
    restoreHistory(entries.filter((e) => (e.role === 'user' || e.role === 'assistant') && !keptStopped.includes(e)));
  }
  // The gateway's history, once the link brought it, is the truth.
  if (linkLive() && earlierShown()) return;
  if (entries.length > 0) oldestKeptShown = entries[0].seq;
  showEarlierMessages(entries);
}

// Older entries of the file, when the list is scrolled to its top and nothing else is left to bring back.
setOlderEntriesSource(async (limit) => {
  const store = hostTranscript();
  if (!store || oldestKeptShown === null || oldestKeptShown === 0 || linkLive()) return [];
  try {
    const entries = (await store.read({ limit, before: oldestKeptShown })).map(keptEntry);
    if (entries.length > 0) oldestKeptShown = entries[0].seq;
    return entries.map((e) => {
      const type = entryType(e.role);
      return { type, text: e.text, hint: type === 'system' ? e.note : '', note: type === 'agent' ? e.note : '', earlier: true };
    });
  } catch (e) {
    console.error('[Mireo] Could not read older messages:', e);
    return [];
  }
});

/* Forgets the conversation: the list, the request history, the file, and the gateway's session when linked. */
async function clearConversation() {
  forgetConversation();
  clearMessages();
  oldestKeptShown = null;
  keptStopped = [];
  const problems = [];
  const store = hostTranscript();
  if (store) {
    try {
      await store.clear();
    } catch (e) {
      problems.push(errorText(e));
    }
  }
  const link = hostLink();
  if (link && linkLive()) {
    try {
      await link.request({ method: 'sessions.reset', params: { key: SESSION_KEY, reason: 'reset' } });
    } catch (e) {
      problems.push(t('The conversation was cleared here, but the gateway kept its own: {reason}', { reason: errorText(e) }));
    }
  }
  return problems;
}

ui.cfgClearConversation.addEventListener('click', () => {
  drawText(ui.cfgClearAsk, () => t(CLEAR_ASK_TEXT));
  ui.cfgClearConfirm.classList.remove('hidden');
  ui.cfgClearYes.focus();
});
ui.cfgClearNo.addEventListener('click', () => {
  ui.cfgClearConfirm.classList.add('hidden');
  ui.cfgClearConversation.focus();
});
ui.cfgClearYes.addEventListener('click', async () => {
  const problems = await whileBusy(ui.cfgClearYes, clearConversation);
  ui.cfgClearConfirm.classList.add('hidden');
  drawText(ui.cfgClearResult, problems.length ? '⚠ ' + joinSentences(...problems) : () => t(CLEARED_TEXT));
  ui.cfgClearResult.classList.toggle('error', problems.length > 0);
  ui.cfgClearConversation.focus();
});
