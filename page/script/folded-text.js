// Long texts in the chat: one longer than FOLD_AFTER shows folded, its opening and "Show all", which puts the
// whole text in its place in blocks the engine skips while they are out of view.

import { drawText, N_, t } from './i18n.js';
import { ui } from './ui.js';

// An entry longer than this shows folded, its opening and "Show all": a pasted blob of any length costs the list
// (and the start that shows it again) no more than a page of text.
export const FOLD_AFTER = 3000;
const FOLDED_LENGTH = 2000;
// How far back from the fold a space or line end is looked for, so that the opening ends between words.
const FOLD_BACK_MAX = 200;
const SHOW_ALL_TEXT = N_('Show all');
// Shown whole, the text goes into blocks of about this many characters, each skipped by the engine while it is
// out of view.
const SHOWN_BLOCK_LENGTH = 8 * 1024;

/* The opening of a long text, ending between words where one ends near the fold. */
function foldedText(text) {
  let end = FOLDED_LENGTH;
  const gap = Math.max(text.lastIndexOf(' ', end), text.lastIndexOf('\n', end));
  if (gap > end - FOLD_BACK_MAX) end = gap;
  // Never half of a character written as two UTF-16 units.
  else if (/[\uD800-\uDBFF]/.test(text[end - 1])) end -= 1;
  return text.slice(0, end).trimEnd() + '…';
}

/* "Show all" under a folded text: the whole text takes the opening's place, in blocks drawn as they come into
   view. */
function createShowAll(bubble, text, markup) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'msg-show-all';
  drawText(button, () => t(SHOW_ALL_TEXT));
  button.addEventListener('click', (e) => {
    e.stopPropagation();
    const whole = document.createDocumentFragment();
    for (const piece of textBlocks(text)) {
      const block = document.createElement('div');
      block.className = 'msg-chunk full';
      block.innerHTML = markup(piece);
      whole.appendChild(block);
    }
    while (bubble.firstChild && bubble.firstChild !== button) bubble.firstChild.remove();
    const focused = document.activeElement === button;
    button.replaceWith(whole);
    if (focused) (bubble.tabIndex >= 0 ? bubble : ui.msgInput).focus({ preventScroll: true });
  });
  return button;
}

/* The text in pieces of about SHOWN_BLOCK_LENGTH, each cut after a line end where there is one near its end. */
function textBlocks(text) {
  const pieces = [];
  for (let from = 0; from < text.length;) {
    let end = Math.min(text.length, from + SHOWN_BLOCK_LENGTH);
    if (end < text.length) {
      const line = text.lastIndexOf('\n', end);
      if (line > end - SHOWN_BLOCK_LENGTH / 4) end = line + 1;
      else if (/[\uD800-\uDBFF]/.test(text[end - 1])) end -= 1;
    }
    pieces.push(text.slice(from, end));
    from = end;
  }
  return pieces;
}

/* `text` into `bubble` folded (as `markup` draws it), with the "Show all" that unfolds it. */
export function appendFolded(bubble, text, markup) {
  bubble.innerHTML = markup(foldedText(text));
  bubble.appendChild(createShowAll(bubble, text, markup));
}
