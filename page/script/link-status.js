// The host keeps a link of its own to the gateway (its client protocol, beside the HTTP endpoint). The page tells
// it where the gateway is and whether it is wanted, and hears how it is doing; while it is not live, everything
// goes over HTTP as before. This module holds the link's state and shows it in Settings; the status dot shows it
// too (status-dot.js).

import { checkGatewayAddress } from './address.js';
import { hostLink } from './host.js';
import { config, MEMORY_MIREO, onConfigChange } from './settings.js';
import { ui } from './ui.js';

const LINK_COPY_FEEDBACK_MS = 1500;
const LINK_STATES = ['off', 'connecting', 'live', 'pairing', 'refused', 'unavailable'];
const LINK_TEXT = Object.freeze({
  off: 'Live link: off. Messages go over HTTP.',
  offHistoryMode: 'Live link: off while Mireo sends the recent history.',
  connecting: 'Live link: connecting…',
  // Connecting again after a try that failed: the reason for that try, so a gateway that never answers is not
  // shown as forever connecting without a word.
  retryingPrefix: 'Live link: connecting… The last try failed: ',
  live: 'Live link: connected. The conversation the gateway keeps shows in the chat.',
  // Live with the access Mireo had, while the gateway's owner has not approved the rest (answering the agent).
  liveUpgrade: 'Live link: connected. To answer the agent\'s approvals and questions here too, approve Mireo\'s new access: run this on the gateway\'s computer:',
  pairing: 'Live link: waiting for approval. Run this on the gateway\'s computer:',
  refusedPrefix: 'Live link: refused: ',
  unavailablePrefix: 'Live link: not available: ',
  httpSuffix: ' Messages go over HTTP.',
});
// The link's state in a few words, for the status dot's tooltip.
export const LINK_TOOLTIP = Object.freeze({
  off: 'Live link off',
  connecting: 'Live link connecting',
  live: 'Live link connected',
  pairing: 'Live link waiting for approval',
  refused: 'Live link refused',
  unavailable: 'Live link not available',
});

// What the host last said of the link: { state, reason?, requestId?, command? }.
export let linkState = { state: 'off' };
// Set once start-up has read the token: nothing is asked of the host before.
let linkStarted = false;
// What the host was last asked for, so that a save that changes nothing leaves the link alone.
let linkConfigured = '';
// Told of every state the host reports: listener(state, wasLive).
const stateListeners = [];

/* Tells the host where the gateway is and whether the link is wanted; only changes are sent. */
export function configureLink() {
  const link = hostLink();
  if (!link || !linkStarted) return;
  const checked = checkGatewayAddress(config.openclaw);
  // Never without the token the user gave: the gateway would count each try as a failed login.
  const enabled = config.conversationMemory !== MEMORY_MIREO && !checked.error && config.token !== '';
  const wanted = { url: enabled ? checked.address : '', token: enabled ? config.token : '', enabled };
  const key = JSON.stringify(wanted);
  if (key === linkConfigured) return;
  linkConfigured = key;
  link.configure(wanted).catch((e) => console.error('[Mireo] Live link could not be configured:', e));
}

/* The link's state as one line (Settings shows it, the status dot's tooltip starts with it). */
export function linkStatusLine() {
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
  if (s.state === 'live' && s.command) return LINK_TEXT.liveUpgrade;
  return LINK_TEXT[s.state] || LINK_TEXT.off;
}

function showLinkState() {
  // The command that approves this device: waiting to pair, or live and waiting for the rest of its access.
  const pairing = (linkState.state === 'pairing' || linkState.state === 'live') && typeof linkState.command === 'string' &&
    linkState.command !== '';
  ui.cfgLink.classList.toggle('hidden', !hostLink());
  ui.cfgLink.dataset.state = linkState.state;
  ui.cfgLinkText.textContent = linkStatusLine();
  ui.cfgLinkCommand.textContent = pairing ? linkState.command : '';
  ui.cfgLinkPairing.classList.toggle('hidden', !pairing);
}

function onLinkState(detail) {
  if (!LINK_STATES.includes(detail.state)) return;
  const wasLive = linkState.state === 'live';
  linkState = {
    state: detail.state,
    reason: typeof detail.reason === 'string' ? detail.reason : '',
    requestId: typeof detail.requestId === 'string' ? detail.requestId : '',
    command: typeof detail.command === 'string' ? detail.command : '',
  };
  showLinkState();
  for (const listener of stateListeners) listener(linkState, wasLive);
}

/* `listener(state, wasLive)` hears of every state the host reports, after it is shown. */
export function onLinkStateChange(listener) {
  stateListeners.push(listener);
}

/* Whether the link is live. */
export function linkLive() {
  return linkState.state === 'live';
}

function onLinkHostEvent(e) {
  const d = e.detail || {};
  if (d.type === 'link') onLinkState(d);
}

export async function initLiveLink() {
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

// The live link follows the gateway's address, its token and the memory mode.
onConfigChange(configureLink);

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
