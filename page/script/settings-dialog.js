// The Settings dialog: opened with what is in force, saved as a whole (an address that cannot be used is refused
// in place), closed by its cross, Escape or a click on the dimmed area.

import { checkGatewayAddress } from './address.js';
import { initAvatar, showChosenName } from './avatar.js';
import { refreshDesktopRows } from './desktop-rows.js';
import { gatewayForms, showGatewayResult } from './gateway-form.js';
import { hostBridge } from './host.js';
import { drawFilled, drawText, t } from './i18n.js';
import { refreshLanguageRow, saveLanguage } from './language.js';
import { DASHBOARD_URL, DEFAULT_AVATAR_ID, GATEWAY_DOCS_URL } from './outside-addresses.js';
import { config, DEFAULTS, MEMORY_GATEWAY, MEMORY_MIREO, tokenSaveFailedText, updateConfig } from './settings.js';
import { trustCaFile } from './trusted-ca.js';
import { ui, whileBusy } from './ui.js';

/* Fills the links and example IDs of both overlays from the outside addresses, and the hints that hold them. */
export function fillOutsideTexts() {
  for (const a of document.querySelectorAll('a.dashboard-link')) a.href = DASHBOARD_URL;
  for (const a of document.querySelectorAll('a.dashboard-host')) a.textContent = new URL(DASHBOARD_URL).host;
  for (const a of document.querySelectorAll('a.gateway-docs-link')) a.href = GATEWAY_DOCS_URL;
  for (const s of document.querySelectorAll('.example-avatar-id')) s.textContent = DEFAULT_AVATAR_ID;
  ui.cfgAvatar.placeholder = DEFAULT_AVATAR_ID;
  drawText(ui.obAvatar, () => t('e.g. {id}', { id: DEFAULT_AVATAR_ID }), 'placeholder');
  // The links (and the example) are elements of their own in the sentence that holds them.
  drawFilled(ui.obAvatarHint, () => t('Get one free at {site}'), { site: ui.obAvatarHint.querySelector('a') });
  drawFilled(ui.obTokenHint, () => t('Find this in your {link}'), { link: ui.obTokenHint.querySelector('a') });
  drawFilled(ui.cfgAvatarHint, () => t('Find this in your {dashboard} (e.g. {example})'), {
    dashboard: ui.cfgAvatarHint.querySelector('a'),
    example: ui.cfgAvatarHint.querySelector('.example-avatar-id'),
  });
}

/* Sets the window's always-on-top state through the bridge; rejects on a failure reported at once or later. */
export function setWindowAlwaysOnTop(flag) {
  return Promise.resolve().then(() => hostBridge().window.getCurrentWindow().setAlwaysOnTop(flag));
}

export function openSettings() {
  showGatewayResult(gatewayForms.cfg, '', '');
  ui.cfgDisplayName.value = config.displayName || '';
  ui.cfgAvatar.value = config.avatar || '';
  ui.cfgOpenclaw.value = config.openclaw || DEFAULTS.openclaw;
  ui.cfgToken.value = config.token || '';
  ui.cfgCaFile.value = config.caFile || '';
  ui.cfgAlwaysOnTop.checked = config.alwaysOnTop !== false;
  ui.cfgReadElsewhere.checked = config.readElsewhere !== false;
  ui.cfgNotifyElsewhere.checked = config.notifyElsewhere !== false;
  ui.cfgFirstPause.checked = config.firstPause !== false;
  ui.cfgSystemVoice.checked = config.systemVoice !== false;
  refreshDesktopRows();
  refreshLanguageRow();
  ui.cfgMemory.value = config.conversationMemory;
  ui.settingsOverlay.classList.add('open');
  // Each opening starts at the top, wherever the last one was left. WebKitGTK keeps a hidden box's scroll position
  // and then scrolls the focused first field only as far as its own edge, leaving its label cut off. Set once the
  // dialog shows: a box that is not drawn takes no scroll position.
  ui.settingsOverlay.querySelector('.settings-body').scrollTop = 0;
}

export function closeSettings() {
  ui.settingsOverlay.classList.remove('open');
}

// The fields a line in the chat can send the user to, by name.
const FIELDS = Object.freeze({
  token: () => gatewayForms.cfg.token,
  address: () => gatewayForms.cfg.address,
  'ghost-shortcut': () => ui.cfgGhostShortcut,
});

/* Opens the dialog with one of FIELDS focused, in view, and, when there is one, a line saying why (a text, or a
   function that gives it in the language in force). */
export function openSettingsAt(field, line = '') {
  openSettings();
  if (line) showGatewayResult(gatewayForms.cfg, line, 'error');
  const target = (FIELDS[field] || FIELDS.token)();
  // After the dialog's own focus handling, which runs as the observer of its opening (queued before this).
  queueMicrotask(() => {
    if (target.disabled || target.getClientRects().length === 0) return;
    target.focus();
    target.scrollIntoView({ block: 'center' });
  });
}

/* Opens the dialog with the token field focused and a line saying why. */
export function openSettingsAtToken(line) {
  openSettingsAt('token', line);
}

/*
 * Save: an address that cannot be used, or a CA file the host cannot trust, is refused in place and nothing is
 * saved. Everything else takes effect at once; the dialog closes when the token is kept, and stays open with the
 * reason when the keyring refused it.
 */
export async function saveSettings() {
  const form = gatewayForms.cfg;
  const typed = form.address.value.trim() || DEFAULTS.openclaw;
  const checked = checkGatewayAddress(typed);
  if (checked.error) {
    showGatewayResult(form, () => checkGatewayAddress(typed).error, 'error');
    form.address.focus();
    return;
  }
  const avatar = ui.cfgAvatar.value.trim() || DEFAULTS.avatar;
  const avatarChanged = avatar !== config.avatar;
  const caFile = ui.cfgCaFile.value.trim();
  let caFileRefused = '';
  const outcome = await whileBusy(ui.settingsSave, async () => {
    caFileRefused = await trustCaFile(caFile);
    if (caFileRefused) return {};
    const tokenKept = updateConfig({
      avatar,
      openclaw: checked.address,
      token: form.token.value.trim(),
      displayName: ui.cfgDisplayName.value.trim(),
      alwaysOnTop: ui.cfgAlwaysOnTop.checked,
      readElsewhere: ui.cfgReadElsewhere.checked,
      notifyElsewhere: ui.cfgNotifyElsewhere.checked,
      firstPause: ui.cfgFirstPause.checked,
      systemVoice: ui.cfgSystemVoice.checked,
      conversationMemory: ui.cfgMemory.value === MEMORY_MIREO ? MEMORY_MIREO : MEMORY_GATEWAY,
      caFile,
    }, { retryToken: true });
    if (hostBridge()) {
      setWindowAlwaysOnTop(config.alwaysOnTop).catch((e) => console.error('[Mireo] setAlwaysOnTop error:', e));
    }
    showChosenName();
    if (avatarChanged) initAvatar();
    // The language last: what shows from now on is drawn in it, the dialog included.
    const languageProblem = await saveLanguage().catch((err) => String(err && err.message ? err.message : err));
    return { tokenFailure: await tokenKept, languageProblem };
  });
  if (caFileRefused) {
    showGatewayResult(form, caFileRefused, 'error');
    ui.cfgCaFile.focus();
    return;
  }
  if (outcome.tokenFailure) {
    form.address.value = config.openclaw;
    showGatewayResult(form, () => tokenSaveFailedText(outcome.tokenFailure), 'error');
    return;
  }
  if (outcome.languageProblem) {
    showGatewayResult(form, outcome.languageProblem, 'error');
    return;
  }
  closeSettings();
}

// Only the host reads a file of this computer.
ui.cfgCaFileField.hidden = !hostBridge();
ui.settingsBtn.addEventListener('click', openSettings);
ui.avatarTitle.addEventListener('click', () => ui.settingsBtn.click());
ui.settingsClose.addEventListener('click', closeSettings);
// Only a click that both starts and ends on the dimmed area closes. A press in a field dragged out onto it (to
// select text), or the other way round, is a click on the overlay too, and must not throw away what was typed.
let pressOnDimmedArea = false;
let releaseOnDimmedArea = false;
ui.settingsOverlay.addEventListener('mousedown', (e) => {
  pressOnDimmedArea = e.target === ui.settingsOverlay;
});
ui.settingsOverlay.addEventListener('mouseup', (e) => {
  releaseOnDimmedArea = e.target === ui.settingsOverlay;
});
ui.settingsOverlay.addEventListener('click', (e) => {
  if (e.target === ui.settingsOverlay && pressOnDimmedArea && releaseOnDimmedArea) closeSettings();
  pressOnDimmedArea = false;
  releaseOnDimmedArea = false;
});
ui.settingsSave.addEventListener('click', saveSettings);
