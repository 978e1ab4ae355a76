// The settings: the one live record `config`, stored in web storage without the token, and the token in the
// host's credential store. Only this module changes `config`: the others read it and call updateConfig().

import { checkGatewayAddress } from './address.js';
import { errorText } from './errors.js';
import { hostBridge, invokeHost } from './host.js';
import { N_, t } from './i18n.js';
import { notify } from './notices.js';
import { DEFAULT_AVATAR_ID, DEFAULT_OPENCLAW } from './outside-addresses.js';

const CONFIG_KEY = 'mireo-config';
export const LEGACY_CONFIG_KEY = 'pelta-config';

// Who keeps the conversation: the gateway (by its session key), or Mireo, which then sends the recent history.
export const MEMORY_GATEWAY = 'gateway';
export const MEMORY_MIREO = 'mireo';

export const DEFAULTS = Object.freeze({
  avatar: DEFAULT_AVATAR_ID,
  openclaw: DEFAULT_OPENCLAW,
  token: '',
  displayName: '',
  alwaysOnTop: true,
  conversationMemory: MEMORY_GATEWAY,
  // Messages that reach the gateway's conversation from elsewhere (another channel, a reminder) are spoken.
  readElsewhere: true,
  notifyElsewhere: true,
  // The avatar starts on the first clause of a long first sentence rather than waiting for the sentence's end.
  firstPause: true,
  // While the avatar is away, this computer's own voice (the desktop's speech service) speaks the replies.
  systemVoice: true,
  // The path of a CA file whose certificates the host trusts beside the built-in roots ('' for none).
  caFile: '',
});

// The token value last read from or handed to the credential store, so that saving hands over only changes.
let credentialToken = '';
// Why the credential store last failed to take the token (a later explicit save tries again), or ''.
let credentialWriteError = '';
// Why the start-up read of the token failed, or ''.
export let credentialReadError = '';
// Web storage refused a write once already; the user has been told.
let storageWriteFailed = false;
// Called after every change made through updateConfig().
const changeListeners = [];

const TTS_SPEED_MIN = 0.5;
const TTS_SPEED_MAX = 1.5;
// The words of a line that open Settings at the token field.
export const ENTER_TOKEN_WORDS = N_('Enter it again in Settings');

/* Tells the user once that web storage refuses to keep the settings; `reason` is added when it is known. */
export function reportStorageFailure(e, reason = '') {
  console.error('[Mireo] Could not save settings:', e);
  if (storageWriteFailed) return;
  storageWriteFailed = true;
  notify(reason
    ? t('Your settings could not be stored on this computer, so they will not be kept after Mireo closes ({reason}).', { reason })
    : t('Your settings could not be stored on this computer, so they will not be kept after Mireo closes.'));
}

/* The host knows when its storage folder cannot be written; the web view keeps quiet about it. */
export async function checkDataFolder() {
  if (!hostBridge()) return;
  try {
    const problem = await invokeHost('check_data_folder');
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
  textOr('caFile', DEFAULTS.caFile, (v) => v.trim());
  if ('token' in stored && typeof stored.token !== 'string') cfg.token = '';
  if ('alwaysOnTop' in stored && typeof stored.alwaysOnTop !== 'boolean') {
    cfg.alwaysOnTop = DEFAULTS.alwaysOnTop;
    mended.push('alwaysOnTop');
  }
  for (const key of ['readElsewhere', 'notifyElsewhere', 'firstPause', 'systemVoice']) {
    if (key in stored && typeof stored[key] !== 'boolean') {
      cfg[key] = DEFAULTS[key];
      mended.push(key);
    }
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

export function loadConfig() {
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

export const config = loadConfig();

/*
 * Stores the record and hands a changed token to the credential store. Returns a promise of '' when the token is
 * kept (or nothing had to be handed over), else the reason it is not; it never rejects. `retryToken` hands the
 * token over again after an earlier failure (an explicit save by the user).
 */
export function saveConfig({ retryToken = false } = {}) {
  const cfg = config;
  const token = typeof cfg.token === 'string' ? cfg.token : '';
  const changed = token !== credentialToken;
  // Remembered without the token itself, so that a start that finds none knows one was meant to be there.
  if (changed) cfg.gatewayTokenSet = token !== '';
  writeStoredRecord(cfg);
  if (!changed && !(retryToken && credentialWriteError)) return Promise.resolve('');
  credentialToken = token;
  if (!hostBridge()) return Promise.resolve('');
  // An empty token is handed over too: it deletes the stored one.
  return Promise.resolve()
    .then(() => invokeHost('set_gateway_token', { token }))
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
export function updateConfig(changes, options) {
  Object.assign(config, changes);
  const saved = saveConfig(options);
  for (const listener of changeListeners) listener();
  return saved;
}

/* Changes settings for now only; the next save stores them. */
export function stageConfig(changes) {
  Object.assign(config, changes);
}

/* `listener()` is called after each change made through updateConfig(). */
export function onConfigChange(listener) {
  changeListeners.push(listener);
}

/* The line shown where a token could not be stored. */
export function tokenSaveFailedText(reason) {
  return t('Your gateway token could not be saved in the keyring: {reason}. It is kept for this session only.', { reason });
}

/* The line shown where the stored token could not be read, and where it was not kept: {enter} stands for the words
   that open Settings at the token field. */
export function tokenReadFailedText(reason) {
  // TRANSLATORS: {enter} is "Enter it again in Settings", translated on its own.
  return t('Your gateway token could not be read from the keyring: {reason}. {enter}.', { reason, enter: t(ENTER_TOKEN_WORDS) });
}

export function tokenNotKeptText() {
  // TRANSLATORS: {enter} is "Enter it again in Settings", translated on its own.
  return t('Your gateway token was not kept. {enter}.', { enter: t(ENTER_TOKEN_WORDS) });
}

/* Start-up token step: a token found in the stored record moves to the credential store, else it is read from there. */
export async function loadGatewayToken() {
  if (config.token) {
    // Handed over in the background; start-up does not wait for the keyring.
    saveConfig().then((failure) => {
      if (failure) notify(tokenSaveFailedText(failure));
    });
    return;
  }
  if (!hostBridge()) return;
  try {
    const token = await invokeHost('get_gateway_token');
    if (typeof token === 'string' && token) {
      config.token = token;
      credentialToken = token;
    }
  } catch (e) {
    credentialReadError = errorText(e);
    console.error('[Mireo] Could not read the gateway token:', e);
  }
}
