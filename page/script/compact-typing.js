// Typing to the avatar alone: the message box, shown small under the avatar, opened by its button or by a key
// typed while the avatar alone has the focus, and closed by Escape (which first stops a reply that runs) or by the
// way back to the full window. What is sent goes as from the full window; the reply is in its caption.

import { compactMode } from './compact-mode.js';
import { focusMessageBox } from './message-box.js';
import { ui } from './ui.js';

let typing = false;

/* Shows or hides the small message box; shown, it has the focus. */
function setTyping(on) {
  typing = on && compactMode;
  document.body.classList.toggle('compact-typing', typing);
  ui.compactTypeBtn.setAttribute('aria-expanded', String(typing));
  if (typing) focusMessageBox();
}

/* A key that types a character, pressed outside any field: the start of a message. */
function typesText(e) {
  if (e.ctrlKey || e.altKey || e.metaKey || e.isComposing || e.key.length !== 1 || e.key === ' ') return false;
  const target = e.target instanceof Element ? e.target : null;
  return !target || !target.closest('input, textarea, select, [contenteditable]');
}

ui.compactTypeBtn.addEventListener('click', () => setTyping(!typing));

document.addEventListener('keydown', (e) => {
  if (!compactMode || typing || e.defaultPrevented || !typesText(e)) return;
  // The box takes the focus before the key's own input, so the key's character lands in it.
  setTyping(true);
});

// The box's own Escape stops a reply that runs first (message-box.js, loaded before this, listens first); one
// more closes the box.
ui.msgInput.addEventListener('keydown', (e) => {
  if (!typing || e.key !== 'Escape' || e.defaultPrevented || e.isComposing) return;
  e.preventDefault();
  setTyping(false);
  ui.compactTypeBtn.focus();
});

// The full window shows its own message box; the avatar alone starts again without one.
new MutationObserver(() => {
  if (typing && !document.body.classList.contains('compact')) setTyping(false);
}).observe(document.body, { attributes: true, attributeFilter: ['class'] });
