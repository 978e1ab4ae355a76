// Shared with the other sections: openSettings(), closeSettings(), openSettingsAtToken(line), fillOutsideTexts(),
// setWindowAlwaysOnTop(flag), shouldShowOnboarding(), showOnboarding().

/* Fills the links and example IDs of both overlays from the outside addresses. */
function fillOutsideTexts() {
  for (const a of document.querySelectorAll('a.dashboard-link')) a.href = DASHBOARD_URL;
  for (const a of document.querySelectorAll('a.dashboard-host')) a.textContent = new URL(DASHBOARD_URL).host;
  for (const a of document.querySelectorAll('a.gateway-docs-link')) a.href = GATEWAY_DOCS_URL;
  for (const s of document.querySelectorAll('.example-avatar-id')) s.textContent = DEFAULT_AVATAR_ID;
  ui.cfgAvatar.placeholder = DEFAULT_AVATAR_ID;
  ui.obAvatar.placeholder = 'e.g. ' + DEFAULT_AVATAR_ID;
}

/* Sets the window's always-on-top state through the bridge; rejects on a failure reported at once or later. */
function setWindowAlwaysOnTop(flag) {
  return Promise.resolve().then(() => window.__HOST__.window.getCurrentWindow().setAlwaysOnTop(flag));
}

function openSettings() {
  showGatewayResult(gatewayForms.cfg, '', '');
  ui.cfgDisplayName.value = config.displayName || '';
  ui.cfgAvatar.value = config.avatar || '';
  ui.cfgOpenclaw.value = config.openclaw || DEFAULTS.openclaw;
  ui.cfgToken.value = config.token || '';
  ui.cfgAlwaysOnTop.checked = config.alwaysOnTop !== false;
  ui.cfgReadElsewhere.checked = config.readElsewhere !== false;
  refreshDesktopRows();
  ui.cfgMemory.value = config.conversationMemory;
  ui.settingsOverlay.classList.add('open');
  // Each opening starts at the top, wherever the last one was left. WebKitGTK keeps a hidden box's scroll position
  // and then scrolls the focused first field only as far as its own edge, leaving its label cut off. Set once the
  // dialog shows: a box that is not drawn takes no scroll position.
  ui.settingsOverlay.querySelector('.settings-body').scrollTop = 0;
}

function closeSettings() {
  ui.settingsOverlay.classList.remove('open');
}

/* Opens the dialog with the token field focused and a line saying why. */
function openSettingsAtToken(line) {
  openSettings();
  showGatewayResult(gatewayForms.cfg, line, 'error');
  // After the dialog's own focus handling, which runs as the observer of its opening (queued before this).
  queueMicrotask(() => gatewayForms.cfg.token.focus());
}

// ---- Gateway set-up helpers: Test connection and Use this computer's OpenClaw, in both overlays ----

const MODELS_PATH = '/v1/models';
const TESTING_TEXT = 'Asking the gateway…';
const READING_LOCAL_TEXT = "Reading this computer's OpenClaw configuration…";
const IMPORTED_TEXT = "Filled in from this computer's OpenClaw. Save to keep it.";
const IMPORTED_ONBOARDING_TEXT = "Filled in from this computer's OpenClaw. Next keeps it.";
const NOT_A_MODEL_LIST_TEXT = "The gateway's answer has no list of models. Is the address right?";

/* The address and token fields of one overlay, its two buttons and its result line. */
function gatewayForm(prefix) {
  return {
    address: ui[prefix + 'Openclaw'],
    token: ui[prefix + 'Token'],
    test: ui[prefix + 'TestConnection'],
    useLocal: ui[prefix + 'UseLocal'],
    result: ui[prefix + 'GatewayResult'],
    importedText: prefix === 'ob' ? IMPORTED_ONBOARDING_TEXT : IMPORTED_TEXT,
  };
}

const gatewayForms = { cfg: gatewayForm('cfg'), ob: gatewayForm('ob') };

/* kind: 'ok', 'error' or '' (neutral, e.g. while waiting). A line that appears is scrolled into view: below
   the buttons it can sit past the visible end of the dialog's body, and the click would seem to do nothing. */
function showGatewayResult(form, text, kind) {
  form.result.textContent = text;
  form.result.classList.toggle('ok', kind === 'ok');
  form.result.classList.toggle('error', kind === 'error');
  if (text) form.result.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

// Model ids that stand for the default agent rather than name one.
const DEFAULT_AGENT_ALIASES = ['openclaw', 'openclaw/default'];
// Agent names shown in one result line; more are counted.
const AGENT_NAMES_SHOWN = 6;

/* The agents behind a gateway's model ids, by name and once each: "openclaw/<name>" names an agent, the aliases
   name none; an id of a server that is not OpenClaw is taken as its own name. */
function agentNames(ids) {
  const names = [];
  for (const id of ids) {
    if (typeof id !== 'string' || id === '' || DEFAULT_AGENT_ALIASES.includes(id)) continue;
    const named = /^(?:openclaw[/:]|agent:)(.+)$/.exec(id);
    const name = named ? named[1] : id;
    if (!names.includes(name)) names.push(name);
  }
  return names;
}

function connectedText(ids) {
  const names = agentNames(ids);
  if (names.length === 0) return ids.length ? 'Connected. The default agent answers.' : 'Connected. The gateway lists no agents.';
  if (names.length === 1) return 'Connected. Agent ' + names[0] + ' answers.';
  const more = names.length - AGENT_NAMES_SHOWN;
  return 'Connected. Agents: ' + names.slice(0, AGENT_NAMES_SHOWN).join(', ') + (more > 0 ? ' and ' + more + ' more.' : '.');
}

/* The model ids (agent targets) the gateway at `address` lists for `token`; rejects with an error text. */
async function askForModels(address, token) {
  if (window.__HOST__) {
    const ids = JSON.parse(await window.__HOST__.core.invoke('test_gateway_connection', { openclawUrl: address, token }));
    if (!Array.isArray(ids)) throw NOT_A_MODEL_LIST_TEXT;
    return ids;
  }
  const response = await fetch(address + MODELS_PATH, { headers: { Authorization: 'Bearer ' + token } });
  const body = await response.text();
  if (!response.ok) throw 'HTTP ' + response.status + ': ' + body;
  let value;
  try {
    value = JSON.parse(body);
  } catch {
    const type = mediaType(response.headers.get('content-type')) || sniffedType(body);
    throw 'The gateway answered with ' + type + ', not a model list. Is the address right?';
  }
  if (!value || !Array.isArray(value.data)) throw NOT_A_MODEL_LIST_TEXT;
  return value.data.map((model) => model && model.id);
}

/* The result line for a failed test: the same hints as the chat's error lines, with what the gateway said. */
function connectionFailureText(err) {
  const text = errorText(err);
  const answered = /^HTTP (\d{3}): ?([\s\S]*)$/.exec(text);
  const status = answered ? Number(answered[1]) : 0;
  const hint = gatewayErrorHint(status, text);
  if (answered) {
    const said = gatewayErrorText(status, answered[2]);
    return hint ? hint + ' (' + said + ')' : said;
  }
  return hint || text;
}

async function testGatewayConnection(form) {
  const checked = checkGatewayAddress(form.address.value.trim() || DEFAULTS.openclaw);
  if (checked.error) {
    showGatewayResult(form, checked.error, 'error');
    form.address.focus();
    return;
  }
  await whileBusy(form.test, async () => {
    showGatewayResult(form, TESTING_TEXT, '');
    try {
      showGatewayResult(form, connectedText(await askForModels(checked.address, form.token.value.trim())), 'ok');
    } catch (err) {
      showGatewayResult(form, connectionFailureText(err), 'error');
    }
  });
}

/* Fills in the fields from the local gateway's configuration; nothing is saved until the user saves. */
async function useLocalGateway(form) {
  await whileBusy(form.useLocal, async () => {
    showGatewayResult(form, READING_LOCAL_TEXT, '');
    try {
      const found = JSON.parse(await window.__HOST__.core.invoke('read_local_openclaw_config'));
      form.address.value = found.openclawUrl;
      form.token.value = found.token;
      showGatewayResult(form, form.importedText, 'ok');
    } catch (err) {
      showGatewayResult(form, errorText(err), 'error');
    }
  });
}

for (const form of Object.values(gatewayForms)) {
  form.test.addEventListener('click', () => testGatewayConnection(form));
  // Only the host can read a file of this computer; a plain browser has no such button.
  form.useLocal.hidden = !window.__HOST__;
  form.useLocal.addEventListener('click', () => useLocalGateway(form));
}

/*
 * Save: an address that cannot be used is refused in place and nothing is saved. Everything else takes effect at
 * once; the dialog closes when the token is kept, and stays open with the reason when the keyring refused it.
 */
async function saveSettings() {
  const form = gatewayForms.cfg;
  const checked = checkGatewayAddress(form.address.value.trim() || DEFAULTS.openclaw);
  if (checked.error) {
    showGatewayResult(form, checked.error, 'error');
    form.address.focus();
    return;
  }
  const avatar = ui.cfgAvatar.value.trim() || DEFAULTS.avatar;
  const avatarChanged = avatar !== config.avatar;
  const failure = await whileBusy(ui.settingsSave, async () => {
    const tokenKept = updateConfig({
      avatar,
      openclaw: checked.address,
      token: form.token.value.trim(),
      displayName: ui.cfgDisplayName.value.trim(),
      alwaysOnTop: ui.cfgAlwaysOnTop.checked,
      readElsewhere: ui.cfgReadElsewhere.checked,
      conversationMemory: ui.cfgMemory.value === MEMORY_MIREO ? MEMORY_MIREO : MEMORY_GATEWAY,
    }, { retryToken: true });
    if (window.__HOST__) {
      setWindowAlwaysOnTop(config.alwaysOnTop).catch((e) => console.error('[Mireo] setAlwaysOnTop error:', e));
    }
    if (config.displayName) showName(config.displayName);
    if (avatarChanged) initAvatar();
    return tokenKept;
  });
  if (failure) {
    form.address.value = config.openclaw;
    showGatewayResult(form, tokenSaveFailedText(failure), 'error');
    return;
  }
  closeSettings();
}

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

function shouldShowOnboarding() {
  // A token that could not be read (a keyring that stayed locked, say) is not a first start.
  if (credentialReadError) return false;
  try {
    if (localStorage.getItem(ONBOARDED_KEY) !== null) return false;
    if (localStorage.getItem(LEGACY_CONFIG_KEY) !== null) return false;
  } catch (e) {
    // without storage the flag cannot be read; the token alone decides
  }
  return !config.token;
}

function goToOnboardingStep(n) {
  for (const el of ui.onboardingOverlay.querySelectorAll('.onboarding-step, .dot')) {
    const step = Number(el.dataset.step);
    el.classList.toggle('active', el.classList.contains('dot') ? step <= n : step === n);
  }
}

function endOnboarding() {
  try {
    localStorage.setItem(ONBOARDED_KEY, '1');
  } catch (e) {
    reportStorageFailure(e);
  }
  ui.onboardingOverlay.classList.remove('open');
  initAvatar();
}

function showOnboarding() {
  ui.onboardingOverlay.classList.add('open');
  ui.obAvatar.value = config.avatar || DEFAULT_AVATAR_ID;
  ui.obOpenclaw.value = config.openclaw || DEFAULT_OPENCLAW;
  ui.obToken.value = config.token || '';
  showGatewayResult(gatewayForms.ob, '', '');
  goToOnboardingStep(0);
}

// The token whose failed save the gateway step has already shown; Next then goes on with it kept in memory.
let onboardingWarnedToken = null;

// Wired once: onboarding runs at most once per page life.
ui.obNext0.addEventListener('click', () => {
  config.avatar = ui.obAvatar.value.trim() || DEFAULT_AVATAR_ID;
  goToOnboardingStep(1);
});
ui.obBack1.addEventListener('click', () => goToOnboardingStep(0));
ui.obNext1.addEventListener('click', async () => {
  const form = gatewayForms.ob;
  const checked = checkGatewayAddress(form.address.value.trim() || DEFAULT_OPENCLAW);
  if (checked.error) {
    showGatewayResult(form, checked.error, 'error');
    form.address.focus();
    return;
  }
  const failure = await whileBusy(ui.obNext1,
    () => updateConfig({ openclaw: checked.address, token: form.token.value.trim() }, { retryToken: true }));
  if (failure && onboardingWarnedToken !== config.token) {
    onboardingWarnedToken = config.token;
    showGatewayResult(form, tokenSaveFailedText(failure), 'error');
    return;
  }
  goToOnboardingStep(2);
});
ui.obFinish.addEventListener('click', endOnboarding);
ui.obSkip.addEventListener('click', () => {
  saveConfig(config);
  endOnboarding();
});
