// The avatar alone and the ghost, as the host has them (offered by the host only). The avatar alone is a layout of
// the page: the window shrunk to the avatar, its edge the handle the host moves the window by, a caption under it,
// and the voice button with the way back to the full window shown on hover and on keyboard focus; the chat stays
// as it was, hidden, and is there again with everything that came meanwhile. The ghost (pointer and clicks pass
// through the window) is the host's alone: the page is told, shows it (a frame and a badge, seen also where no
// compositor fades the window) and says so to screen readers.

import { announce } from './announce.js';
import { widgetVoiceActive } from './avatar.js';
import { followCaption } from './captions.js';
import { hostDesktop } from './host.js';
import { N_, t } from './i18n.js';
import { addMessage, scrollListToEnd } from './message-list.js';
import { ui } from './ui.js';

const COMPACT_ON_TEXT = N_('Avatar alone. The voice button and the way back to the full window are at the top right.');
const COMPACT_OFF_TEXT = N_('Full window.');
const GHOST_ON_TEXT = N_('Ghost on: clicks pass through Mireo. Its shortcut, the summon shortcut or the tray turn it off.');
const GHOST_OFF_TEXT = N_('Ghost off.');
const VOICE_STATE_CLASSES = ['listening', 'recording', 'processing', 'speaking'];

export let compactMode = false;
export let ghostMode = false;

/* Whether Settings or the first-start steps are open: they need the full window. */
function dialogOpen() {
  return ui.settingsOverlay.classList.contains('open') || ui.onboardingOverlay.classList.contains('open');
}

/* A control that had the keyboard focus and is hidden now hands it to the one that takes its place. */
function keepFocus(had, replacement) {
  if (!had || had === document.body || had.getClientRects().length > 0) return;
  replacement.focus();
}

/* The modes as the host reports them ({ compact, ghost, reason? }), from its answers and its events. */
function showWindowMode(mode) {
  const compact = mode.compact === true;
  const ghost = mode.ghost === true;
  if (compact !== compactMode) {
    compactMode = compact;
    const hadFocus = document.activeElement;
    document.body.classList.toggle('compact', compact);
    if (compact) {
      followCaption();
      keepFocus(hadFocus, ui.compactFullBtn);
    } else {
      // Bubbles added while the list was hidden could not scroll it.
      scrollListToEnd();
      keepFocus(hadFocus, ui.compactBtn);
    }
    announce(t(compact ? COMPACT_ON_TEXT : COMPACT_OFF_TEXT));
  }
  if (ghost !== ghostMode) {
    ghostMode = ghost;
    document.body.classList.toggle('ghost', ghost);
    announce(t(ghost ? GHOST_ON_TEXT : GHOST_OFF_TEXT));
  }
  if (typeof mode.reason === 'string' && mode.reason) addMessage('⚠ ' + mode.reason, 'system');
  if (compactMode && dialogOpen()) setCompact(false);
}

function showDesktopFacts(facts) {
  ui.compactBtn.classList.add('offered');
  if (Number.isFinite(facts.compactEdge) && facts.compactEdge >= 0) {
    document.body.style.setProperty('--compact-edge', facts.compactEdge + 'px');
  }
  showWindowMode(facts);
}

/* Asks the host for the avatar alone (true) or the full window (false); a refusal is said in the chat. */
export async function setCompact(on) {
  const desktop = hostDesktop();
  if (!desktop) return;
  try {
    showDesktopFacts(await desktop.setCompact(on));
  } catch (e) {
    addMessage('⚠ ' + String(e), 'system');
  }
}

/* The host's modes at start: a window that was the avatar alone when Mireo ended starts as one. Where the host
   offers no desktop, its answer is a refusal and the switch stays hidden. */
async function readWindowMode() {
  const desktop = hostDesktop();
  if (!desktop) return;
  try {
    showDesktopFacts(await desktop.facts());
  } catch (e) {
    console.log('[Mireo] No desktop modes:', String(e));
  }
}

/* The compact voice button stands for the chat's own: it works it, and shows its state. */
function mirrorVoiceButton() {
  for (const name of VOICE_STATE_CLASSES) ui.compactMicBtn.classList.toggle(name, ui.micBtn.classList.contains(name));
  ui.compactMicBtn.setAttribute('aria-pressed', String(widgetVoiceActive));
}

ui.compactBtn.addEventListener('click', () => setCompact(true));
ui.compactFullBtn.addEventListener('click', () => setCompact(false));
ui.compactMicBtn.addEventListener('click', () => ui.micBtn.click());
new MutationObserver(mirrorVoiceButton).observe(ui.micBtn, { attributes: true, attributeFilter: ['class'] });
for (const overlay of [ui.settingsOverlay, ui.onboardingOverlay]) {
  new MutationObserver(() => {
    if (compactMode && overlay.classList.contains('open')) setCompact(false);
  }).observe(overlay, { attributes: true, attributeFilter: ['class'] });
}
window.addEventListener('mireo:host', (e) => {
  const d = e.detail || {};
  if (d.type === 'window-mode') showWindowMode(d);
});
readWindowMode();
