// The avatar: the widget's frame and the messages posted to it, what the widget said of itself (told on to the
// status dot), and the name shown for it. The widget's own events are read in voice-mode.js.

import { announce } from './announce.js';
import { drawText, N_, t } from './i18n.js';
import { avatarApiBase, widgetBase } from './outside-addresses.js';
import { config } from './settings.js';
import { setStatusDot, showAvatarState } from './status-dot.js';
import { ui } from './ui.js';

export let avatarReady = false;
export let avatarTtsProvider = '';
export let widgetVoiceActive = false;
export let avatarThumbnail = '';
// The avatar is not there to speak: its load failed or timed out, none is set, or it went away mid-reply. The one
// state the voice, the captions and the layout read; it ends only when the widget says "ready" again.
export let avatarAway = false;
// Why, as its English source (N_): shown in the language in force wherever it shows.
export let avatarAwayReason = '';
// Told of every change of avatarAway, and of the end of each try to load the widget while it lasts.
const presenceListeners = [];

const AVATAR_LOAD_TIMEOUT_MS = 15000;
// After "ready": when the widget is asked for its state, and when it can take a volume (its renderer is up).
const WIDGET_STATE_DELAY_MS = 500;
const WIDGET_VOLUME_DELAY_MS = 2000;
export const AVATAR_UNREACHABLE_TEXT = N_('The avatar could not be loaded. Check your internet connection.');
export const AVATAR_GONE_TEXT = N_('The avatar stopped answering.');
export const NO_AVATAR_TEXT = N_('No avatar is set: choose one in Settings.');
// The name the top bar and the message box use while neither the settings nor the widget give one.
const UNNAMED = 'Mireo';

// Each load of the frame gets a number, so that a late answer about an earlier load changes nothing.
let avatarLoad = 0;
let frameReady = false;
// Documents the frame loaded since the widget's address was set: the widget's own is the first.
let frameDocuments = 0;
// The name the widget gave for its avatar, '' until it says one.
let widgetName = '';

export function widgetOrigin() {
  return new URL(widgetBase).origin;
}

/* The avatar frame's window, or null when the frame has none. */
export function frameWindow() {
  return ui.avatarFrame.contentWindow || null;
}

/* Posts one message to the widget, addressed to the widget's origin only; returns whether it was posted. */
export function postToWidget(msg) {
  const win = frameWindow();
  if (!win) return false;
  win.postMessage(msg, widgetOrigin());
  return true;
}

/* Whether the widget said "ready" and its frame has a window: it can be spoken to. */
export function widgetListening() {
  return avatarReady && frameWindow() !== null;
}

/*
 * Names the title bar, the document and the message box's placeholder, all three alike: the display name of the
 * settings, else the name the widget gave, else Mireo's.
 */
export function showChosenName() {
  const name = config.displayName || widgetName || UNNAMED;
  ui.avatarTitle.textContent = name;
  document.title = name;
  drawText(ui.msgInput, () => t('Talk to {name}...', { name }), 'placeholder');
}

export function getAvatarUrl(id) {
  // The ID is typed by the user: encoded, it can only ever name an avatar, never another path.
  return widgetBase + '/a/' + encodeURIComponent(id) + '/voice?t=' + Date.now();
}

export function initAvatar() {
  if (!config.avatar) {
    setAvatarAway(true, NO_AVATAR_TEXT);
    return;
  }
  const url = getAvatarUrl(config.avatar);
  ui.avatarFrame.src = url;
  setStatusDot('');
  showAvatarState('loading');
  fetchAvatarSettings(config.avatar);
  watchAvatarLoad(url);
}

/*
 * Shows the page's own panel instead of the frame when this load of the widget does not say "ready" in time,
 * or when its site cannot be reached at all. The frame's load event cannot tell: it fires for the engine's error
 * page as well, and the frame's content is out of the page's reach. An opaque request to the same address fails
 * exactly when the site cannot be reached (no cross-origin rule applies to it).
 */
function watchAvatarLoad(url) {
  const load = ++avatarLoad;
  frameReady = false;
  frameDocuments = 0;
  let ended = false;
  const giveUp = () => {
    if (ended || load !== avatarLoad || frameReady) return;
    ended = true;
    showAvatarUnreachable(true);
  };
  setTimeout(giveUp, AVATAR_LOAD_TIMEOUT_MS);
  fetch(url, { method: 'HEAD', mode: 'no-cors', cache: 'no-store' }).catch(giveUp);
}

export function showAvatarUnreachable(shown) {
  setAvatarAway(shown, shown ? AVATAR_UNREACHABLE_TEXT : '');
}

/* `listener({ away, tried })` hears each change of avatarAway, and (tried: true) each try to load the widget that
   ended while it lasts. */
export function onAvatarPresence(listener) {
  presenceListeners.push(listener);
}

function tellPresence(tried) {
  for (const listener of presenceListeners) listener({ away: avatarAway, tried });
}

function showAwayReason() {
  const reason = avatarAwayReason;
  drawText(ui.avatarUnreachable.querySelector('.avatar-unreachable-text'), () => (reason ? t(reason) : ''));
}

/* The avatar is away for `reason`, or (false) there again: the panel with the reason and Retry shows meanwhile. */
function setAvatarAway(away, reason) {
  if (away === avatarAway) {
    if (away) {
      avatarAwayReason = reason;
      showAwayReason();
      tellPresence(true);
    }
    return;
  }
  avatarAway = away;
  avatarAwayReason = away ? reason : '';
  showAwayReason();
  ui.avatarUnreachable.classList.toggle('visible', away);
  document.body.classList.toggle('avatar-away', away);
  if (away) {
    showAvatarState('unreachable');
    announce(t(reason));
  }
  tellPresence(false);
}

/* The widget was loaded but stopped answering (a piece it never began or never ended, its document replaced). */
export function avatarGone() {
  frameReady = false;
  avatarLoad += 1;
  setAvatarAway(true, AVATAR_GONE_TEXT);
}

export async function fetchAvatarSettings(shortId) {
  try {
    const res = await fetch(avatarApiBase + '/v1/consumer/avatars/' + encodeURIComponent(shortId) + '/public');
    if (!res.ok) return;
    const json = await res.json();
    const data = json && typeof json.data === 'object' && json.data ? json.data : {};
    let provider = '';
    if (typeof data.ttsProvider === 'string' && data.ttsProvider) provider = data.ttsProvider;
    else if (json && typeof json.ttsProvider === 'string') provider = json.ttsProvider;
    showSpeedIfSupported(provider);
  } catch (e) {
    console.warn('[Mireo] Could not fetch avatar settings:', e);
  }
}

export function showSpeedIfSupported(provider) {
  avatarTtsProvider = provider || '';
  // Only this provider honours a speed; the check is case-sensitive on purpose.
  ui.speedBtn.style.display = provider === 'elevenlabs' ? 'inline-block' : 'none';
}

/* The widget said "ready" (with its name and picture, when it gives them). */
export function widgetReady(d) {
  avatarReady = true;
  frameReady = true;
  setAvatarAway(false, '');
  showAvatarState('ready');
  setStatusDot('connected');
  if (typeof d.thumbnail === 'string' && d.thumbnail) avatarThumbnail = d.thumbnail;
  widgetName = typeof d.avatar === 'string' ? d.avatar : '';
  showChosenName();
  setTimeout(() => {
    if (!frameWindow()) return;
    postToWidget({ type: 'getState' });
    postToWidget({ type: 'resumeAudio' });
  }, WIDGET_STATE_DELAY_MS);
  if (config.volume !== undefined && config.volume !== null && config.volume < 100) {
    setTimeout(() => {
      if (frameWindow()) postToWidget({ type: 'setVolume', volume: config.volume / 100 });
    }, WIDGET_VOLUME_DELAY_MS);
  }
}

/* Voice mode as the page believes it to be: switched by the user, ended when the widget goes idle. */
export function setVoiceActive(active) {
  widgetVoiceActive = active;
}

ui.avatarFrame.addEventListener('load', () => {
  frameDocuments += 1;
  // A second document after the widget's "ready" replaced the widget (its own error page, say).
  if (frameReady && frameDocuments > 1) avatarGone();
});
