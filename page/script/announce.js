// What screen readers hear besides the controls themselves: one polite live region, a line per text.

import { ui } from './ui.js';

const ANNOUNCEMENTS_KEPT = 3;
const ANNOUNCE_MAX_LENGTH = 2000;

/* Hands a text to screen readers through the polite live region; each text is a new line there, so the same
   text twice is read twice. */
export function announce(text) {
  // Nobody listens to a whole long reply read out in one go, and laying out such a line stalls the page.
  const whole = String(text);
  const line = (whole.length > ANNOUNCE_MAX_LENGTH ? whole.slice(0, ANNOUNCE_MAX_LENGTH) + '…' : whole).trim();
  if (!line) return;
  const region = ui.announcer;
  const p = document.createElement('p');
  p.textContent = line;
  region.appendChild(p);
  while (region.childElementCount > ANNOUNCEMENTS_KEPT) region.firstElementChild.remove();
}
