// Shared with the other sections: keepInTranscript(role, text, note), showKeptConversation(),
// clearConversation(), and the Settings control that asks for it.

// The host keeps what the list showed in a file of its own, so that a restart shows the conversation again even
// when the live link cannot bring the gateway's (history mode, pairing, a gateway that is down). With the link,
// the gateway's history is the truth: it replaces what the file showed as soon as the link is up.

const TRANSCRIPT_SHOWN = 50;
const CLEAR_ASK_TEXT = 'Clear the whole conversation? Mireo forgets it, and the gateway starts a new session.';
const CLEARED_TEXT = 'The conversation was cleared.';
const CLEAR_RESET_FAILED_PREFIX = 'The conversation was cleared here, but the gateway kept its own: ';

// Set once the file could not be kept: the user has been told, and nothing more is sent.
let transcriptProblem = '';
// The oldest entry of the file shown so far (its number), for bringing back older ones; null before any.
let oldestKeptShown = null;

function hostTranscript() {
  return window.__HOST__ && window.__HOST__.transcript ? window.__HOST__.transcript : null;
}

function reportTranscriptProblem(e) {
  if (transcriptProblem) return;
  transcriptProblem = errorText(e);
  addMessage('⚠ ' + transcriptProblem, 'system');
}

/* Appends one shown entry to the file; a failure is said once, then keeping stops. */
function keepInTranscript(role, text, note = '') {
  const store = hostTranscript();
  if (!store || transcriptProblem || typeof text !== 'string' || text === '') return;
  const entry = { role, text, at: Date.now() };
  if (note) entry.note = note;
  store.append(entry).catch(reportTranscriptProblem);
}

function keptEntry(e) {
  return { role: e.role, text: e.text, note: typeof e.note === 'string' ? e.note : '', seq: e.seq,
    at: typeof e.at === 'number' ? e.at : null };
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
async function showKeptConversation() {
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
    addMessage('⚠ ' + 'Your saved conversation was damaged; it was put aside as ' + opened.movedAside + ' and a new one started.', 'system');
  }
  // Entries of this run (a line said while start-up went on) are already on the page.
  const entries = read.map(keptEntry).filter((e) => !(e.at >= pageStartedAt));
  if (config.conversationMemory === MEMORY_MIREO && conversationHistory.length === 0) {
    conversationHistory = entries.filter((e) => e.role === 'user' || e.role === 'assistant')
      .map((e) => ({ role: e.role, content: e.text }));
  }
  // The gateway's history, once the link brought it, is the truth.
  if (linkState.state === 'live' && ui.messages.querySelector(':scope > .earlier')) return;
  if (entries.length > 0) oldestKeptShown = entries[0].seq;
  showEarlierMessages(entries);
}

// Older entries of the file, when the list is scrolled to its top and nothing else is left to bring back.
olderEntriesSource = async (limit) => {
  const store = hostTranscript();
  if (!store || oldestKeptShown === null || oldestKeptShown === 0 || linkState.state === 'live') return [];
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
};

/* Forgets the conversation: the list, the request history, the file, and the gateway's session when linked. */
async function clearConversation() {
  stopTurn();
  messageQueue = [];
  clearMessages();
  conversationHistory = [];
  oldestKeptShown = null;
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
  if (link && linkState.state === 'live') {
    try {
      await link.request({ method: 'sessions.reset', params: { key: LINK_SESSION_KEY, reason: 'reset' } });
    } catch (e) {
      problems.push(CLEAR_RESET_FAILED_PREFIX + errorText(e));
    }
  }
  return problems;
}

ui.cfgClearConversation.addEventListener('click', () => {
  ui.cfgClearAsk.textContent = CLEAR_ASK_TEXT;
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
  ui.cfgClearResult.textContent = problems.length ? '⚠ ' + problems.join(' ') : CLEARED_TEXT;
  ui.cfgClearResult.classList.toggle('error', problems.length > 0);
  ui.cfgClearConversation.focus();
});
