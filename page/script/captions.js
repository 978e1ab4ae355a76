// The caption line under the avatar when it is shown alone: the piece being spoken, by the avatar or by this
// computer's voice (or, muted, that would be), the line of what the agent does while it works, and the chat's
// warnings. When nothing can speak the reply (the avatar away and no voice in its place), the reply's own text as
// it arrives. Each stays until the next one, and a new turn clears a warning of the last one; a piece longer than
// the lines shown moves on a line at a time, at about the pace it is spoken. The line is a polite live region,
// heard only while it is shown.

import { onReplyText } from './growing-bubble.js';
import { onLanguageChange } from './i18n.js';
import { onChatLine } from './message-list.js';
import { cleanMarkdown } from './speakable.js';
import { onSpeechPiece, replyHeard } from './speech.js';
import { ui } from './ui.js';

// About how fast the avatar speaks, in characters a second: a longer piece moves on by a line per so much text.
const SPOKEN_CHARS_PER_SECOND = 15;

export let captionText = '';
// What the caption shows: 'piece', 'activity', 'warning' or 'reply' (the reply's text as it arrives).
let captionKind = '';
// The caption's text as a function of the language in force, when it is Mireo's own (the line of what the agent
// does); null for what is shown as it came.
let captionDraw = null;
let stepTimer = null;

/* Shows `text` as the caption, in place of the one before; an empty text changes nothing. `text` may be a function
   that gives it in the language in force. */
export function showCaption(text, kind = 'piece') {
  const line = String((typeof text === 'function' ? text() : text) || '').trim();
  if (!line) return;
  captionText = line;
  captionKind = kind;
  captionDraw = typeof text === 'function' ? text : null;
  ui.captionText.textContent = line;
  ui.caption.classList.add('shown');
  followCaption();
}

/* The reply so far, its newest lines in view, while nothing speaks it. */
function showReplySoFar(text) {
  if (replyHeard()) return;
  const line = cleanMarkdown(text);
  if (!line) return;
  clearTimeout(stepTimer);
  captionText = line;
  captionKind = 'reply';
  captionDraw = null;
  ui.captionText.textContent = line;
  ui.caption.classList.add('shown');
  ui.captionText.scrollTop = ui.captionText.scrollHeight;
}

function clearCaption() {
  clearTimeout(stepTimer);
  captionText = '';
  captionKind = '';
  captionDraw = null;
  ui.captionText.textContent = '';
  ui.caption.classList.remove('shown');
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
  const shown = Math.max(1, Math.round(box.clientHeight / lineHeight));
  if (captionKind === 'reply') {
    box.scrollTop = box.scrollHeight;
    return;
  }
  if (lines <= shown) return;
  const perLine = (captionText.length / lines / SPOKEN_CHARS_PER_SECOND) * 1000;
  let first = 0;
  const step = () => {
    first += 1;
    box.scrollTop = first * lineHeight;
    if (first + shown < lines) stepTimer = setTimeout(step, perLine);
  };
  stepTimer = setTimeout(step, perLine * shown);
}

// While nothing speaks, the reply's own text carries it; its pieces would only interrupt it.
onSpeechPiece((text) => {
  if (replyHeard()) showCaption(text, 'piece');
});
onReplyText(showReplySoFar);
// Plain notices (Mireo went to the tray, say) are the chat's; a warning stays until the next turn begins.
onChatLine((kind, text) => {
  if (kind === 'activity') showCaption(text, 'activity');
  else if (String(text).startsWith('⚠')) showCaption(text, 'warning');
});
document.addEventListener('thinking:start', () => {
  if (captionKind === 'warning') clearCaption();
});
onLanguageChange(() => {
  if (captionDraw) showCaption(captionDraw, captionKind);
});
