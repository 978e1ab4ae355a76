// The status dot in the top bar: its colour, its tooltip and what screen readers hear of it, all drawn from one
// state: what the avatar does now (thinking, speaking, an error for a while), how far its widget got, and the
// live link's state. The dot is green while anything connects Mireo to its avatar or its agent, so it is never
// grey while its tooltip says that the live link is connected.

import { LINK_TOOLTIP, linkState, onLinkStateChange } from './link-status.js';
import { hostLink } from './host.js';
import { endSentence, joinSentences, N_, onLanguageChange, t } from './i18n.js';
import { ui } from './ui.js';

// How long the dot shows an error before it goes back to what it showed at rest.
const ERROR_DOT_MS = 3000;
const ACTIVITIES = ['thinking', 'speaking', 'error'];
const STATE_TEXT = Object.freeze({
  '': N_('Not connected'),
  connected: N_('Connected'),
  thinking: N_('Thinking'),
  speaking: N_('Speaking'),
  error: N_('Something went wrong'),
});
const AVATAR_TEXT = Object.freeze({
  loading: N_('Avatar loading'),
  ready: N_('Avatar ready'),
  unreachable: N_('Avatar could not be loaded'),
});

// What the avatar does now: 'thinking', 'speaking', 'error', or '' at rest.
let activity = '';
// How far the avatar's widget got: 'loading', 'ready' or 'unreachable'.
let avatarState = 'loading';
// Each error shown gets a number, so that only the last one's end puts the dot back.
let errorShown = 0;

/*
 * The dot as it shows for one state: its class (one of '', 'connected', 'thinking', 'speaking', 'error'), its
 * tooltip and its screen reader label. `link` is the live link's state, or null where the host has no link.
 */
export function statusDotView({ activity: doing, avatar, link }) {
  const atRest = avatar === 'ready' || link === 'live' ? 'connected' : '';
  const state = ACTIVITIES.includes(doing) ? doing : atRest;
  const parts = [STATE_TEXT[state], AVATAR_TEXT[avatar] || AVATAR_TEXT.loading].map((text) => t(text));
  if (link !== null) parts.push(t(LINK_TOOLTIP[link] || LINK_TOOLTIP.off));
  return { state, tooltip: parts.join(' · '), label: t('Status: {state}', { state: joinSentences(...parts.slice(0, -1).map(endSentence), parts.at(-1)) }) };
}

function drawStatusDot() {
  const view = statusDotView({ activity, avatar: avatarState, link: hostLink() ? linkState.state : null });
  ui.statusDot.className = view.state;
  ui.statusDot.title = view.tooltip;
  ui.statusDot.setAttribute('aria-label', view.label);
}

/*
 * What the avatar does now: 'thinking', 'speaking' or 'error'; '' or 'connected' for nothing (the dot then shows
 * whether anything is connected). The last caller wins.
 */
export function setStatusDot(state) {
  activity = ACTIVITIES.includes(state) ? state : '';
  errorShown++;
  drawStatusDot();
}

/* Shows an error on the status dot for a while. */
export function flashErrorDot() {
  setStatusDot('error');
  const shown = errorShown;
  setTimeout(() => {
    if (shown === errorShown) setStatusDot('');
  }, ERROR_DOT_MS);
}

/* How far the avatar's widget got: 'loading', 'ready' or 'unreachable'. */
export function showAvatarState(state) {
  avatarState = state;
  drawStatusDot();
}

onLinkStateChange(drawStatusDot);
onLanguageChange(drawStatusDot);
drawStatusDot();
