// Shared with the other sections: linkState (read it), initLiveLink(), configureLink(), linkStatusLine(),
// linkTurnPossible(), runOverLink(text, signal, reader, onActivity, attachments), LinkNotAccepted, turnEnded().

// The host keeps a link of its own to the gateway (its client protocol, beside the HTTP endpoint). The page
// tells it where the gateway is and whether it is wanted, hears how it is doing, and asks it for the
// conversation the gateway keeps. While it is not live, everything goes over HTTP as before.

const LINK_SESSION_KEY = 'agent:main:main';
const LINK_HISTORY_SHOWN = 50;
// Asked for more rows than are shown: tool rows and rows without text are not shown.
const LINK_HISTORY_ASKED = 200;
const LINK_COPY_FEEDBACK_MS = 1500;
const LINK_TEXT = Object.freeze({
  off: 'Live link: off. Messages go over HTTP.',
  offHistoryMode: 'Live link: off while Mireo sends the recent history.',
  connecting: 'Live link: connecting…',
  // Connecting again after a try that failed: the reason for that try, so a gateway that never answers is not
  // shown as forever connecting without a word.
  retryingPrefix: 'Live link: connecting… The last try failed: ',
  live: 'Live link: connected. The conversation the gateway keeps shows in the chat.',
  pairing: 'Live link: waiting for approval. Run this on the gateway\'s computer:',
  refusedPrefix: 'Live link: refused: ',
  unavailablePrefix: 'Live link: not available: ',
  httpSuffix: ' Messages go over HTTP.',
});
const LINK_TOOLTIP = Object.freeze({
  off: 'Live link off',
  connecting: 'Live link connecting',
  live: 'Live link connected',
  pairing: 'Live link waiting for approval',
  refused: 'Live link refused',
  unavailable: 'Live link not available',
});

// What the host last said of the link: { state, reason?, requestId?, command? }.
let linkState = { state: 'off' };
// Set once start-up has read the token: nothing is asked of the host before.
let linkStarted = false;
// What the host was last asked for, so that a save that changes nothing leaves the link alone.
let linkConfigured = '';
// Entries the gateway stamped from this moment on belong to this run, not to the conversation before it.
const pageStartedAt = Date.now();
// Each history read gets a number; an answer that a newer read overtook is dropped.
let historyRead = 0;

function hostLink() {
  return window.__HOST__ && window.__HOST__.link ? window.__HOST__.link : null;
}

/* Tells the host where the gateway is and whether the link is wanted; only changes are sent. */
function configureLink() {
  const link = hostLink();
  if (!link || !linkStarted) return;
  const checked = checkGatewayAddress(config.openclaw);
  const enabled = config.conversationMemory !== MEMORY_MIREO && !checked.error;
  const wanted = { url: enabled ? checked.address : '', token: enabled ? config.token : '', enabled };
  const key = JSON.stringify(wanted);
  if (key === linkConfigured) return;
  linkConfigured = key;
  link.configure(wanted).catch((e) => console.error('[Mireo] Live link could not be configured:', e));
}

/* The link's state as one line (Settings shows it, the status dot's tooltip starts with it). */
function linkStatusLine() {
  const s = linkState;
  // The host's reasons are the gateway's or the network's words, which seldom end a sentence.
  const because = (prefix) => {
    const reason = (typeof s.reason === 'string' && s.reason.trim()) || 'no reason given';
    return prefix + reason + (/[.!?…]$/.test(reason) ? '' : '.') + LINK_TEXT.httpSuffix;
  };
  if (s.state === 'off') return config.conversationMemory === MEMORY_MIREO ? LINK_TEXT.offHistoryMode : LINK_TEXT.off;
  if (s.state === 'refused') return because(LINK_TEXT.refusedPrefix);
  if (s.state === 'unavailable') return because(LINK_TEXT.unavailablePrefix);
  if (s.state === 'connecting' && s.reason) return because(LINK_TEXT.retryingPrefix);
  return LINK_TEXT[s.state] || LINK_TEXT.off;
}

function showLinkState() {
  const pairing = linkState.state === 'pairing' && typeof linkState.command === 'string' && linkState.command !== '';
  ui.cfgLink.classList.toggle('hidden', !hostLink());
  ui.cfgLink.dataset.state = linkState.state;
  ui.cfgLinkText.textContent = linkStatusLine();
  ui.cfgLinkCommand.textContent = pairing ? linkState.command : '';
  ui.cfgLinkPairing.classList.toggle('hidden', !pairing);
  ui.statusDot.title = LINK_TOOLTIP[linkState.state] || LINK_TOOLTIP.off;
  describeStatusDot();
}

function onLinkState(detail) {
  const states = ['off', 'connecting', 'live', 'pairing', 'refused', 'unavailable'];
  if (!states.includes(detail.state)) return;
  const wasLive = linkState.state === 'live';
  linkState = {
    state: detail.state,
    reason: typeof detail.reason === 'string' ? detail.reason : '',
    requestId: typeof detail.requestId === 'string' ? detail.requestId : '',
    command: typeof detail.command === 'string' ? detail.command : '',
  };
  showLinkState();
  // Each time the link comes up (at start and after every reconnect) the history is read again: what
  // happened while it was down is then shown too.
  if (linkState.state === 'live' && !wasLive) showGatewayHistory();
}

/* The visible text of one history row: user and assistant rows with text, nothing else. */
function historyEntry(message) {
  if (!message || (message.role !== 'user' && message.role !== 'assistant')) return null;
  let text = '';
  if (typeof message.content === 'string') {
    text = message.content;
  } else if (Array.isArray(message.content)) {
    text = message.content
      .filter((part) => part && part.type === 'text' && typeof part.text === 'string')
      .map((part) => part.text)
      .join('\n');
  }
  if (text.trim() === '') return null;
  return { role: message.role, text, timestamp: typeof message.timestamp === 'number' ? message.timestamp : null };
}

/* Reads the session's recent history from the gateway and shows what came before this run. */
async function showGatewayHistory() {
  const link = hostLink();
  if (!link) return;
  const read = ++historyRead;
  let answer;
  try {
    answer = await link.request({ method: 'chat.history', params: { sessionKey: LINK_SESSION_KEY, limit: LINK_HISTORY_ASKED } });
  } catch (e) {
    console.error('[Mireo] Could not read the conversation from the gateway:', e);
    return;
  }
  if (read !== historyRead) return;
  const messages = answer && Array.isArray(answer.messages) ? answer.messages : [];
  const entries = messages.map(historyEntry)
    .filter((entry) => entry && !(entry.timestamp !== null && entry.timestamp >= pageStartedAt))
    .slice(-LINK_HISTORY_SHOWN);
  showEarlierMessages(entries);
}

/* A turn can go over the link: it is live, and the gateway keeps the conversation. */
function linkTurnPossible() {
  return !!hostLink() && linkState.state === 'live' && config.conversationMemory !== MEMORY_MIREO;
}

/* The gateway did not take the turn (the link went down, or it refused chat.send): nothing of it was sent. */
class LinkNotAccepted extends Error {}

const LINK_DROPPED_TEXT = 'The live link to the gateway was lost during the reply';
const LINK_ABORTED_TEXT = 'The gateway stopped the reply';
const LINK_RUN_ERROR_TEXT = 'The gateway reported an error';
const ACTIVITY_MAX_LENGTH = 80;

// The run this page reads now: { runId, onEvent(event, payload), onLinkState() }, else null.
let linkRun = null;
// Runs this page started. Transcript entries of these runs are its own; every other entry came from elsewhere.
const ownRuns = new Set();
// Entries from elsewhere that arrived while a turn of this page ran; they show after it.
let heldElsewhere = [];
// The gateway's record of a turn's question, by the turn's key: told by its transcript entry, which comes a moment
// after chat.send. Only while a stop waits for it.
const questionEntryWaits = new Map();
const QUESTION_ENTRY_WAIT_MS = 5000;
// The gateway refuses a rewind while a run of the session is still ending; it is asked again for this long.
const REWIND_RETRY_MS = 10000;
const REWIND_RETRY_STEP_MS = 250;
const STOP_SETTLING_TEXT = 'Finishing the stop…';
// Settles once the last stop has taken the session back (or given up); the next turn is sent after it, so the
// rewind can neither be refused for that turn's run nor take that turn away with the stopped question.
let stopSettling = null;

function idempotencyKey() {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
  return 'mireo-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2);
}

/* The gateway's run phase ("preparing_workspace") as a short line ("Preparing workspace…"). */
function phaseLine(phase) {
  const words = String(phase).replace(/[_-]+/g, ' ').trim();
  if (!words) return '';
  return (words.charAt(0).toUpperCase() + words.slice(1)).slice(0, ACTIVITY_MAX_LENGTH) + '…';
}

/* The text of a message's content: a string, or the text parts of a list. */
function contentText(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.filter((part) => part && part.type === 'text' && typeof part.text === 'string')
    .map((part) => part.text).join('\n');
}

/*
 * Sends one turn with chat.send (with `attachments`, chat.send's own attachment objects, when given) and reads its
 * run: text into `reader` as it arrives, what the agent does into onActivity(line). Resolves with the whole reply when the run ends. Rejects with LinkNotAccepted when the
 * gateway did not take the turn; after that with the reason the run ended early (stopped by `signal`, the idle
 * limit, the link lost, the gateway's error).
 */
async function runOverLink(text, signal, reader, onActivity, attachments) {
  const link = hostLink();
  const key = idempotencyKey();
  // The run is named after the key; events can come before chat.send's answer, so it is known from the start.
  const run = { key, runId: key, questionEntry: '', events: [], onEvent: null, onLinkState: null };
  if (stopSettling) {
    onActivity(STOP_SETTLING_TEXT);
    await untilStopped(stopSettling, signal);
    onActivity('');
  }
  ownRuns.add(key);
  linkRun = run;
  try {
    let accepted;
    try {
      const params = { sessionKey: LINK_SESSION_KEY, message: text, idempotencyKey: key };
      if (attachments && attachments.length > 0) params.attachments = attachments;
      accepted = await link.request({ method: 'chat.send', params });
    } catch (e) {
      ownRuns.delete(key);
      throw new LinkNotAccepted(errorText(e));
    }
    if (accepted && typeof accepted.runId === 'string' && accepted.runId) {
      run.runId = accepted.runId;
      ownRuns.add(accepted.runId);
    }
    return await new Promise((resolve, reject) => {
      let idleTimer = 0;
      let ended = false;
      const end = (fn, value) => {
        if (ended) return;
        ended = true;
        clearTimeout(idleTimer);
        signal.removeEventListener('abort', onAbort);
        fn(value);
      };
      const abortRun = () => link.request({ method: 'chat.abort', params: { sessionKey: LINK_SESSION_KEY, runId: run.runId } })
        .catch((e) => console.error('[Mireo] The gateway was not told to stop the run:', e));
      const restartIdle = () => {
        clearTimeout(idleTimer);
        idleTimer = setTimeout(() => {
          abortRun();
          end(reject, new TurnFailure(STREAM_IDLE_TEXT));
        }, STREAM_IDLE_MS);
      };
      const onAbort = () => {
        forgetStoppedQuestion(link, run, abortRun);
        end(reject, new Error(STOPPED_NOTE));
      };
      run.onLinkState = () => {
        if (linkState.state !== 'live') end(reject, new TurnFailure(LINK_DROPPED_TEXT));
      };
      run.onEvent = (event, payload) => {
        if (ended) return;
        restartIdle();
        try {
          if (event === 'agent') {
            const data = payload.data || {};
            if (payload.stream === 'tool' && data.phase === 'start' && typeof data.name === 'string' && data.name) {
              onActivity(('Using ' + data.name).slice(0, ACTIVITY_MAX_LENGTH) + '…');
            }
            return;
          }
          if (payload.state === 'status') {
            if (typeof payload.phase === 'string' && reader.text() === '') onActivity(phaseLine(payload.phase));
          } else if (payload.state === 'delta') {
            onActivity('');
            if (payload.replace === true) reader.replaceText(String(payload.deltaText ?? ''));
            else reader.pushText(typeof payload.deltaText === 'string' ? payload.deltaText : '');
          } else if (payload.state === 'final') {
            // The final message is the whole reply: anything the deltas missed is taken from it.
            const whole = contentText(payload.message && payload.message.content);
            if (whole && whole !== reader.text()) {
              if (whole.startsWith(reader.text())) reader.pushText(whole.slice(reader.text().length));
              else reader.replaceText(whole);
            }
            end(resolve, reader.finish());
          } else if (payload.state === 'aborted') {
            end(reject, new TurnFailure(LINK_ABORTED_TEXT));
          } else if (payload.state === 'error') {
            const message = typeof payload.errorMessage === 'string' && payload.errorMessage ? payload.errorMessage : LINK_RUN_ERROR_TEXT;
            end(reject, new TurnFailure(message));
          }
        } catch (err) {
          // The reply reached its length limit: the run is stopped on the gateway too.
          if (err instanceof ReplyTooLong) abortRun();
          end(reject, err);
        }
      };
      if (signal.aborted) {
        onAbort();
        return;
      }
      signal.addEventListener('abort', onAbort, { once: true });
      restartIdle();
      run.onLinkState();
      for (const [event, payload] of run.events.splice(0)) run.onEvent(event, payload);
    });
  } finally {
    if (linkRun === run) linkRun = null;
  }
}

/*
 * Stop: the run is aborted, then the session is taken back to before the question (sessions.rewind), so that no
 * later turn carries the stopped question to the model (the gateway keeps a question that got no answer and adds
 * it to the next prompt). Its record may come a moment after the stop; it is waited for a few seconds. The gateway
 * refuses a rewind until the aborted run has ended; it is asked again until it takes it.
 */
function forgetStoppedQuestion(link, run, abortRun) {
  const entry = run.questionEntry ? Promise.resolve(run.questionEntry) : new Promise((resolve) => {
    const timer = setTimeout(() => {
      questionEntryWaits.delete(run.key);
      resolve('');
    }, QUESTION_ENTRY_WAIT_MS);
    questionEntryWaits.set(run.key, (id) => {
      clearTimeout(timer);
      questionEntryWaits.delete(run.key);
      resolve(id);
    });
  });
  const settling = Promise.resolve(abortRun())
    .then(() => entry)
    .then((entryId) => {
      if (!entryId) throw new Error('its record never came');
      return rewindTo(link, entryId, Date.now() + REWIND_RETRY_MS);
    })
    .catch((e) => console.error('[Mireo] The gateway keeps the stopped question:', e))
    .finally(() => {
      if (stopSettling === settling) stopSettling = null;
    });
  stopSettling = settling;
}

/* A refusal that says to come back later: the session is busy, initializing, or changed under the call. */
function rewindRefusedForNow(err) {
  const text = errorText(err);
  return /\(UNAVAILABLE\)$/.test(text) || /\bretry\b/i.test(text);
}

async function rewindTo(link, entryId, deadline) {
  for (;;) {
    try {
      return await link.request({ method: 'sessions.rewind', params: { sessionKey: LINK_SESSION_KEY, entryId } });
    } catch (e) {
      if (!rewindRefusedForNow(e) || Date.now() + REWIND_RETRY_STEP_MS > deadline || linkState.state !== 'live') throw e;
      await new Promise((resolve) => setTimeout(resolve, REWIND_RETRY_STEP_MS));
    }
  }
}

/* An event of a run: to the run this page reads, or ignored (a run of another client, or one already over). */
function onRunEvent(event, payload) {
  const run = linkRun;
  if (!run || !payload || payload.runId !== run.runId) return;
  if (run.onEvent) run.onEvent(event, payload);
  else run.events.push([event, payload]);
}

/* Where a message came from, when the gateway says so ('' when it does not). */
function sourceLabel(message) {
  const meta = message.__openclaw || {};
  const channel = [meta.channel, message.channel].find((c) => typeof c === 'string' && c);
  if (channel) return 'via ' + channel;
  const client = meta.transport && Array.isArray(meta.transport.clients) && meta.transport.clients[0];
  if (client && typeof client.id === 'string' && client.id) return 'from ' + client.id;
  return '';
}

/* A transcript entry of the session: shown (and an assistant's spoken) unless it belongs to this page's turns. */
function onSessionMessage(payload) {
  if (!payload || payload.sessionKey !== LINK_SESSION_KEY || !payload.message) return;
  const message = payload.message;
  const meta = message.__openclaw || {};
  const runId = typeof meta.runId === 'string' ? meta.runId : '';
  const key = typeof message.idempotencyKey === 'string' ? message.idempotencyKey : (typeof meta.idempotencyKey === 'string' ? meta.idempotencyKey : '');
  if (runId && ownRuns.has(runId)) return;
  if (key && ownRuns.has(key.replace(/:user$/, ''))) {
    // The record of this page's own question: what a stop takes the session back to before.
    const turnKey = key.replace(/:user$/, '');
    if (key.endsWith(':user') && typeof meta.id === 'string' && meta.id) {
      if (linkRun && linkRun.key === turnKey) linkRun.questionEntry = meta.id;
      const waiting = questionEntryWaits.get(turnKey);
      if (waiting) waiting(meta.id);
    }
    return;
  }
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
  if (entry.role === 'assistant') keepInTranscript('assistant', entry.text);
  // Queued behind whatever is being said, one sentence at a time.
  if (entry.role === 'assistant' && config.readElsewhere !== false) {
    for (const piece of splitSentences(entry.text)) queueSpeak(piece);
  }
}

/* Called when a turn of this page ends: what came from elsewhere meanwhile shows now, in order. */
function turnEnded() {
  const held = heldElsewhere;
  heldElsewhere = [];
  for (const entry of held) showElsewhere(entry);
}

function onLinkHostEvent(e) {
  const d = e.detail || {};
  if (d.type === 'link') {
    onLinkState(d);
    if (linkRun && linkRun.onLinkState) linkRun.onLinkState();
  } else if (d.type === 'link-event' && d.payload && typeof d.payload === 'object') {
    if (d.event === 'chat' || d.event === 'agent') onRunEvent(d.event, d.payload);
    else if (d.event === 'session.message') onSessionMessage(d.payload);
  }
}

async function initLiveLink() {
  const link = hostLink();
  if (!link) return;
  window.addEventListener('mireo:host', onLinkHostEvent);
  linkStarted = true;
  // Shown at once with the state known so far: a line that appeared later would push the rest of Settings
  // down under the pointer.
  showLinkState();
  configureLink();
  try {
    const state = await link.status();
    // A state event that came in the meantime is newer than this answer.
    if (state && linkState.state === 'off') onLinkState(state);
  } catch (e) {
    console.error('[Mireo] Could not read the live link\'s state:', e);
  }
  showLinkState();
}

ui.cfgLinkCopy.addEventListener('click', () => {
  const command = linkState.command;
  if (!command) return;
  // The clipboard is missing outside a secure context; then the command stays there to select by hand.
  Promise.resolve()
    .then(() => navigator.clipboard.writeText(command))
    .then(() => {
      ui.cfgLinkCopy.textContent = 'Copied';
      setTimeout(() => { ui.cfgLinkCopy.textContent = 'Copy'; }, LINK_COPY_FEEDBACK_MS);
    }, () => {});
});
