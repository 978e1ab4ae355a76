// Shared with the other sections: linkState (read it), initLiveLink(), configureLink(), linkStatusLine().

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
  if (s.state === 'off') return config.conversationMemory === MEMORY_MIREO ? LINK_TEXT.offHistoryMode : LINK_TEXT.off;
  if (s.state === 'refused') return LINK_TEXT.refusedPrefix + (s.reason || 'no reason given') + LINK_TEXT.httpSuffix;
  if (s.state === 'unavailable') return LINK_TEXT.unavailablePrefix + (s.reason || 'no reason given') + LINK_TEXT.httpSuffix;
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

function onLinkHostEvent(e) {
  const d = e.detail || {};
  if (d.type === 'link') onLinkState(d);
}

async function initLiveLink() {
  const link = hostLink();
  if (!link) return;
  window.addEventListener('mireo:host', onLinkHostEvent);
  linkStarted = true;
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
