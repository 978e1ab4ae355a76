// The pieces the avatar speaks, one at a time: the next goes once the last one ended. While the avatar is away
// (not loaded, failed, or gone mid-reply), the same pieces go to this computer's voice, in the same order and at
// the same pace; when the avatar comes back it takes over, from the piece that was being spoken.

import { isMuted, onMuteShown } from './audio.js';
import {
  avatarAway, avatarGone, avatarTtsProvider, onAvatarPresence, postToWidget, widgetListening,
} from './avatar.js';
import { N_, t } from './i18n.js';
import { guessLanguage } from './reply-language.js';
import { config, onConfigChange } from './settings.js';
import { cleanMarkdown } from './speakable.js';
import {
  prepareSystemVoice, speakWithSystemVoice, stopSystemVoice, systemVoiceUsable,
} from './system-voice.js';

// A widget that has not begun a piece this long after it was asked, or not ended it this long after it began
// (plus so much a character), is not there to speak any more: it went away mid-reply.
const WIDGET_BEGIN_MS = 10000;
const WIDGET_END_MS = 20000;
const WIDGET_END_PER_CHAR_MS = 120;
// How much of the reply so far the language is guessed from.
const LANGUAGE_SAMPLE_CHARS = 600;
export const AWAY_VOICE_OFF_TEXT = N_("The avatar is away and this computer's voice is off (Settings).");
export const AWAY_NO_VOICE_TEXT = N_("The avatar is away and this computer's voice cannot speak.");

export const speakQueue = [];
export let currentlySpeaking = false;
// The piece being spoken: { text, voice: 'avatar' | 'computer' }, else null.
let speaking = null;
let widgetWatch = null;
// The text of the reply being spoken, for the guess of its language (from the first piece after a clear).
let replySoFar = '';
// Told each piece as a voice is asked to speak it, or, while muted or with no voice, as it would have been (set
// by whoever shows captions).
let pieceListener = null;

/* listener(text) hears every piece spoken now, or that would be spoken were it not muted. */
export function onSpeechPiece(listener) {
  pieceListener = listener;
}

function tellPiece(text) {
  if (pieceListener) pieceListener(text);
}

/* A "speak" message; it names a speed only where the voice provider honours one and it differs from normal. */
function speakMessage(text) {
  const msg = { type: 'speak', text };
  if (avatarTtsProvider === 'elevenlabs' && config.ttsSpeed !== 1.0) msg.speed = config.ttsSpeed;
  return msg;
}

/* Which voice takes the next piece now: 'avatar', 'computer', 'wait' (the avatar is still loading) or 'none'. */
export function voiceForPieces() {
  if (!avatarAway) return widgetListening() ? 'avatar' : 'wait';
  return systemVoiceUsable() ? 'computer' : 'none';
}

/* Whether a reply is heard at all: false while the avatar is away and this computer's voice cannot stand in. */
export function replyHeard() {
  return voiceForPieces() !== 'none';
}

export function queueSpeak(text) {
  const clean = cleanMarkdown(text);
  if (!clean) return;
  // Every queued piece becomes a paid text-to-speech request, which nobody hears while muted.
  if (isMuted || voiceForPieces() === 'none') {
    tellPiece(clean);
    return;
  }
  speakQueue.push(clean);
  drainSpeakQueue();
}

/* Sends the next piece once the previous one has ended; each voice's end of a piece calls this again. */
export function drainSpeakQueue() {
  if (currentlySpeaking || speakQueue.length === 0) return;
  const voice = voiceForPieces();
  if (voice === 'wait') return;
  if (isMuted || voice === 'none') {
    speakQueue.length = 0;
    return;
  }
  const text = speakQueue.shift();
  currentlySpeaking = true;
  speaking = { text, voice };
  replySoFar = (replySoFar + ' ' + text).slice(-LANGUAGE_SAMPLE_CHARS);
  if (voice === 'avatar') {
    postToWidget(speakMessage(text));
    watchWidget(WIDGET_BEGIN_MS);
  } else {
    speakWithComputer(speaking);
  }
  tellPiece(text);
}

function speakWithComputer(piece) {
  const taken = speakWithSystemVoice(piece.text, guessLanguage(replySoFar), (state) => {
    if (speaking !== piece) return;
    if (state === 'failed') speakQueue.length = 0;
    currentlySpeaking = false;
    speaking = null;
    drainSpeakQueue();
  });
  if (!taken) {
    currentlySpeaking = false;
    speaking = null;
    speakQueue.length = 0;
  }
}

function watchWidget(ms) {
  clearTimeout(widgetWatch);
  widgetWatch = setTimeout(() => {
    widgetWatch = null;
    if (speaking && speaking.voice === 'avatar') avatarGone();
  }, ms);
}

/* Drops the pieces still waiting and forgets the one being spoken; this computer's voice falls silent (the caller
   tells the widget to stop, if it should). */
export function clearSpeech() {
  speakQueue.length = 0;
  const was = speaking;
  currentlySpeaking = false;
  speaking = null;
  replySoFar = '';
  clearTimeout(widgetWatch);
  if (was && was.voice === 'computer') stopSystemVoice();
}

/* The widget began a piece: it is there; the piece gets its time to end. */
export function speechBegan() {
  if (speaking && speaking.voice === 'avatar') {
    watchWidget(WIDGET_END_MS + WIDGET_END_PER_CHAR_MS * speaking.text.length);
  }
}

/* The widget finished a piece: the next one goes. */
export function speechEnded() {
  if (speaking && speaking.voice !== 'avatar') return;
  clearTimeout(widgetWatch);
  currentlySpeaking = false;
  speaking = null;
  drainSpeakQueue();
}

/* Speaks an already cleaned text at once. To the avatar it goes outside the queue, without touching
   currentlySpeaking; this computer's voice, which speaks one text at a time, drops the queue for it. Returns ''
   or why nothing is spoken, in the language in force. */
export function speakNow(text) {
  if (!text || isMuted) return '';
  const voice = voiceForPieces();
  if (voice === 'avatar') {
    postToWidget(speakMessage(text));
    tellPiece(text);
  } else if (voice === 'computer') {
    clearSpeech();
    speakQueue.push(text);
    drainSpeakQueue();
  } else if (voice === 'none') {
    return t(config.systemVoice === false ? AWAY_VOICE_OFF_TEXT : AWAY_NO_VOICE_TEXT);
  }
  return '';
}

/* The piece that was being spoken by the voice that just left goes first to the one that takes over. */
function handOver() {
  const piece = speaking;
  if (!piece) return;
  clearTimeout(widgetWatch);
  currentlySpeaking = false;
  speaking = null;
  if (piece.voice === 'computer') stopSystemVoice();
  else postToWidget({ type: 'stopSpeaking' });
  speakQueue.unshift(piece.text);
}

onAvatarPresence(() => {
  if (avatarAway) prepareSystemVoice();
  const next = voiceForPieces();
  if (speaking && speaking.voice !== next) handOver();
  drainSpeakQueue();
});

onConfigChange(() => {
  if (config.systemVoice === false && speaking && speaking.voice === 'computer') clearSpeech();
  if (avatarAway) prepareSystemVoice();
});

onMuteShown((muted) => {
  if (muted && speaking && speaking.voice === 'computer') clearSpeech();
});
