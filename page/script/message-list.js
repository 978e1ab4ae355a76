// The list of bubbles: what was said, one bubble each, the older ones leaving the page and coming back as the
// list is scrolled, the typing indicator with the line of what the agent does, and the chat's show/hide toggle.

import { announce } from './announce.js';
import { plainMarkup, renderMd } from './markdown.js';
import { cleanMarkdown } from './speakable.js';
import { appendFolded, FOLD_AFTER } from './folded-text.js';
import { drawText, N_, t } from './i18n.js';
import { appendLinkedText, createSendAgain } from './line-actions.js';
import { speakNow, voiceForPieces } from './speech.js';
import { keepInTranscript } from './transcript-file.js';
import { noteText } from './turn-outcomes.js';
import { icon, ui } from './ui.js';

const COPY_FEEDBACK_MS = 1500;
export const SPEAK_AWAY_TITLE = N_("Speak: the avatar is away, so this computer's voice reads it");
export const SPEAK_AWAY_TEXT = N_("The avatar is away: this computer's voice reads the reply.");
const EARLIER_DIVIDER_TEXT = N_('Earlier');
// A gateway that has not answered yet in this run may still be starting its agent (that can take from seconds to
// over a minute): after this long with nothing, the typing indicator says so, until the first words come.
const SLOW_START_MS = 3000;
export const SLOW_START_TEXT = N_('The gateway is still starting the agent…');
// The list holds about this many bubbles; older ones leave the page and come back, this many at a time, when the
// list is scrolled to its top. The web view's memory then stays flat however long Mireo runs.
const MESSAGES_KEPT = 200;
const MESSAGES_RESTORED = 50;
// How many bubbles that left the page are kept to come back (the rest are in the transcript file).
const LEFT_LIST_KEPT = 2000;
const RESTORE_SCROLL_TOP = 40;
export let typingBubble = null;
// Whether a reply has come from the gateway in this run; until then a slow wait gets SLOW_START_TEXT.
let gatewayAnswered = false;
let slowStartTimer = null;
// What each bubble shows ({ type, text, hint, note, earlier }), so that one that left the page can be made again.
const bubbleEntries = new WeakMap();
// Bubbles that left the top of the list, oldest first.
let leftTheList = [];
// Asked for older bubbles when the list is scrolled to its top and none are left to bring back; resolves with
// [{ type, text, hint, note }] oldest first, or [] (set by whoever keeps the conversation).
let olderEntriesSource = null;
let restoring = false;
// Told the line of what the agent does ('activity') and each system line ('system') as the list shows them (set
// by whoever shows them elsewhere too).
let lineListener = null;

const HIDE_CHAT_TEXT = N_('Hide the chat');
const SHOW_CHAT_TEXT = N_('Show the chat');

/* The toggle says what a press does, and is read as pressed while the chat shows. */
function showChatToggle(listShown) {
  ui.chatToggleBtn.classList.toggle('active', listShown);
  drawText(ui.chatToggleBtn, () => t(listShown ? HIDE_CHAT_TEXT : SHOW_CHAT_TEXT), 'title');
  ui.chatToggleBtn.setAttribute('aria-pressed', String(listShown));
}

// The list starts shown; its toggle appears with the first bubble.
ui.chatToggleBtn.style.display = 'none';
showChatToggle(true);

/*
 * Shows one bubble. A system line may offer to send a failed message again: `sendAgain`, when given, is called
 * once by its button.
 */
export function addMessage(text, type = 'agent', hint = '', { sendAgain = null } = {}) {
  const bubble = createBubble(text, type, hint);
  if (type === 'system' && sendAgain) bubble.appendChild(createSendAgain(sendAgain));
  if (type === 'agent') {
    announce(bubble.textContent);
  } else if (type === 'system') {
    const line = hint ? text + ' ' + hint : text;
    announce(line);
    if (lineListener) lineListener('system', line);
  }
  appendBubble(bubble);
  if (type === 'user' || type === 'system') keepInTranscript(type, text, hint);
  return bubble;
}

/* A bubble as addMessage shows it, not yet in the list; `note` is a reply's closing line ("Stopped."). */
function createBubble(text, type, hint = '', note = '') {
  const bubble = document.createElement('div');
  rememberBubble(bubble, { type, text, hint, note, earlier: false });
  bubble.className = 'msg ' + type;
  const markup = type === 'agent' ? renderMd : plainMarkup;
  if (text.length > FOLD_AFTER) appendFolded(bubble, text, markup);
  else if (type === 'system') appendLinkedText(bubble, text);
  else bubble.innerHTML = markup(text);
  if (type === 'agent') {
    // Reached by Tab, so that its actions show for keyboard users as they do under the pointer.
    bubble.tabIndex = 0;
    if (note) bubble.appendChild(createNote(noteText(note), 'msg-note'));
    bubble.appendChild(createMessageActions(text));
  } else if (hint) {
    const note = bubble.appendChild(createNote('', 'msg-hint'));
    if (type === 'system') appendLinkedText(note, hint);
    else note.textContent = hint;
  }
  return bubble;
}


/* What `bubble` shows, so that it can be made again once it has left the page. */
export function rememberBubble(bubble, entry) {
  bubbleEntries.set(bubble, entry);
}

/* The bubble type for a kept entry's role. */
export function entryType(role) {
  if (role === 'user') return 'user';
  if (role === 'system') return 'system';
  return 'agent';
}

function createDivider() {
  const divider = document.createElement('div');
  divider.className = 'earlier msg-divider';
  divider.setAttribute('role', 'separator');
  const label = document.createElement('span');
  label.className = 'msg-divider-label';
  drawText(label, () => t(EARLIER_DIVIDER_TEXT));
  divider.appendChild(label);
  return divider;
}

/*
 * The conversation as it was before this run ([{ role: 'user' | 'assistant', text }], oldest first), shown above
 * this run's bubbles with a divider under it. It replaces what an earlier call showed, so showing it again after
 * a reconnect adds nothing twice. Nothing of it is announced or spoken: it was all said before.
 */
export function showEarlierMessages(entries) {
  for (const old of ui.messages.querySelectorAll(':scope > .earlier')) old.remove();
  leftTheList = leftTheList.filter((entry) => !entry.earlier);
  if (entries.length === 0) return;
  const atBottom = listAtBottom();
  const earlier = document.createDocumentFragment();
  for (const entry of entries) {
    const type = entryType(entry.role);
    const note = entry.note || '';
    const bubble = createBubble(entry.text, type, type === 'system' ? note : '', type === 'agent' ? note : '');
    bubble.classList.add('earlier');
    bubbleEntries.get(bubble).earlier = true;
    earlier.appendChild(bubble);
  }
  earlier.appendChild(createDivider());
  ui.messages.insertBefore(earlier, ui.messages.firstChild);
  if (atBottom) scrollListToEnd();
  ui.chatToggleBtn.style.display = '';
}

/* Whether the list of earlier bubbles shows (the gateway's or the file's). */
export function earlierShown() {
  return ui.messages.querySelector(':scope > .earlier') !== null;
}

/* Whether the list shows its end (within a few pixels of rounding). */
function listAtBottom() {
  return ui.messages.scrollHeight - ui.messages.scrollTop - ui.messages.clientHeight < 4;
}

export function scrollListToEnd() {
  ui.messages.scrollTop = ui.messages.scrollHeight;
}

export function appendBubble(bubble) {
  if (bubble.classList.contains('agent')) gatewayAnswered = true;
  ui.messages.appendChild(bubble);
  if (typingBubble && typingBubble.parentNode === ui.messages) ui.messages.appendChild(typingBubble);
  trimList();
  scrollListToEnd();
  ui.chatToggleBtn.style.display = '';
}

/* The oldest bubbles beyond MESSAGES_KEPT leave the page; what they showed is kept to bring them back. */
function trimList() {
  let extra = ui.messages.querySelectorAll(':scope > .msg:not(.typing)').length - MESSAGES_KEPT;
  // In the order they are shown; the divider goes with them when it comes first, and comes back in its place.
  while (extra > 0 || (ui.messages.firstElementChild && ui.messages.firstElementChild.classList.contains('msg-divider'))) {
    const first = ui.messages.firstElementChild;
    if (!first || first === typingBubble) break;
    if (first.classList.contains('msg-divider')) {
      leftTheList.push({ divider: true, earlier: true });
    } else {
      const entry = bubbleEntries.get(first);
      if (entry) leftTheList.push(entry);
      extra--;
    }
    first.remove();
  }
  if (leftTheList.length > LEFT_LIST_KEPT) leftTheList.splice(0, leftTheList.length - LEFT_LIST_KEPT);
}

/* Brings back up to MESSAGES_RESTORED older bubbles above the first one, where the list is scrolled to. */
async function restoreOlder() {
  if (restoring) return;
  restoring = true;
  try {
    let entries = leftTheList.splice(Math.max(0, leftTheList.length - MESSAGES_RESTORED));
    if (entries.length === 0 && olderEntriesSource) entries = await olderEntriesSource(MESSAGES_RESTORED);
    if (entries.length === 0) return;
    const older = document.createDocumentFragment();
    for (const entry of entries) {
      if (entry.divider) {
        older.appendChild(createDivider());
        continue;
      }
      const bubble = createBubble(entry.text, entry.type, entry.hint || '', entry.note || '');
      if (entry.earlier) bubble.classList.add('earlier');
      Object.assign(bubbleEntries.get(bubble), { earlier: !!entry.earlier });
      older.appendChild(bubble);
    }
    // The bubbles in view stay where they are on the screen.
    const fromBottom = ui.messages.scrollHeight - ui.messages.scrollTop;
    ui.messages.insertBefore(older, ui.messages.firstChild);
    ui.messages.scrollTop = ui.messages.scrollHeight - fromBottom;
  } finally {
    restoring = false;
  }
}

/* Where older bubbles come from once none that left the page are left: source(limit) resolves with entries. */
export function setOlderEntriesSource(source) {
  olderEntriesSource = source;
}

ui.messages.addEventListener('scroll', () => {
  if (ui.messages.scrollTop < RESTORE_SCROLL_TOP) restoreOlder();
}, { passive: true });

/* Empties the list, and forgets what left it. */
export function clearMessages() {
  for (const node of [...ui.messages.children]) if (node !== typingBubble) node.remove();
  leftTheList = [];
}

/* A line of plain text inside a bubble, under what it belongs to. */
export function createNote(text, className) {
  const note = document.createElement('div');
  note.className = className;
  note.textContent = text;
  return note;
}

/* Copy and Speak for one agent bubble; both act on the reply as received, not on its rendering. */
export function createMessageActions(text) {
  const bar = document.createElement('div');
  bar.className = 'msg-actions';
  const copyBtn = createActionButton(N_('Copy'), 'copy');
  copyBtn.addEventListener('click', () => {
    // The clipboard is missing outside a secure context; a failed copy shows nothing.
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(text))
      .then(() => {
        copyBtn.innerHTML = icon('check');
        setTimeout(() => { copyBtn.innerHTML = icon('copy'); }, COPY_FEEDBACK_MS);
      }, () => {});
  });
  const speakBtn = createActionButton(N_('Speak'), 'speak');
  speakBtn.addEventListener('click', () => {
    const why = speakNow(cleanMarkdown(text));
    if (why) addMessage('⚠ ' + why, 'system');
    else if (voiceForPieces() === 'computer') announce(t(SPEAK_AWAY_TEXT));
  });
  // Its name says which voice reads the reply, as it is about to be pressed.
  const nameSpeak = () => {
    drawText(speakBtn, () => (voiceForPieces() === 'computer' ? t(SPEAK_AWAY_TITLE) : t('Speak')), 'title', 'aria-label');
  };
  speakBtn.addEventListener('mouseenter', nameSpeak);
  speakBtn.addEventListener('focus', nameSpeak);
  bar.append(copyBtn, speakBtn);
  return bar;
}

function createActionButton(title, iconName) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'msg-action-btn';
  button.innerHTML = icon(iconName);
  drawText(button, () => t(title), 'title');
  return button;
}

export function showTypingIndicator() {
  if (typingBubble) return;
  typingBubble = document.createElement('div');
  typingBubble.className = 'msg typing';
  const dots = document.createElement('div');
  dots.className = 'typing-dots';
  dots.append(document.createElement('span'), document.createElement('span'), document.createElement('span'));
  typingBubble.appendChild(dots);
  ui.messages.appendChild(typingBubble);
  scrollListToEnd();
  if (!gatewayAnswered) slowStartTimer = setTimeout(showSlowStart, SLOW_START_MS);
}

function showSlowStart() {
  if (!typingBubble) return;
  showTypingLine('typing-wait', () => t(SLOW_START_TEXT));
  announce(t(SLOW_START_TEXT));
}

/* One quiet line of the typing indicator, of the class given (a text, or a function that gives it in the language in
   force); '' takes it away. The line makes the indicator taller: a list that was at its end stays there, so the line
   is seen whole. */
function showTypingLine(className, text) {
  if (!typingBubble) return;
  const atBottom = listAtBottom();
  let line = typingBubble.querySelector('.' + className);
  if (!text) {
    if (line) line.remove();
    return;
  }
  if (!line) {
    line = document.createElement('div');
    line.className = className;
    typingBubble.appendChild(line);
  }
  drawText(line, text);
  if (atBottom) scrollListToEnd();
}

/* One plain line in the typing indicator saying what the agent does now (a text, or a function that gives it in the
   language in force); '' takes it away. An agent at work has started: the line that said it may still be starting
   goes. */
export function showActivity(text) {
  if (!typingBubble) return;
  if (text) {
    clearTimeout(slowStartTimer);
    showTypingLine('typing-wait', '');
  }
  showTypingLine('typing-activity', text);
  if (text && lineListener) lineListener('activity', text);
}

/* listener(kind, text) hears the line of what the agent does ('activity') and every system line ('system'). */
export function onChatLine(listener) {
  lineListener = listener;
}

export function hideTypingIndicator() {
  clearTimeout(slowStartTimer);
  if (!typingBubble) return;
  typingBubble.remove();
  typingBubble = null;
}

/* Shows the list when the user had hidden it: a reply has come. */
export function showList() {
  if (!ui.messages.classList.contains('hidden')) return;
  ui.messages.classList.remove('hidden');
  showChatToggle(true);
}

ui.chatToggleBtn.addEventListener('click', (e) => {
  e.stopPropagation();
  const hidden = ui.messages.classList.toggle('hidden');
  showChatToggle(!hidden);
});
