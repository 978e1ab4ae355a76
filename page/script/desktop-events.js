// What the host asks of the page from the desktop: the tray's switches (always on top, mute, Settings), the talk
// shortcut; and the mute, told back to the host for its tray.

import { isMuted, onMuteClick, onMuteShown } from './audio.js';
import { avatarAway, widgetListening } from './avatar.js';
import { hostDesktop } from './host.js';
import { N_, t } from './i18n.js';
import { addMessage } from './message-list.js';
import { openSettings } from './settings-dialog.js';
import { updateConfig } from './settings.js';
import { ui } from './ui.js';

const TALK_NOT_READY_TEXT = N_('Voice mode is not available yet: the avatar has not loaded.');

/* The talk shortcut does what the voice button does (which says why while the avatar is away); it says so when
   the avatar cannot listen yet. */
function toggleVoiceFromShortcut() {
  if (!widgetListening() && !avatarAway) {
    addMessage('⚠ ' + t(TALK_NOT_READY_TEXT), 'system');
    return;
  }
  ui.micBtn.click();
}

function reportMuteToHost(muted) {
  const desktop = hostDesktop();
  if (desktop) desktop.setMuted(muted).catch((e) => console.error('[Mireo] setMuted error:', e));
}

/* What the tray and the shortcuts ask of the page. */
function onHostEvent(e) {
  const d = e.detail || {};
  if (d.type === 'always-on-top' && typeof d.value === 'boolean') {
    // The host has already changed the window; the page keeps its setting in step.
    updateConfig({ alwaysOnTop: d.value });
    ui.cfgAlwaysOnTop.checked = d.value;
  } else if (d.type === 'mute' && typeof d.value === 'boolean') {
    if (d.value !== isMuted) onMuteClick();
  } else if (d.type === 'open-settings') {
    openSettings();
  } else if (d.type === 'talk') {
    toggleVoiceFromShortcut();
  }
}

onMuteShown(reportMuteToHost);
window.addEventListener('mireo:host', onHostEvent);
