// Settings' Desktop rows (offered by the host only): the global shortcuts, how pictures of the screen are taken,
// and start at login. Each row shows what the host really has; a shortcut for what this desktop cannot do is off,
// and its row says why.

import { hostDesktop } from './host.js';
import { drawText, joinSentences, N_, t } from './i18n.js';
import { addMessage } from './message-list.js';
import { ui } from './ui.js';

const SCREEN_CAPTURE_TEXT = Object.freeze({
  x11: N_('Pictures of the screen come from the X server, without Mireo\'s window.'),
  portal: N_('Pictures of the screen come through the desktop\'s screenshot portal, which may ask you first.'),
});

// The global shortcuts, each a row of the Desktop part of Settings: its field, its status line, the host's facts
// about it ({name}Shortcut, {name}Problem) and the operation that sets it.
const SHORTCUT_ROWS = [
  { name: 'summon', field: ui.cfgSummonShortcut, status: ui.cfgSummonShortcutStatus, set: 'setSummonShortcut',
    on: N_('Shows Mireo from any window, or hides it. Empty turns it off.'),
    off: N_('Off. Type a shortcut such as Ctrl+Alt+M to turn it on.') },
  { name: 'capture', field: ui.cfgCaptureShortcut, status: ui.cfgCaptureShortcutStatus, set: 'setCaptureShortcut',
    on: N_('Takes a picture of the screen Mireo is on, for your next message. Empty turns it off.'),
    off: N_('Off. Type a shortcut such as Ctrl+Alt+Shift+S to turn it on.') },
  { name: 'talk', field: ui.cfgTalkShortcut, status: ui.cfgTalkShortcutStatus, set: 'setTalkShortcut',
    on: N_('Switches voice mode on or off from any window, showing Mireo when it is hidden. Empty turns it off.'),
    off: N_('Off. Type a shortcut such as Ctrl+Alt+Shift+T to turn it on.') },
  { name: 'compact', field: ui.cfgCompactShortcut, status: ui.cfgCompactShortcutStatus, set: 'setCompactShortcut',
    on: N_('Shows the avatar alone with captions, or the full window again. Drag it by its edge. Empty turns it off.'),
    off: N_('Off. Type a shortcut such as Ctrl+Alt+Shift+A to turn it on; the button in the top bar works too.') },
  { name: 'ghost', field: ui.cfgGhostShortcut, status: ui.cfgGhostShortcutStatus, set: 'setGhostShortcut',
    on: N_('Lets clicks pass through Mireo to what is below, and fades it; press it again, or the summon shortcut, ' +
      'to turn it off. Empty turns it off.'),
    off: N_('Off. Type a shortcut such as Ctrl+Alt+Shift+G to turn it on.'),
    // Without a tray this shortcut is the only way out of a ghost: the host refuses one it could not end.
    offWithoutTray: N_('Off. Without a tray, ghost needs this shortcut to be turned off again: type one, such as ' +
      'Ctrl+Alt+Shift+G, to use it.'),
    unfaded: N_('No compositor draws this desktop, so the window does not fade.') },
];

// Which sure ways back out of a ghost this desktop has now (the host's ghostWaysBack), said under the ghost's row.
const GHOST_WAYS_TEXT = Object.freeze({
  'tray shortcut': N_('Ways back out of ghost on this desktop: the tray\'s menu and this shortcut.'),
  tray: N_('Ways back out of ghost on this desktop: the tray\'s menu.'),
  shortcut: N_('Ways back out of ghost on this desktop: this shortcut (there is no tray).'),
  '': N_('This desktop has no sure way back out of ghost right now, so ghost stays off.'),
});
const THROUGH_XWAYLAND_TEXT = N_('On this Wayland desktop Mireo\'s shortcuts reach it only while an X11 window has the ' +
  'focus, so none of them counts as a way back.');

/* The ghost row's closing words: its ways back, and why a shortcut does not count where it does not. */
function ghostWaysText(facts) {
  if (!Array.isArray(facts.ghostWaysBack) || facts.ghostUnavailable) return '';
  const ways = ['tray', 'shortcut'].filter((w) => facts.ghostWaysBack.includes(w)).join(' ');
  return joinSentences(t(GHOST_WAYS_TEXT[ways]), facts.shortcutsThroughXwayland ? t(THROUGH_XWAYLAND_TEXT) : '');
}

/* A row's status line: the host's problem with it (in the host's words), or what it does, or how to turn it on. */
function showShortcutStatus(row, problem, shortcut, facts = {}) {
  row.status.classList.toggle('problem', !!problem);
  drawText(row.status, () => {
    let text;
    if (problem) {
      text = '⚠ ' + problem;
    } else if (shortcut) {
      text = joinSentences(t(row.on), row.unfaded && facts.composited === false ? t(row.unfaded) : '');
    } else {
      text = t(row.offWithoutTray && facts.tray === false ? row.offWithoutTray : row.off);
    }
    return row.name === 'ghost' ? joinSentences(text, ghostWaysText(facts)) : text;
  });
}

function showDesktopFacts(facts) {
  for (const row of SHORTCUT_ROWS) {
    const shortcut = facts[row.name + 'Shortcut'];
    const unavailable = facts[row.name + 'Unavailable'];
    row.field.value = typeof shortcut === 'string' ? shortcut : '';
    row.field.disabled = !!unavailable;
    showShortcutStatus(row, unavailable || facts[row.name + 'Problem'], shortcut, facts);
  }
  const method = Object.prototype.hasOwnProperty.call(SCREEN_CAPTURE_TEXT, facts.screenCapture) ? SCREEN_CAPTURE_TEXT[facts.screenCapture] : '';
  drawText(ui.cfgScreenCaptureMethod, () => (method ? t(method) : ''));
  ui.cfgStartAtLogin.checked = facts.startAtLogin;
}

/* The rows show what the host really has, read again each time the dialog opens. */
export async function refreshDesktopRows() {
  const desktop = hostDesktop();
  ui.settingsDesktopSection.classList.toggle('available', !!desktop);
  if (!desktop) return;
  try {
    showDesktopFacts(await desktop.facts());
  } catch (e) {
    console.error('[Mireo] desktop facts error:', e);
  }
}

/* A shortcut takes effect as soon as it is entered; a text that is no shortcut stays in the field with the reason. */
async function applyShortcut(row) {
  const desktop = hostDesktop();
  if (!desktop) return;
  const text = row.field.value.trim();
  try {
    showDesktopFacts(await desktop[row.set](text));
  } catch (e) {
    showShortcutStatus(row, String(e), text);
  }
}

/* The switch always ends up showing whether the login entry really exists. */
async function applyStartAtLogin() {
  const desktop = hostDesktop();
  if (!desktop) return;
  try {
    showDesktopFacts(await desktop.setStartAtLogin(ui.cfgStartAtLogin.checked));
  } catch (e) {
    addMessage('⚠ ' + String(e), 'system');
    refreshDesktopRows();
  }
}

for (const row of SHORTCUT_ROWS) row.field.addEventListener('change', () => applyShortcut(row));
ui.cfgStartAtLogin.addEventListener('change', applyStartAtLogin);
