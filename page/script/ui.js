// The page's elements, looked up once, its icons, and a guard for buttons that work for a while.

/* Every element of the page's markup that has an id, looked up once, under its id in camel case: ui.msgInput is
   #msg-input. Elements made later by the script are kept by the code that makes them. */
export const ui = Object.freeze(Object.fromEntries([...document.querySelectorAll('[id]')]
  .map((node) => [node.id.replace(/-([a-z0-9])/g, (_, c) => c.toUpperCase()), node])));

/* Icon markup for elements whose icon changes at run time (the markup holds the initial ones). */
const ICON_PATHS = {
  chat: '<path d="M12 3a9 8.5 0 0 1 0 17 9.6 9.6 0 0 1-3.6-.7L3 21l1.5-4.6A8.2 8.2 0 0 1 3 11.5 9 8.5 0 0 1 12 3z"/>',
  video: '<rect x="2" y="6" width="14" height="12" rx="2"/><path d="M22 8l-6 4 6 4z"/>',
  videoOff: '<path d="M10.5 6H14a2 2 0 0 1 2 2v3.5l6-3.5v8"/><path d="M16 16a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h2"/><path d="M2 2l20 20"/>',
  volume: '<path d="M2 9h4l5-4v14l-5-4H2z"/><path d="M15.5 8.5a5 5 0 0 1 0 7"/><path d="M19 5a10 10 0 0 1 0 14"/>',
  volumeLow: '<path d="M2 9h4l5-4v14l-5-4H2z"/><path d="M15.5 8.5a5 5 0 0 1 0 7"/>',
  volumeMute: '<path d="M2 9h4l5-4v14l-5-4H2z"/><path d="M22 9l-6 6"/><path d="M16 9l6 6"/>',
  close: '<path d="M18 6L6 18" stroke-width="2.5"/><path d="M6 6l12 12" stroke-width="2.5"/>',
  pause: '<rect x="5" y="4" width="5" height="16" rx="1.5" fill="currentColor" stroke="none"/><rect x="14" y="4" width="5" height="16" rx="1.5" fill="currentColor" stroke="none"/>',
  copy: '<rect x="9" y="9" width="13" height="13" rx="2"/><path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1"/>',
  speak: '<path d="M2 9h4l5-4v14l-5-4H2z"/><path d="M15.5 8.5a5 5 0 0 1 0 7"/>',
  check: '<path d="M20 6L9 17l-5-5" stroke="#4ade80" stroke-width="2.5"/>',
  send: '<path d="M22 2L15 22l-4-9-9-4z"/><path d="M22 2L11 13"/>',
  stopTurn: '<rect x="6" y="6" width="12" height="12" rx="2" fill="currentColor" stroke="none"/>',
};

/* Returns the markup of one line icon at the given size in px. */
export function icon(name, size = 16) {
  return '<svg width="' + size + '" height="' + size + '" viewBox="0 0 24 24" fill="none" stroke="currentColor"' +
    ' stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + ICON_PATHS[name] + '</svg>';
}

/* Runs work() with the button disabled, so it cannot be pressed twice. A disabled button loses the keyboard focus
   to the page itself, so a keyboard user's place would be lost: the focus goes back to the button when it had it
   and nothing else took it meanwhile. */
export async function whileBusy(button, work) {
  const hadFocus = document.activeElement === button;
  button.disabled = true;
  try {
    return await work();
  } finally {
    button.disabled = false;
    const now = document.activeElement;
    if (hadFocus && (now === null || now === document.body) && button.offsetParent !== null) button.focus();
  }
}
