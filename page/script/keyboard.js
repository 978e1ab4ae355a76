// Keyboard and screen readers: Settings and the first-start steps are modal (Tab stays inside, the focus comes
// back where it was), Escape closes what is open, Enter in a field takes the dialog's primary action, and the
// controls are named for screen readers. The overlays and popovers are watched rather than called into, so that
// focus, names and the modal state follow every way they open and close, rows added to them later included.

import { closePopovers } from './audio.js';
import { closeSettings } from './settings-dialog.js';
import { ui } from './ui.js';

const FOCUSABLE = 'a[href], button, input, select, textarea, iframe, [tabindex]';

/* The controls inside `container` that Tab reaches now, in document order. */
function focusables(container) {
  return [...container.querySelectorAll(FOCUSABLE)].filter((el) => !el.disabled && el.tabIndex >= 0 &&
    el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden');
}

const isField = (el) => el.matches('input:not([type="button"]):not([type="submit"]):not([type="reset"]), select, textarea');

// Settings dialog and onboarding: while one is open the rest of the page is inert, Tab stays inside it, and when
// it closes the focus goes back to where it was.
const modals = [ui.onboardingOverlay, ui.settingsOverlay].map((overlay) => ({
  overlay,
  panel: overlay.querySelector('[role="dialog"]'),
  // Where Enter in a field goes: the visible primary action.
  primary: () => focusables(overlay).find((el) => el.matches('.save-btn, .onboarding-step.active .ob-btn-primary')),
  open: false,
  opener: null,
}));

function openModal() {
  return modals.find((m) => m.open) || null;
}

/* Focuses the first field of the modal's visible part, or its first control when it has no field. */
function focusFirstField(m) {
  const controls = focusables(m.panel);
  const target = controls.find(isField) || controls.find((el) => el.matches('.ob-btn-primary')) || controls[0];
  if (!target) return;
  target.focus();
  // Typing replaces what the field was filled with, as in any dialog.
  if (target instanceof HTMLInputElement && typeof target.select === 'function' && /^(text|password|url|search)$/.test(target.type)) target.select();
}

function onModalChange(m, records) {
  const open = m.overlay.classList.contains('open');
  if (open !== m.open) {
    m.open = open;
    if (open) {
      const active = document.activeElement;
      m.opener = active && active !== document.body && !m.overlay.contains(active) ? active : null;
    }
    ui.app.inert = modals.some((x) => x.open);
    if (open) {
      focusFirstField(m);
    } else {
      const back = m.opener && m.opener.isConnected && focusables(document.body).includes(m.opener) ? m.opener : ui.msgInput;
      m.opener = null;
      if (!openModal()) back.focus();
    }
    return;
  }
  // Another part of an open modal came into view (onboarding's Next or Back): the focus goes with it. It also
  // moves on when what had it was hidden.
  const stepShown = records.some((r) => r.target.matches('.onboarding-step.active'));
  const active = document.activeElement;
  const leftBehind = active && m.panel.contains(active) && active.getClientRects().length === 0;
  if (open && (stepShown || leftBehind)) focusFirstField(m);
}

for (const m of modals) {
  new MutationObserver((records) => onModalChange(m, records))
    .observe(m.overlay, { attributes: true, attributeFilter: ['class'], subtree: true });
}

/* Tab and Shift+Tab go round inside the open modal. */
function cycleFocus(e, m) {
  const controls = focusables(m.panel);
  if (controls.length === 0) {
    e.preventDefault();
    return;
  }
  const at = controls.indexOf(document.activeElement);
  // What took the focus without being a Tab stop itself (a card of the chat that shows what is new): Tab goes on
  // from where it is, as the engine goes.
  const active = document.activeElement;
  if (at === -1 && active && active !== document.body && active !== m.panel && m.panel.contains(active)) return;
  const first = controls[0];
  const last = controls[controls.length - 1];
  if (e.shiftKey && at <= 0) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (at === -1 || at === controls.length - 1)) {
    e.preventDefault();
    first.focus();
  }
}

// The popovers: their buttons say whether they are open; opening moves the focus to the slider, closing brings
// it back to the button when it was inside.
export const popovers = [[ui.volumeBtn, ui.volumePopover], [ui.speedBtn, ui.speedPopover]].map(([button, popover]) => ({
  button,
  popover,
  open: false,
}));

for (const p of popovers) {
  p.button.setAttribute('aria-haspopup', 'dialog');
  p.button.setAttribute('aria-expanded', 'false');
  new MutationObserver(() => {
    const open = p.popover.classList.contains('open');
    if (open === p.open) return;
    p.open = open;
    p.button.setAttribute('aria-expanded', String(open));
    if (open) p.popover.querySelector('.popover-slider').focus();
    else if (p.popover.contains(document.activeElement) || document.activeElement === document.body) p.button.focus();
  }).observe(p.popover, { attributes: true, attributeFilter: ['class'] });
}

document.addEventListener('keydown', (e) => {
  if (e.defaultPrevented || e.isComposing) return;
  const m = openModal();
  if (e.key === 'Escape') {
    if (popovers.some((p) => p.open)) {
      e.preventDefault();
      closePopovers();
    } else if (m && m.overlay === ui.settingsOverlay) {
      // As the cross: what was typed is dropped.
      e.preventDefault();
      closeSettings();
    }
    return;
  }
  // WebKitGTK reports Shift+Tab (the ISO_Left_Tab key) with the key "Unidentified"; its key code is still Tab's.
  const tab = e.key === 'Tab' || e.keyCode === 9;
  // Without a dialog, Tab goes round the page too: past its last control the web view would hand the focus to
  // the window itself, a stop where nothing shows the focus.
  if (!m) {
    if (tab) cycleFocus(e, { panel: document.body });
    return;
  }
  if (tab) {
    cycleFocus(e, m);
    return;
  }
  if (e.key === 'Enter' && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey && e.target instanceof Element &&
      m.panel.contains(e.target) && isField(e.target)) {
    const action = m.primary();
    if (action) {
      e.preventDefault();
      action.click();
    }
  }
});

// The title opens the settings from the keyboard as it does on click.
ui.avatarTitle.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter' && e.key !== ' ') return;
  e.preventDefault();
  ui.avatarTitle.click();
});

// Room kept around a control that gets the focus inside a scrolling box: its focus ring is drawn outside it.
const FOCUS_ROOM_PX = 8;
// What is brought into view with a focused control of Settings: its row, label and hint with it.
const FOCUS_GROUP = '.field, .checkbox-row, .gateway-tools, .link-pairing, .clear-confirm';

// Whether a pointer button is down: a control it presses gets the focus under it, and must stay there.
let pointerDown = false;
document.addEventListener('pointerdown', () => { pointerDown = true; }, true);
for (const name of ['pointerup', 'pointercancel']) document.addEventListener(name, () => { pointerDown = false; }, true);

/*
 * A control that gets the focus inside Settings' body or the chat's list is scrolled wholly into it, ring and
 * row: the engines scroll only until its box touches the edge, which left a field half under Settings' Save bar
 * and a link of the chat's last line cut off. Not for a press of the pointer: the box would move the control away
 * from under it before the button is let go, and the click would miss.
 */
function keepFocusInView(e) {
  const el = e.target;
  if (!(el instanceof Element) || pointerDown) return;
  const box = el.closest('.settings-body, #messages');
  if (!box) return;
  const group = (box.matches('.settings-body') && el.closest(FOCUS_GROUP)) || el;
  const view = box.getBoundingClientRect();
  const r = group.getBoundingClientRect();
  const self = el.getBoundingClientRect();
  // The control itself first, when its row is taller than the box.
  const top = r.height + 2 * FOCUS_ROOM_PX > view.height ? self.top : r.top;
  const bottom = r.height + 2 * FOCUS_ROOM_PX > view.height ? self.bottom : r.bottom;
  if (bottom + FOCUS_ROOM_PX > view.bottom) box.scrollTop += bottom + FOCUS_ROOM_PX - view.bottom;
  else if (top - FOCUS_ROOM_PX < view.top) box.scrollTop -= view.top - (top - FOCUS_ROOM_PX);
}
document.addEventListener('focusin', keepFocusInView);

// The avatar frame shows a ring when Tab brought the focus to it. Its page is another site's: WebKitGTK then
// matches neither :focus nor :focus-visible on the frame and sends it no focus event. A ring on every click into
// the widget would only distract, so the frame is looked at once Tab has moved the focus.
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Tab' && e.keyCode !== 9) return;
  setTimeout(() => ui.avatarFrame.classList.toggle('keyboard-focus', document.activeElement === ui.avatarFrame), 0);
}, true);
const frameLeft = () => {
  if (document.activeElement !== ui.avatarFrame) ui.avatarFrame.classList.remove('keyboard-focus');
};
window.addEventListener('focus', frameLeft);
document.addEventListener('focusin', frameLeft);

// Each slider is read with the value shown under it ("40%", "1.25x").
for (const [slider, value] of [[ui.volumeSlider, ui.volumeValue], [ui.speedSlider, ui.speedValue]]) {
  const sync = () => slider.setAttribute('aria-valuetext', value.textContent);
  sync();
  new MutationObserver(sync).observe(value, { childList: true, characterData: true, subtree: true });
}

// Icons are drawing only; each control is named by its title or text.
for (const svg of document.querySelectorAll('svg')) svg.setAttribute('aria-hidden', 'true');
