// The avatar while it is away: the slim band that stands in its place (why it is away, who speaks meanwhile, and
// Retry, which shows that it tries and how that ended), and quiet tries of its own to bring it back, so that the
// avatar returns by itself once its site can be reached again.

import { announce } from './announce.js';
import { drawText, formatTime, joinSentences, N_, t } from './i18n.js';
import { avatarAway, avatarAwayReason, getAvatarUrl, initAvatar, onAvatarPresence } from './avatar.js';
import { config, onConfigChange } from './settings.js';
import { onSystemVoiceProblem, systemVoiceUsable } from './system-voice.js';
import { ui } from './ui.js';

export const RETRY_TEXT = N_('Retry');
export const TRYING_TEXT = N_('Trying…');
export const TRYING_STATUS_TEXT = N_('Trying to reach the avatar…');
export const BACK_TEXT = N_('The avatar is back.');
export const COMPUTER_SPEAKS_TEXT = N_("This computer's voice speaks for it.");
export const TEXT_ONLY_TEXT = N_('Replies are shown as text.');
export const VOICE_OFF_TEXT = N_("Replies are shown as text (this computer's voice is off in Settings).");
// Quiet tries: the first this long after the avatar went away, each later one twice as long after, up to the most.
const QUIET_TRY_FIRST_MS = 30000;
const QUIET_TRY_MOST_MS = 300000;

// The user pressed Retry and its try has not ended yet.
let trying = false;
// When the user's last try ended without the avatar (Date.now()), while the avatar stays away; 0 for none.
let lastTryAt = 0;
let quietTimer = null;
let quietDelay = QUIET_TRY_FIRST_MS;

/* How the user's last try ended, '' for none. */
function lastTryText() {
  return lastTryAt ? t('Tried at {time}: still out of reach.', { time: formatTime(lastTryAt) }) : '';
}

/* Who speaks while the avatar is away. */
function standInText() {
  if (systemVoiceUsable()) return t(COMPUTER_SPEAKS_TEXT);
  return t(config.systemVoice === false ? VOICE_OFF_TEXT : TEXT_ONLY_TEXT);
}

/* The band is as tall as its words (a language with longer ones takes a line more): the chat starts under it.
   Measured as the band changes, and again whenever its size does. */
function fitChatUnderBand() {
  if (!avatarAway) return;
  const height = ui.avatarContainer.getBoundingClientRect().height;
  if (height > 0) document.body.style.setProperty('--away-band-height', Math.ceil(height) + 'px');
}

/* The band's line: trying, or how the last try ended and who speaks meanwhile. */
function showStatus() {
  drawText(ui.avatarAwayStatus, () => (trying ? t(TRYING_STATUS_TEXT) : joinSentences(lastTryText(), standInText())));
  fitChatUnderBand();
}

function showTrying(on) {
  trying = on;
  drawText(ui.avatarRetry, () => t(on ? TRYING_TEXT : RETRY_TEXT));
  // aria-disabled, not disabled: the button keeps the keyboard focus while it tries.
  ui.avatarRetry.setAttribute('aria-disabled', String(on));
  ui.avatarRetry.setAttribute('aria-busy', String(on));
}

/* Asks the widget's site whether it answers, and loads the widget when it does. */
function quietTry() {
  quietTimer = null;
  if (!avatarAway || trying || !config.avatar) return;
  fetch(getAvatarUrl(config.avatar), { method: 'HEAD', mode: 'no-cors', cache: 'no-store' })
    .then(() => {
      if (avatarAway && !trying) initAvatar();
    }, () => scheduleQuietTry());
}

function scheduleQuietTry() {
  clearTimeout(quietTimer);
  quietTimer = null;
  if (!avatarAway) return;
  quietTimer = setTimeout(quietTry, quietDelay);
  quietDelay = Math.min(QUIET_TRY_MOST_MS, quietDelay * 2);
}

function retry() {
  if (trying) return;
  showTrying(true);
  showStatus();
  announce(t(TRYING_STATUS_TEXT));
  initAvatar();
}

onAvatarPresence(({ away, tried }) => {
  if (!away) {
    if (trying) announce(t(BACK_TEXT));
    showTrying(false);
    lastTryAt = 0;
    clearTimeout(quietTimer);
    quietTimer = null;
    quietDelay = QUIET_TRY_FIRST_MS;
    return;
  }
  if (tried && trying) {
    showTrying(false);
    lastTryAt = Date.now();
    announce(joinSentences(lastTryText(), t(avatarAwayReason)));
  }
  showStatus();
  if (!quietTimer) scheduleQuietTry();
});

onConfigChange(showStatus);
onSystemVoiceProblem(showStatus);
window.addEventListener('online', () => {
  if (avatarAway && !trying) quietTry();
});
drawText(ui.avatarRetry, () => t(RETRY_TEXT));
ui.avatarRetry.addEventListener('click', retry);
new ResizeObserver(fitChatUnderBand).observe(ui.avatarContainer);
