// What a system line of the chat lets the user do: the words of it that name a field of Settings open Settings
// there (the words and the opener are set by whoever knows Settings), and a failed message's Send again.

import { drawText, N_, t } from './i18n.js';
import { plainMarkup } from './markdown.js';
import { ui } from './ui.js';

const SEND_AGAIN_TEXT = N_('Send again');

// Words of a line that take the user to a field of Settings: [{ words, field }] (the words' English source), and
// what opens Settings there. A line holds them in the language it was said in: the one in force, or English.
let settingsLinks = [];
let openSettingsAt = null;

/*
 * `text` into `el` as plain markup (long runs breakable), the words of it that name a field of Settings as a link
 * that opens Settings there.
 */
export function appendLinkedText(el, text) {
  const appendPlain = (piece) => el.insertAdjacentHTML('beforeend', plainMarkup(piece));
  let rest = String(text);
  while (rest) {
    let next = null;
    for (const link of settingsLinks) {
      for (const words of new Set([t(link.words), link.words])) {
        const at = rest.indexOf(words);
        if (at !== -1 && (!next || at < next.at)) next = { at, words, field: link.field };
      }
    }
    if (!next || !openSettingsAt) {
      appendPlain(rest);
      return;
    }
    if (next.at > 0) appendPlain(rest.slice(0, next.at));
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'msg-link';
    button.textContent = next.words;
    const { field } = next;
    button.addEventListener('click', () => openSettingsAt(field));
    el.append(button);
    rest = rest.slice(next.at + next.words.length);
  }
}

/* The words in system lines that open Settings at a field ([{ words, field }]), and `open(field)`, which does. */
export function setSettingsLinks(links, open) {
  settingsLinks = links;
  openSettingsAt = open;
}

/* The row under a failed message's line with its Send again button, which works once. */
export function createSendAgain(sendAgain) {
  const row = document.createElement('div');
  row.className = 'msg-actions msg-line-actions';
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'msg-line-btn';
  drawText(button, () => t(SEND_AGAIN_TEXT));
  button.addEventListener('click', () => {
    row.remove();
    // The focus was on the button: it goes where the reply will come.
    if (document.activeElement === document.body) ui.msgInput.focus();
    sendAgain();
  });
  row.appendChild(button);
  return row;
}
