// Settings' Desktop rows (offered by the host only): the global shortcuts, how pictures of the screen are taken,
// and start at login. Each row shows what the host really has.

import { hostDesktop } from './host.js';
import { addMessage } from './message-list.js';
import { ui } from './ui.js';

const SCREEN_CAPTURE_TEXT = Object.freeze({
  x11: 'Pictures of the screen come from the X server, without Mireo\'s window.',
  portal: 'Pictures of the screen come through the desktop\'s screenshot portal, which may ask you first.',
});

// The global shortcuts, each a row of the Desktop part of Settings: its field, its status line, the host's facts
// about it ({name}Shortcut, {name}Problem) and the operation that sets it.
const SHORTCUT_ROWS = [
  { name: 'summon', field: ui.cfgSummonShortcut, status: ui.cfgSummonShortcutStatus, set: 'setSummonShortcut',
    on: 'Shows Mireo from any window, or hides it. Empty turns it off.',
    off: 'Off. Type a shortcut such as Ctrl+Alt+M to turn it on.' },
  { name: 'capture', field: ui.cfgCaptureShortcut, status: ui.cfgCaptureShortcutStatus, set: 'setCaptureShortcut',
    on: 'Takes a picture of the screen Mireo is on, for your next message. Empty turns it off.',
    off: 'Off. Type a shortcut such as Ctrl+Alt+Shift+S to turn it on.' },
  { name: 'talk', field: ui.cfgTalkShortcut, status: ui.cfgTalkShortcutStatus, set: 'setTalkShortcut',
    on: 'Switches voice mode on or off from any window, showing Mireo when it is hidden. Empty turns it off.',
    off: 'Off. Type a shortcut such as Ctrl+Alt+Shift+T to turn it on.' },
];

function showShortcutStatus(row, problem, shortcut) {
  row.status.classList.toggle('problem', !!problem);
  row.status.textContent = problem ? '⚠ ' + problem : shortcut ? row.on : row.off;
}

function showDesktopFacts(facts) {
  for (const row of SHORTCUT_ROWS) {
    const shortcut = facts[row.name + 'Shortcut'];
    row.field.value = typeof shortcut === 'string' ? shortcut : '';
    showShortcutStatus(row, facts[row.name + 'Problem'], shortcut);
  }
  ui.cfgScreenCaptureMethod.textContent = SCREEN_CAPTURE_TEXT[facts.screenCapture] || '';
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
