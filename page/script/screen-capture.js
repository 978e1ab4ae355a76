// Pictures of the screen (offered by the host only): the picture that goes with the next message, taken, shown,
// removed, sent once, given back when its turn fails.

import { announce } from './announce.js';
import { errorText } from './errors.js';
import { gatewayErrorHint } from './gateway-answers.js';
import { hostDesktop } from './host.js';
import { drawText, joinSentences, N_, t } from './i18n.js';
import { focusMessageBox, putBackInMessageBox } from './message-box.js';
import { addMessage } from './message-list.js';
import { ui } from './ui.js';

// A picture of the screen is taken only on a press of the button or of the shortcut, shows above the message box
// at once, and goes with the next message, once; the history keeps only the text. Nothing of it is stored.

// Sent for the user, in their language, when a picture goes without a text.
export const SCREEN_QUESTION_TEXT = N_('What do you see on my screen?');
const SCREEN_ATTACHED_TEXT = N_('A picture of your screen goes with your next message.');
const SCREEN_REMOVED_TEXT = N_('The picture of your screen was removed.');
const SCREEN_BAD_ANSWER_TEXT = N_('The host sent no usable picture of the screen. Nothing was attached.');
const PICTURE_REFUSED_HINT = N_('The gateway or its model did not take the picture. It is back above the message box with your text: remove it to send the text alone.');
const PICTURE_BACK_HINT = N_('Your text and the picture are back in the message box, to send again.');
const PICTURE_TYPES = { 'image/jpeg': 'jpg', 'image/png': 'png' };
// The answers by which a gateway refuses what a message carries rather than the message.
const PICTURE_REFUSED_STATUSES = [400, 413, 415];

// The picture waiting above the message box: { mimeType, data (base64), width, height, bytes }, else null.
export let screenPicture = null;
let capturing = false;

function hostCapture() {
  const desktop = hostDesktop();
  return desktop && typeof desktop.captureScreen === 'function' ? desktop : null;
}

function pictureAddress(picture) {
  return 'data:' + picture.mimeType + ';base64,' + picture.data;
}

function usablePicture(p) {
  return !!p && typeof p === 'object' && Object.prototype.hasOwnProperty.call(PICTURE_TYPES, p.mimeType) &&
    typeof p.data === 'string' && p.data !== '' && Number.isFinite(p.width) && Number.isFinite(p.height);
}

function showScreenPicture(picture) {
  screenPicture = picture;
  ui.screenPictureImg.src = pictureAddress(picture);
  ui.screenPicture.classList.add('shown');
}

export function hideScreenPicture() {
  screenPicture = null;
  ui.screenPicture.classList.remove('shown');
  ui.screenPictureImg.removeAttribute('src');
}

/* Takes a picture of the screen Mireo is on and puts it above the message box, in place of one waiting there. */
export async function captureScreen() {
  const desktop = hostCapture();
  if (!desktop || capturing) return;
  capturing = true;
  ui.screenBtn.setAttribute('aria-busy', 'true');
  try {
    const picture = await desktop.captureScreen();
    if (!usablePicture(picture)) throw new Error(t(SCREEN_BAD_ANSWER_TEXT));
    showScreenPicture(picture);
    announce(t(SCREEN_ATTACHED_TEXT));
  } catch (e) {
    addMessage('⚠ ' + errorText(e), 'system');
  } finally {
    capturing = false;
    ui.screenBtn.removeAttribute('aria-busy');
  }
  if (!document.querySelector('.settings-overlay.open, .onboarding-overlay.open')) focusMessageBox();
}

function removeScreenPicture() {
  if (!screenPicture) return;
  hideScreenPicture();
  announce(t(SCREEN_REMOVED_TEXT));
  focusMessageBox();
}

export function screenPictureWaiting() {
  return screenPicture !== null;
}

/* The waiting picture for the message being sent (it leaves the message box), or null. */
export function takeScreenPicture() {
  const picture = screenPicture;
  if (picture) hideScreenPicture();
  return picture;
}

export function showPictureInBubble(bubble, picture) {
  const img = document.createElement('img');
  img.className = 'msg-picture';
  drawText(img, () => t('Picture of your screen'), 'alt');
  img.src = pictureAddress(picture);
  bubble.insertBefore(img, bubble.firstChild);
}

/* The newest user message of an HTTP request carries the picture as an image part; the history is left as it is. */
export function addPictureToRequest(request, picture) {
  const newest = request.messages[request.messages.length - 1];
  const content = [
    { type: 'text', text: newest.content },
    { type: 'image_url', image_url: { url: pictureAddress(picture) } },
  ];
  request.messages = [...request.messages.slice(0, -1), { role: newest.role, content }];
}

/* What a picture that goes without a text asks, in the language in force. */
export function screenQuestion() {
  return t(SCREEN_QUESTION_TEXT);
}

/* The picture as an attachment of chat.send on the live link. */
export function linkAttachment(picture) {
  return { type: 'image', mimeType: picture.mimeType, fileName: 'screen.' + PICTURE_TYPES[picture.mimeType], content: picture.data };
}

/*
 * A turn that carried a picture failed: nothing of it is lost. The picture goes back above the message box (unless
 * a newer one waits there) and the text into the box (unless the user has begun another). Returns the hint for the
 * failure's line.
 */
export function pictureTurnFailed(text, picture, status, message) {
  if (!screenPicture) showScreenPicture(picture);
  if (text !== screenQuestion()) putBackInMessageBox(text);
  if (PICTURE_REFUSED_STATUSES.includes(status)) return t(PICTURE_REFUSED_HINT);
  return joinSentences(gatewayErrorHint(status, message), t(PICTURE_BACK_HINT));
}

function onScreenHostEvent(e) {
  const d = e.detail || {};
  if (d.type === 'capture-screen') captureScreen();
}

ui.screenBtn.classList.toggle('available', !!hostCapture());
ui.screenBtn.addEventListener('click', captureScreen);
ui.screenPictureRemove.addEventListener('click', removeScreenPicture);
window.addEventListener('mireo:host', onScreenHostEvent);
