// Shared with the other sections: initAvatar(), frameWindow(), postToWidget(msg), setStatusDot(state),
// flashErrorDot(), showName(name), and what the widget said of itself (avatarReady, avatarTtsProvider,
// avatarThumbnail, widgetVoiceActive; read only).

let avatarReady = false;
let avatarTtsProvider = '';
let widgetVoiceActive = false;
let avatarThumbnail = '';


const AVATAR_LOAD_TIMEOUT_MS = 15000;
// How long the status dot shows an error before it goes back to what the avatar is doing.
const ERROR_DOT_MS = 3000;
// After "ready": when the widget is asked for its state, and when it can take a volume (its renderer is up).
const WIDGET_STATE_DELAY_MS = 500;
const WIDGET_VOLUME_DELAY_MS = 2000;
const AVATAR_UNREACHABLE_TEXT = 'The avatar could not be loaded. Check your internet connection.';
const TRANSCRIPT_IGNORED_TEXT = '[Mireo] A transcript came while voice mode is off; it was ignored.';

// Each load of the frame gets a number, so that a late answer about an earlier load changes nothing.
let avatarLoad = 0;
let frameReady = false;

const WIDGET_SOURCES = ['semblanco-voice', 'semblanco'];
const VOICE_STATE_CLASS = { LISTENING: 'listening', RECORDING: 'recording', PROCESSING: 'processing', SPEAKING: 'speaking' };
const VOICE_STATE_CLASSES = Object.values(VOICE_STATE_CLASS);
const VOICE_STATE_DOT = { LISTENING: 'connected', RECORDING: 'connected', PROCESSING: 'thinking', SPEAKING: 'speaking' };

function widgetOrigin() {
  return new URL(widgetBase).origin;
}

/* The avatar frame's window, or null when the frame has none. */
function frameWindow() {
  return ui.avatarFrame.contentWindow || null;
}

/* Posts one message to the widget, addressed to the widget's origin only; returns whether it was posted. */
function postToWidget(msg) {
  const win = frameWindow();
  if (!win) return false;
  win.postMessage(msg, widgetOrigin());
  return true;
}

/* Sets the status dot to exactly one state: '', 'connected', 'thinking', 'speaking' or 'error'. */
function setStatusDot(state) {
  ui.statusDot.className = state || '';
}

/* Shows an error on the status dot for a while. */
function flashErrorDot() {
  setStatusDot('error');
  setTimeout(() => setStatusDot(avatarReady ? 'connected' : ''), ERROR_DOT_MS);
}

/* The message box's placeholder names whom the user talks to. */
function showNameInMessageBox(name) {
  ui.msgInput.placeholder = 'Talk to ' + name + '...';
}

/* Names the title bar, the document and the message box's placeholder. */
function showName(name) {
  ui.avatarTitle.textContent = name;
  document.title = name;
  showNameInMessageBox(name);
}

function getAvatarUrl(id) {
  // The ID is typed by the user: encoded, it can only ever name an avatar, never another path.
  return widgetBase + '/a/' + encodeURIComponent(id) + '/voice?t=' + Date.now();
}

function initAvatar() {
  if (!config.avatar) return;
  const url = getAvatarUrl(config.avatar);
  ui.avatarFrame.src = url;
  setStatusDot('');
  fetchAvatarSettings(config.avatar);
  watchAvatarLoad(url);
}

/*
 * Shows the page's own panel instead of the frame when this load of the widget does not say "ready" in time,
 * or when its site cannot be reached at all. The frame's load event cannot tell: it fires for the engine's error
 * page as well, and the frame's content is out of the page's reach. An opaque request to the same address fails
 * exactly when the site cannot be reached (no cross-origin rule applies to it).
 */
function watchAvatarLoad(url) {
  const load = ++avatarLoad;
  frameReady = false;
  showAvatarUnreachable(false);
  const giveUp = () => {
    if (load === avatarLoad && !frameReady) showAvatarUnreachable(true);
  };
  setTimeout(giveUp, AVATAR_LOAD_TIMEOUT_MS);
  fetch(url, { method: 'HEAD', mode: 'no-cors', cache: 'no-store' }).catch(giveUp);
}

function showAvatarUnreachable(shown) {
  if (ui.avatarUnreachable.classList.contains('visible') === shown) return;
  ui.avatarUnreachable.classList.toggle('visible', shown);
  if (shown) announce(AVATAR_UNREACHABLE_TEXT);
}

async function fetchAvatarSettings(shortId) {
  try {
    const res = await fetch(avatarApiBase + '/v1/consumer/avatars/' + encodeURIComponent(shortId) + '/public');
    if (!res.ok) return;
    const json = await res.json();
    const data = json && typeof json.data === 'object' && json.data ? json.data : {};
    let provider = '';
    if (typeof data.ttsProvider === 'string' && data.ttsProvider) provider = data.ttsProvider;
    else if (json && typeof json.ttsProvider === 'string') provider = json.ttsProvider;
    showSpeedIfSupported(provider);
  } catch (e) {
    console.warn('[Mireo] Could not fetch avatar settings:', e);
  }
}

function showSpeedIfSupported(provider) {
  avatarTtsProvider = provider || '';
  // Only this provider honours a speed; the check is case-sensitive on purpose.
  ui.speedBtn.style.display = provider === 'elevenlabs' ? 'inline-block' : 'none';
}

function updateStopButton(speaking) {
  ui.stopBtn.innerHTML = icon(speaking ? 'pause' : 'close');
  ui.stopBtn.title = speaking ? 'Interrupt' : 'Stop';
}

function clearVoiceStateClasses() {
  ui.micBtn.classList.remove(...VOICE_STATE_CLASSES);
}

function setStopButtonShown(shown) {
  ui.stopBtn.classList.toggle('visible', shown);
}

function onWidgetReady(d) {
  avatarReady = true;
  frameReady = true;
  showAvatarUnreachable(false);
  setStatusDot('connected');
  if (typeof d.thumbnail === 'string' && d.thumbnail) avatarThumbnail = d.thumbnail;
  const widgetName = typeof d.avatar === 'string' ? d.avatar : '';
  showName(config.displayName || widgetName || 'Mireo');
  setTimeout(() => {
    if (!frameWindow()) return;
    postToWidget({ type: 'getState' });
    postToWidget({ type: 'resumeAudio' });
  }, WIDGET_STATE_DELAY_MS);
  if (config.volume !== undefined && config.volume !== null && config.volume < 100) {
    setTimeout(() => {
      if (frameWindow()) postToWidget({ type: 'setVolume', volume: config.volume / 100 });
    }, WIDGET_VOLUME_DELAY_MS);
  }
}

function onWidgetStateChanged(st) {
  // Own properties only: a state named like an Object property ("toString") is just an unknown state.
  const known = (table) => typeof st === 'string' && Object.prototype.hasOwnProperty.call(table, st);
  if (st === 'IDLE') widgetVoiceActive = false;
  else if (known(VOICE_STATE_DOT)) setStatusDot(VOICE_STATE_DOT[st]);
  clearVoiceStateClasses();
  if (widgetVoiceActive && known(VOICE_STATE_CLASS)) ui.micBtn.classList.add(VOICE_STATE_CLASS[st]);
  setStopButtonShown(widgetVoiceActive && st !== 'IDLE');
}

/*
 * What the user said in voice mode starts a turn. The widget is another site's page: outside voice mode, which
 * only the user switches on, nothing it sends can be the user's words, and it must not make the agent act.
 */
function onWidgetTranscript(text) {
  if (typeof text !== 'string' || !text) return;
  if (!widgetVoiceActive) {
    console.log(TRANSCRIPT_IGNORED_TEXT);
    return;
  }
  setStatusDot('thinking');
  sendMessage(text);
}

function onWidgetMessage(e) {
  const d = e.data;
  if (!d || typeof d !== 'object') return;
  // Only the widget in our frame may drive the page: its window, its origin and its tag.
  if (!e.source || e.source !== frameWindow() || e.origin !== widgetOrigin()) return;
  if (!WIDGET_SOURCES.includes(d.source)) return;
  switch (d.event || d.type) {
    case 'ready':
      onWidgetReady(d);
      break;
    case 'transcript':
      onWidgetTranscript(d.text);
      break;
    case 'speakStart':
      setStatusDot('speaking');
      updateStopButton(true);
      break;
    case 'speakEnd':
      setStatusDot('connected');
      updateStopButton(false);
      speechEnded();
      break;
    case 'stateChanged':
      onWidgetStateChanged(d.state);
      break;
    case 'state':
    case 'ttsConfigChanged':
      if (typeof d.provider === 'string' && d.provider) showSpeedIfSupported(d.provider);
      break;
    case 'error':
      console.error('[Mireo] Widget error:', d.message);
      flashErrorDot();
      break;
    default:
      break;
  }
}

window.addEventListener('message', onWidgetMessage);

ui.avatarUnreachable.querySelector('.avatar-unreachable-text').textContent = AVATAR_UNREACHABLE_TEXT;
ui.avatarRetry.addEventListener('click', () => {
  initAvatar();
  // The button that had the focus is hidden now.
  if (document.activeElement === document.body) ui.msgInput.focus();
});

ui.micBtn.addEventListener('click', () => {
  if (!avatarReady || !frameWindow()) return;
  if (widgetVoiceActive) {
    postToWidget({ type: 'stopVoice' });
    widgetVoiceActive = false;
    clearVoiceStateClasses();
    setStopButtonShown(false);
  } else {
    postToWidget({ type: 'startVoice', mode: 'continuous' });
    widgetVoiceActive = true;
    ui.micBtn.classList.add('listening');
    setStopButtonShown(true);
  }
});

ui.stopBtn.addEventListener('click', () => {
  if (!avatarReady || !frameWindow()) return;
  clearSpeech();
  if (ui.statusDot.className === 'speaking') {
    // Interrupt only: the widget goes back to listening by itself.
    postToWidget({ type: 'stopSpeaking' });
    return;
  }
  postToWidget({ type: 'stopSpeaking' });
  postToWidget({ type: 'stopVoice' });
  widgetVoiceActive = false;
  clearVoiceStateClasses();
  setStopButtonShown(false);
  updateStopButton(false);
});
