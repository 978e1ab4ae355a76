// The message box and its send button, which stops the running turn while turns run (as does the Stop of the avatar
// alone, shown only then).

import { drawText, t } from './i18n.js';
import { icon, ui } from './ui.js';

const MSG_INPUT_MAX_HEIGHT = 80;

// What the box asks of the conversation: { send(text), stop(), turnRunning(), pictureWaiting() }.
let actions = null;

/* Empties the box and lets it shrink back to one line. */
export function clearMessageBox() {
  ui.msgInput.value = '';
  ui.msgInput.style.height = 'auto';
}

/* Puts a text back to send again, unless the user has begun another. */
export function putBackInMessageBox(text) {
  if (ui.msgInput.value.trim() !== '') return;
  ui.msgInput.value = text;
  fitMessageBox();
}

export function focusMessageBox() {
  ui.msgInput.focus();
}

/* While turns run, the send button stops the running one; Enter still sends (the message waits its turn). */
export function showSendAsStop(stop) {
  ui.sendBtn.innerHTML = icon(stop ? 'stopTurn' : 'send');
  nameSendButton(stop);
  ui.compactStopBtn.hidden = !stop;
  document.body.classList.toggle('turn-running', stop);
}

function nameSendButton(stop) {
  drawText(ui.sendBtn, () => (stop ? t('Stop') : t('Send')), 'title', 'aria-label');
}

function fitMessageBox() {
  ui.msgInput.style.height = 'auto';
  ui.msgInput.style.height = Math.min(ui.msgInput.scrollHeight, MSG_INPUT_MAX_HEIGHT) + 'px';
}

/* Connects the box to what sending and stopping do. */
export function connectMessageBox(what) {
  actions = what;
}

ui.chatForm.addEventListener('submit', (e) => {
  e.preventDefault();
  if (!actions) return;
  const text = ui.msgInput.value.trim();
  // A waiting picture of the screen may go without text.
  if (!text && !actions.pictureWaiting()) return;
  clearMessageBox();
  actions.send(text);
});

ui.msgInput.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && actions && actions.turnRunning() && !e.isComposing) {
    e.preventDefault();
    actions.stop();
    return;
  }
  // Enter that confirms an input-method composition is not a send.
  if (e.key !== 'Enter' || e.shiftKey || e.isComposing) return;
  e.preventDefault();
  ui.chatForm.requestSubmit();
});

ui.sendBtn.addEventListener('click', (e) => {
  if (!actions || !actions.turnRunning()) return;
  e.preventDefault();
  actions.stop();
});

ui.compactStopBtn.addEventListener('click', () => {
  if (actions && actions.turnRunning()) actions.stop();
});

ui.msgInput.addEventListener('input', fitMessageBox);
nameSendButton(false);
