// Voice mode and what the widget says: the mic and stop buttons, and the widget's events (ready, speech begun and
// ended, its listening state, what the user said, its errors).

import {
  avatarAway, frameWindow, onAvatarPresence, postToWidget, setVoiceActive, showSpeedIfSupported, widgetListening,
  widgetOrigin, widgetReady, widgetVoiceActive,
} from './avatar.js';
import { sendMessage } from './conversation.js';
import { drawText, N_, t } from './i18n.js';
import { addMessage } from './message-list.js';
import { clearSpeech, speechBegan, speechEnded } from './speech.js';
import { flashErrorDot, setStatusDot } from './status-dot.js';
import { icon, ui } from './ui.js';

export const VOICE_MODE_AWAY_TEXT =
  N_('Voice mode needs the avatar, which cannot be reached now: it listens through the avatar. Type your message instead.');

const TRANSCRIPT_IGNORED_TEXT = '[Mireo] A transcript came while voice mode is off; it was ignored.';
const WIDGET_SOURCES = ['semblanco-voice', 'semblanco'];
const VOICE_STATE_CLASS = { LISTENING: 'listening', RECORDING: 'recording', PROCESSING: 'processing', SPEAKING: 'speaking' };
const VOICE_STATE_CLASSES = Object.values(VOICE_STATE_CLASS);
const VOICE_STATE_DOT = { LISTENING: 'connected', RECORDING: 'connected', PROCESSING: 'thinking', SPEAKING: 'speaking' };

function updateStopButton(speaking) {
  ui.stopBtn.innerHTML = icon(speaking ? 'pause' : 'close');
  drawText(ui.stopBtn, () => (speaking ? t('Interrupt') : t('Stop')), 'title');
}

function clearVoiceStateClasses() {
  ui.micBtn.classList.remove(...VOICE_STATE_CLASSES);
}

function setStopButtonShown(shown) {
  ui.stopBtn.classList.toggle('visible', shown);
}

function onWidgetStateChanged(st) {
  // Own properties only: a state named like an Object property ("toString") is just an unknown state.
  const known = (table) => typeof st === 'string' && Object.prototype.hasOwnProperty.call(table, st);
  if (st === 'IDLE') setVoiceActive(false);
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
  sendMessage(text, { spoken: true });
}

function onWidgetMessage(e) {
  const d = e.data;
  if (!d || typeof d !== 'object') return;
  // Only the widget in our frame may drive the page: its window, its origin and its tag.
  if (!e.source || e.source !== frameWindow() || e.origin !== widgetOrigin()) return;
  if (!WIDGET_SOURCES.includes(d.source)) return;
  switch (d.event || d.type) {
    case 'ready':
      widgetReady(d);
      break;
    case 'transcript':
      onWidgetTranscript(d.text);
      break;
    case 'speakStart':
      setStatusDot('speaking');
      updateStopButton(true);
      speechBegan();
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
drawText(ui.stopBtn, () => t('Stop'), 'title');

// The avatar listens in voice mode: gone, it cannot, and voice mode ends with a word why.
onAvatarPresence(({ away }) => {
  if (!away || !widgetVoiceActive) return;
  setVoiceActive(false);
  clearVoiceStateClasses();
  setStopButtonShown(false);
  updateStopButton(false);
  sayVoiceModeAway();
});

/* Voice mode while the avatar is away: says why it cannot work (once a press). */
export function sayVoiceModeAway() {
  addMessage('⚠ ' + t(VOICE_MODE_AWAY_TEXT), 'system');
}

ui.micBtn.addEventListener('click', () => {
  if (avatarAway && !widgetVoiceActive) {
    sayVoiceModeAway();
    return;
  }
  if (!widgetListening()) return;
  if (widgetVoiceActive) {
    postToWidget({ type: 'stopVoice' });
    setVoiceActive(false);
    clearVoiceStateClasses();
    setStopButtonShown(false);
  } else {
    postToWidget({ type: 'startVoice', mode: 'continuous' });
    setVoiceActive(true);
    ui.micBtn.classList.add('listening');
    setStopButtonShown(true);
  }
});

ui.stopBtn.addEventListener('click', () => {
  if (!widgetListening()) return;
  clearSpeech();
  if (ui.statusDot.className === 'speaking') {
    // Interrupt only: the widget goes back to listening by itself.
    postToWidget({ type: 'stopSpeaking' });
    return;
  }
  postToWidget({ type: 'stopSpeaking' });
  postToWidget({ type: 'stopVoice' });
  setVoiceActive(false);
  clearVoiceStateClasses();
  setStopButtonShown(false);
  updateStopButton(false);
});
