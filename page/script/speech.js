// The pieces the avatar speaks, one at a time: the next goes once the widget says the last one ended.

import { isMuted } from './audio.js';
import { avatarTtsProvider, postToWidget, widgetListening } from './avatar.js';
import { config } from './settings.js';
import { cleanMarkdown } from './speakable.js';

export const speakQueue = [];
export let currentlySpeaking = false;
// Told each piece as the widget is asked to speak it, or, while muted, as it would have been (set by whoever
// shows captions).
let pieceListener = null;

/* listener(text) hears every piece the avatar speaks now, or would speak were it not muted. */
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

export function queueSpeak(text) {
  const clean = cleanMarkdown(text);
  if (!clean) return;
  // Every queued piece becomes a paid text-to-speech request, which nobody hears while muted.
  if (isMuted) {
    tellPiece(clean);
    return;
  }
  speakQueue.push(clean);
  drainSpeakQueue();
}

/* Sends the next piece once the previous one has ended; the widget's "speakEnd" calls this again. */
export function drainSpeakQueue() {
  if (currentlySpeaking || speakQueue.length === 0) return;
  if (!widgetListening()) return;
  if (isMuted) {
    speakQueue.length = 0;
    return;
  }
  currentlySpeaking = true;
  const text = speakQueue.shift();
  postToWidget(speakMessage(text));
  tellPiece(text);
}

/* Drops the pieces still waiting and forgets the one being spoken (the caller tells the widget to stop, if it
   should). */
export function clearSpeech() {
  speakQueue.length = 0;
  currentlySpeaking = false;
}

/* The widget finished a piece: the next one goes. */
export function speechEnded() {
  currentlySpeaking = false;
  drainSpeakQueue();
}

/* Speaks an already cleaned text at once, outside the queue and without touching currentlySpeaking. */
export function speakNow(text) {
  if (!text || !widgetListening() || isMuted) return;
  postToWidget(speakMessage(text));
  tellPiece(text);
}
