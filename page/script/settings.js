// Shared with the other sections: config (read it; change it with updateConfig(changes) or saveConfig(cfg)),
// checkGatewayAddress(text), loadGatewayToken(), tokenSaveFailedText(reason), the outside addresses and defaults.

// Outside addresses, in one place. A test run (also of the real host) may point the widget and its API at a
// fake on this machine through localStorage; only a plain http address on the loopback counts, so a stray
// value can never send users anywhere else.
const WIDGET_SITE = 'https://app.semblanco.ai';
const AVATAR_API = 'https://api.semblanco.ai';
const DASHBOARD_URL = 'https://app.semblanco.ai/dashboard';
const GATEWAY_DOCS_URL = 'https://docs.openclaw.ai/gateway/authentication';
const DEFAULT_AVATAR_ID = 'mR7eQx2LpVa';

function loopbackOverride(key) {
  try {
    const value = localStorage.getItem(key);
    if (!value) return '';
    const url = new URL(value);
    if (url.protocol === 'http:' && (url.hostname === '127.0.0.1' || url.hostname === 'localhost')) return url.origin;
  } catch (e) {
    // storage unavailable or not an address: the real services apply
  }
  return '';
}

const widgetBase = loopbackOverride('mireo-test-widget-base') || WIDGET_SITE;
const avatarApiBase = loopbackOverride('mireo-test-api-base') || AVATAR_API;

const CONFIG_KEY = 'mireo-config';
const LEGACY_CONFIG_KEY = 'pelta-config';
const ONBOARDED_KEY = 'mireo-onboarded';

const isAndroidEmulator = /android/i.test(navigator.userAgent);
if (isAndroidEmulator) document.body.style.zoom = '1.15';

// An Android emulator reaches the loopback of the machine it runs on under 10.0.2.2.
const DEFAULT_OPENCLAW = isAndroidEmulator ? 'http://10.0.2.2:18789' : 'http://localhost:18789';

// Who keeps the conversation: the gateway (by its session key), or Mireo, which then sends the recent history.
const MEMORY_GATEWAY = 'gateway';
const MEMORY_MIREO = 'mireo';

const DEFAULTS = Object.freeze({
  avatar: DEFAULT_AVATAR_ID,
  openclaw: DEFAULT_OPENCLAW,
  token: '',
  displayName: '',
  alwaysOnTop: true,
  conversationMemory: MEMORY_GATEWAY,
  // Messages that reach the gateway's conversation from elsewhere (another channel, a reminder) are spoken.
  readElsewhere: true,
});

// The token value last read from or handed to the credential store, so that saving hands over only changes.
let credentialToken = '';
// Why the credential store last failed to take the token (a later explicit save tries again), or ''.
let credentialWriteError = '';
// Why the start-up read of the token failed, or ''.
let credentialReadError = '';
// Web storage refused a write once already; the user has been told.
let storageWriteFailed = false;

const TTS_SPEED_MIN = 0.5;
const TTS_SPEED_MAX = 1.5;
const STORAGE_FAILED_TEXT = 'Your settings could not be stored on this computer, so they will not be kept after Mireo closes.';
const TOKEN_READ_FAILED_PREFIX = 'Your gateway token could not be read from the keyring: ';
const TOKEN_READ_FAILED_SUFFIX = '. Enter it again in Settings.';
const TOKEN_NOT_KEPT_TEXT = 'Your gateway token was not kept. Enter it again in Settings.';
const TOKEN_SAVE_FAILED_PREFIX = 'Your gateway token could not be saved in the keyring: ';
const TOKEN_SAVE_FAILED_SUFFIX = '. It is kept for this session only.';

/*
 * A gateway address as typed, checked: { address } ready to have the request path appended, or { error } saying
 * why it cannot be used. "127.0.0.1:18789" and "localhost:18789" get "http://" in front; only http and https
 * addresses with a host pass, so no request can ever go to the page's own scheme or run as script.
 */
function checkGatewayAddress(text) {
  if (typeof text !== 'string') return { error: 'The gateway address is not a text.' };
  if (text.trim() === '') return { error: 'The gateway address is empty.' };
  let written = text.trim();
  // "host:port" reads like a scheme followed by a number; anything else before a colon is a scheme.
  const hasScheme = /^[a-z][a-z0-9+.-]*:/i.test(written) && !/^[^:/?#]+:\d+(?:[/?#]|$)/.test(written);
  if (!hasScheme) written = 'http://' + written;
  // A bare number would pass as an IPv4 address in numeric form; it is far more likely a port alone.
  if (/^https?:\/\/\d+(?:[/?#]|$)/i.test(written)) return { error: '"' + text.trim() + '" is not a host name.' };
  let url;
  try {
    url = new URL(written);
  } catch (e) {
    return { error: '"' + text.trim() + '" is not a valid address.' };
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    return { error: 'The gateway address must start with http:// or https://, not ' + url.protocol + '.' };
  }
  if (!url.hostname) return { error: 'The gateway address has no host name.' };
  // Browsers differ in what they let through in a host (a blank, say); only a name, IPv4 or [IPv6] is one.
  if (!/^(?:[a-z0-9-]+\.)*[a-z0-9-]+\.?$|^\[[0-9a-f:.]+\]$/i.test(url.hostname)) {
    return { error: '"' + text.trim() + '" is not a valid address.' };
  }
  if (url.username || url.password) {
    return { error: 'The gateway address must not hold a user name or password; the token goes in its own field.' };
  }
  if (url.search || url.hash) return { error: 'The gateway address must not hold "?" or "#".' };
  // The request path is appended as is, so a trailing slash would double it.
  return { address: url.origin + url.pathname.replace(/\/+$/, '') };
}

/* Tells the user once that web storage refuses to keep the settings; `reason` is added when it is known. */
function reportStorageFailure(e, reason = '') {
  console.error('[Mireo] Could not save settings:', e);
  if (storageWriteFailed) return;
  storageWriteFailed = true;
  const line = reason ? STORAGE_FAILED_TEXT.replace(/\.$/, ' (' + reason + ').') : STORAGE_FAILED_TEXT;
  // Deferred: a failure while the script is still starting up comes before the message list exists.
  setTimeout(() => addMessage('⚠ ' + line, 'system'), 0);
}

/* The host knows when its storage folder cannot be written; the web view keeps quiet about it. */
async function checkDataFolder() {
  if (!window.__HOST__) return;
  try {
    const problem = await window.__HOST__.core.invoke('check_data_folder');
    if (typeof problem === 'string' && problem) reportStorageFailure(problem, problem);
  } catch (e) {
    console.error('[Mireo] Could not check the data folder:', e);
  }
}

/* Writes the record, every field but the token; false when web storage refused. */
function writeStoredRecord(cfg) {
  const record = {};
  for (const key of Object.keys(cfg)) {
    if (key !== 'token') record[key] = cfg[key];
  }
  try {
    localStorage.setItem(CONFIG_KEY, JSON.stringify(record));
    return true;
  } catch (e) {
    reportStorageFailure(e);
    return false;
  }
}

/*
 * Each stored field on its own: a field of the wrong kind or out of range takes its default (or, for the
 * volume, goes), the others stay. Returns the names of the fields that were mended.
 */
function repairFields(cfg, stored) {
  const mended = [];
  const textOr = (key, fallback, fix) => {
    if (!(key in stored)) return;
    const value = stored[key];
    const next = typeof value === 'string' ? fix(value) : fallback;
    if (next !== value) mended.push(key);
    cfg[key] = next;
  };
  textOr('avatar', DEFAULTS.avatar, (v) => {
    // Earlier versions stored the whole widget address; keep only the short ID after "/a/".
    const m = v.match(/\/a\/([^/]+)/);
    if (m) return m[1];
    return v.trim() || DEFAULTS.avatar;
  });
  textOr('openclaw', DEFAULTS.openclaw, (v) => checkGatewayAddress(v).address || DEFAULTS.openclaw);
  textOr('displayName', DEFAULTS.displayName, (v) => v);
  if ('token' in stored && typeof stored.token !== 'string') cfg.token = '';
  if ('alwaysOnTop' in stored && typeof stored.alwaysOnTop !== 'boolean') {
    cfg.alwaysOnTop = DEFAULTS.alwaysOnTop;
    mended.push('alwaysOnTop');
  }
  if ('readElsewhere' in stored && typeof stored.readElsewhere !== 'boolean') {
    cfg.readElsewhere = DEFAULTS.readElsewhere;
    mended.push('readElsewhere');
  }
  if ('ttsSpeed' in stored) {
    const v = stored.ttsSpeed;
    const next = typeof v === 'number' && Number.isFinite(v) ? Math.min(TTS_SPEED_MAX, Math.max(TTS_SPEED_MIN, v)) : 1.0;
    if (next !== v) mended.push('ttsSpeed');
    cfg.ttsSpeed = next;
  }
  if ('volume' in stored) {
    const v = stored.volume;
    if (typeof v === 'number' && Number.isFinite(v)) {
      const next = Math.round(Math.min(100, Math.max(0, v)));
      if (next !== v) mended.push('volume');
      cfg.volume = next;
    } else {
      // Absent reads as 100, the same as a volume never set.
      delete cfg.volume;
      mended.push('volume');
    }
  }
  if ('gatewayTokenSet' in stored && typeof stored.gatewayTokenSet !== 'boolean') {
    cfg.gatewayTokenSet = false;
    mended.push('gatewayTokenSet');
  }
  return mended;
}

function loadConfig() {
  let cfg;
  let mended = [];
  try {
    const legacy = localStorage.getItem(LEGACY_CONFIG_KEY);
    if (legacy) {
      localStorage.setItem(CONFIG_KEY, legacy);
      localStorage.removeItem(LEGACY_CONFIG_KEY);
    }
    const stored = JSON.parse(localStorage.getItem(CONFIG_KEY) || '{}');
    if (!stored || typeof stored !== 'object' || Array.isArray(stored)) throw new TypeError('settings record is not an object');
    cfg = Object.assign({}, DEFAULTS, stored);
    mended = repairFields(cfg, stored);
  } catch (e) {
    // Unreadable as a whole: the defaults, and the stored text stays until the next save replaces it.
    console.error('[Mireo] Could not read the settings, using the defaults:', e);
    cfg = Object.assign({}, DEFAULTS);
  }
  if (typeof cfg.token !== 'string') cfg.token = '';
  if (cfg.ttsSpeed === undefined || cfg.ttsSpeed === null) cfg.ttsSpeed = 1.0;
  // Records from before this setting, and unknown values, mean the gateway keeps the conversation.
  if (cfg.conversationMemory !== MEMORY_MIREO) cfg.conversationMemory = MEMORY_GATEWAY;
  if (mended.length > 0) {
    console.warn('[Mireo] Settings mended field by field:', mended.join(', '));
    writeStoredRecord(cfg);
  }
  return cfg;
}

/*
 * Stores the record and hands a changed token to the credential store. Returns a promise of '' when the token is
 * kept (or nothing had to be handed over), else the reason it is not; it never rejects. `retryToken` hands the
 * token over again after an earlier failure (an explicit save by the user).
 */
function saveConfig(cfg, { retryToken = false } = {}) {
  const token = typeof cfg.token === 'string' ? cfg.token : '';
  const changed = token !== credentialToken;
  // Remembered without the token itself, so that a start that finds none knows one was meant to be there.
  if (changed) cfg.gatewayTokenSet = token !== '';
  writeStoredRecord(cfg);
  if (!changed && !(retryToken && credentialWriteError)) return Promise.resolve('');
  credentialToken = token;
  const host = window.__HOST__;
  if (!host) return Promise.resolve('');
  // An empty token is handed over too: it deletes the stored one.
  return Promise.resolve()
    .then(() => host.core.invoke('set_gateway_token', { token }))
    .then(() => {
      credentialWriteError = '';
      return '';
    }, (e) => {
      credentialWriteError = errorText(e);
      console.error('[Mireo] Could not store the gateway token:', e);
      return credentialWriteError;
    });
}

/* Changes some settings and stores the record, as saveConfig does (and with its answer). */
function updateConfig(changes, options) {
  Object.assign(config, changes);
  const saved = saveConfig(config, options);
  // The live link follows the gateway's address, its token and the memory mode.
  configureLink();
  return saved;
}

/* The line shown where a token could not be stored. */
function tokenSaveFailedText(reason) {
  return TOKEN_SAVE_FAILED_PREFIX + reason + TOKEN_SAVE_FAILED_SUFFIX;
}

/* Start-up token step: a token found in the stored record moves to the credential store, else it is read from there. */
async function loadGatewayToken() {
  if (config.token) {
    // Handed over in the background; start-up does not wait for the keyring.
    saveConfig(config).then((failure) => {
      if (failure) addMessage('⚠ ' + tokenSaveFailedText(failure), 'system');
    });
    return;
  }
  if (!window.__HOST__) return;
  try {
    const token = await window.__HOST__.core.invoke('get_gateway_token');
    if (typeof token === 'string' && token) {
      config.token = token;
      credentialToken = token;
    }
  } catch (e) {
    credentialReadError = errorText(e);
    console.error('[Mireo] Could not read the gateway token:', e);
  }
}

let config = loadConfig();
