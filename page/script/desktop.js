// Shared with the other sections: refreshDesktopRows(), reportMuteToHost(muted).

const HIDDEN_TO_TRAY_TEXT = 'Mireo is still running in the tray: click its icon or press the summon shortcut to bring it back.';
const SHORTCUT_ON_TEXT = 'Shows Mireo from any window, or hides it. Empty turns it off.';
const SHORTCUT_OFF_TEXT = 'Off. Type a shortcut such as Ctrl+Alt+M to turn it on.';

function hostDesktop() {
  return window.__HOST__ && window.__HOST__.desktop ? window.__HOST__.desktop : null;
}

function showShortcutStatus(problem, shortcut) {
  ui.cfgSummonShortcutStatus.classList.toggle('problem', !!problem);
  ui.cfgSummonShortcutStatus.textContent = problem ? '⚠ ' + problem : shortcut ? SHORTCUT_ON_TEXT : SHORTCUT_OFF_TEXT;
}

function showDesktopFacts(facts) {
  ui.cfgSummonShortcut.value = facts.summonShortcut;
  showShortcutStatus(facts.summonProblem, facts.summonShortcut);
  ui.cfgStartAtLogin.checked = facts.startAtLogin;
}

/* The rows show what the host really has, read again each time the dialog opens. */
async function refreshDesktopRows() {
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
async function applySummonShortcut() {
  const desktop = hostDesktop();
  if (!desktop) return;
  const text = ui.cfgSummonShortcut.value.trim();
  try {
    showDesktopFacts(await desktop.setSummonShortcut(text));
  } catch (e) {
    showShortcutStatus(String(e), text);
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

function reportMuteToHost(muted) {
  const desktop = hostDesktop();
  if (desktop) desktop.setMuted(muted).catch((e) => console.error('[Mireo] setMuted error:', e));
}

/* What the tray asks of the page. */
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
  } else if (d.type === 'hidden-to-tray') {
    addMessage(HIDDEN_TO_TRAY_TEXT, 'system');
  }
}

ui.cfgSummonShortcut.addEventListener('change', applySummonShortcut);
ui.cfgStartAtLogin.addEventListener('change', applyStartAtLogin);
window.addEventListener('mireo:host', onHostEvent);
