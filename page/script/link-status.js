// The host keeps a link of its own to the gateway (its client protocol, beside the HTTP endpoint). The page tells
// it where the gateway is and whether it is wanted, and hears how it is doing; while it is not live, everything
// goes over HTTP as before. This module holds the link's state and shows it in Settings; the status dot shows it
// too (status-dot.js).

import { checkGatewayAddress } from './address.js';
import { hostLink } from './host.js';
import { drawText, endSentence, N_, onLanguageChange, t } from './i18n.js';
import { config, MEMORY_MIREO, onConfigChange } from './settings.js';
import { ui } from './ui.js';

const LINK_COPY_FEEDBACK_MS = 1500;
const LINK_STATES = ['off', 'connecting', 'live', 'pairing', 'refused', 'unavailable'];
const LINK_TEXT = Object.freeze({
  off: N_('Live link: off. Messages go over HTTP.'),
  offHistoryMode: N_('Live link: off while Mireo sends the recent history.'),
  connecting: N_('Live link: connecting…'),
  live: N_('Live link: connected. The conversation the gateway keeps shows in the chat.'),
  // Live with the access Mireo had, while the gateway's owner has not approved the rest (answering the agent).
  liveUpgrade: N_('Live link: connected. To answer the agent\'s approvals and questions here too, approve Mireo\'s new access: run this on the gateway\'s computer:'),
  pairing: N_('Live link: waiting for approval. Run this on the gateway\'s computer:'),
});
// The link's state in a few words, for the status dot's tooltip.
export const LINK_TOOLTIP = Object.freeze({
  off: N_('Live link off'),
  connecting: N_('Live link connecting'),
  live: N_('Live link connected'),
  pairing: N_('Live link waiting for approval'),
  refused: N_('Live link refused'),
  unavailable: N_('Live link not available'),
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
  const reason = (typeof s.reason === 'string' && s.reason.trim()) || t('no reason given');
  const values = { reason: endSentence(reason) };
  if (s.state === 'off') return t(config.conversationMemory === MEMORY_MIREO ? LINK_TEXT.offHistoryMode : LINK_TEXT.off);
  if (s.state === 'refused') return t('Live link: refused: {reason} Messages go over HTTP.', values);
  if (s.state === 'unavailable') return t('Live link: not available: {reason} Messages go over HTTP.', values);
  // Connecting again after a try that failed: the reason for that try, so a gateway that never answers is not
  // shown as forever connecting without a word.
  if (s.state === 'connecting' && s.reason) {
    return t('Live link: connecting… The last try failed: {reason} Messages go over HTTP.', values);
  }
  if (s.state === 'live' && s.command) return t(LINK_TEXT.liveUpgrade);
  return t(LINK_TEXT[s.state] || LINK_TEXT.off);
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
onLanguageChange(showLinkState);
drawText(ui.cfgLinkCopy, () => t('Copy'));

ui.cfgLinkCopy.addEventListener('click', () => {
  const command = linkState.command;
  if (!command) return;
  // The clipboard is missing outside a secure context; then the command stays there to select by hand.
  Promise.resolve()
    .then(() => navigator.clipboard.writeText(command))
    .then(() => {
      drawText(ui.cfgLinkCopy, () => t('Copied'));
      setTimeout(() => drawText(ui.cfgLinkCopy, () => t('Copy')), LINK_COPY_FEEDBACK_MS);
    }, () => {});
});
