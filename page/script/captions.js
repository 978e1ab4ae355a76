// The caption line under the avatar when it is shown alone: the piece the avatar speaks (or, muted, would speak),
// the line of what the agent does while it works, and the chat's warnings. Each stays until the next one; a piece
// longer than two lines moves on a line at a time, at about the pace it is spoken. The line is a polite live
// region, heard only while it is shown.

import { onChatLine } from './message-list.js';
import { onSpeechPiece } from './speech.js';
import { ui } from './ui.js';

// About how fast the avatar speaks, in characters a second: a longer piece moves on by a line per so much text.
const SPOKEN_CHARS_PER_SECOND = 15;
const LINES_SHOWN = 2;

export let captionText = '';
let stepTimer = null;

/* Shows `text` as the caption, in place of the one before; an empty text changes nothing. */
export function showCaption(text) {
  const line = String(text || '').trim();
  if (!line) return;
  captionText = line;
  ui.captionText.textContent = line;
  ui.caption.classList.add('shown');
  followCaption();
}

/* Starts the caption at its first line and, when it takes more than two, moves it on a line at a time. Called
   again when the caption comes into view: laid out while hidden, it had no lines to count. */
export function followCaption() {
  clearTimeout(stepTimer);
  const box = ui.captionText;
  box.scrollTop = 0;
  const lineHeight = parseFloat(getComputedStyle(box).lineHeight);
  if (!(lineHeight > 0)) return;
  const lines = Math.round(box.scrollHeight / lineHeight);
  if (lines <= LINES_SHOWN) return;
  const perLine = (captionText.length / lines / SPOKEN_CHARS_PER_SECOND) * 1000;
  let first = 0;
  const step = () => {
    first += 1;
    box.scrollTop = first * lineHeight;
    if (first + LINES_SHOWN < lines) stepTimer = setTimeout(step, perLine);
  };
  stepTimer = setTimeout(step, perLine * LINES_SHOWN);
}

onSpeechPiece(showCaption);
onChatLine((_kind, text) => showCaption(text));
