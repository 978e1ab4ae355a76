// Shared with the other sections: addMessage(text, type, hint), showEarlierMessages(entries), clearMessages(),
// olderEntriesSource (set it), createGrowingBubble(),
// showTypingIndicator(), showActivity(text), hideTypingIndicator(), showSendAsStop(stop).

const MSG_INPUT_MAX_HEIGHT = 80;
const WHOLE_REDRAW_MAX_LENGTH = 64 * 1024;
// Time a frame may spend drawing a reply that arrived faster than it could be drawn.
const DRAW_BUDGET_MS = 12;
const DRAW_BATCH_LENGTH = 8 * 1024;
// Markup a block of finished paragraphs holds before the next paragraphs start a new one.
const DRAW_CHUNK_LENGTH = 8 * 1024;
const COPY_FEEDBACK_MS = 1500;
const EARLIER_DIVIDER_TEXT = 'Earlier';
// The list holds about this many bubbles; older ones leave the page and come back, this many at a time, when the
// list is scrolled to its top. The web view's memory then stays flat however long Mireo runs.
const MESSAGES_KEPT = 200;
const MESSAGES_RESTORED = 50;
// How many bubbles that left the page are kept to come back (the rest are in the transcript file).
const LEFT_LIST_KEPT = 2000;
const RESTORE_SCROLL_TOP = 40;

let typingBubble = null;
// What each bubble shows ({ type, text, hint, note, earlier }), so that one that left the page can be made again.
const bubbleEntries = new WeakMap();
// Bubbles that left the top of the list, oldest first.
let leftTheList = [];
// Asked for older bubbles when the list is scrolled to its top and none are left to bring back; resolves with
// [{ type, text, hint, note }] oldest first, or [] (set by the transcript section).
let olderEntriesSource = null;
let restoring = false;

// The list starts shown; its toggle appears with the first bubble.
ui.chatToggleBtn.style.display = 'none';
ui.chatToggleBtn.classList.add('active');

function escapeHtml(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

/*
 * Reply Markdown to markup. The reply is escaped first, so nothing in it can form an element or an attribute;
 * every later step only wraps escaped text in fixed tags without attributes.
 */
function renderMd(text) {
  let html = escapeHtml(String(text));
  html = html.replace(/```[\s\S]*?```/g, (block) => '<code>' + block.slice(3, -3).trim() + '</code>');
  html = html.replace(/`([^`]+)`/g, '<code>$1</code>');
  // "* item" lines are list items; written as "- item" here so that bold and emphasis do not pair their
  // asterisks with those of other lines.
  html = html.replace(/^\* /gm, '- ');
  html = html.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
  html = html.replace(/\*([^*]+)\*/g, '<em>$1</em>');
  html = html.replace(/^[-*] (.+)/gm, '<li>$1</li>');
  const firstItem = html.indexOf('<li>');
  if (firstItem !== -1) {
    const listEnd = html.lastIndexOf('</li>') + '</li>'.length;
    html = html.slice(0, firstItem) + '<ul>' + html.slice(firstItem, listEnd) + '</ul>' + html.slice(listEnd);
  }
  html = html.replace(/\n{2,}/g, '</p><p>');
  html = html.replace(/\n/g, '<br>');
  html = '<p>' + html + '</p>';
  // The line break that ended the list's last line would show as an empty line under the list.
  return html.replace(/<\/ul><\/p><p>/g, '</ul>').replace(/<\/ul><br>/g, '</ul>');
}

function addMessage(text, type = 'agent', hint = '') {
  const bubble = createBubble(text, type, hint);
  if (type === 'agent') announce(bubble.textContent);
  else if (type === 'system') announce(hint ? text + ' ' + hint : text);
  appendBubble(bubble);
  if (type === 'user' || type === 'system') keepInTranscript(type, text, hint);
  return bubble;
}

/* A bubble as addMessage shows it, not yet in the list; `note` is a reply's closing line ("Stopped."). */
function createBubble(text, type, hint = '', note = '') {
  const bubble = document.createElement('div');
  bubbleEntries.set(bubble, { type, text, hint, note, earlier: false });
  bubble.className = 'msg ' + type;
  if (type === 'agent') {
    bubble.innerHTML = renderMd(text);
    // Reached by Tab, so that its actions show for keyboard users as they do under the pointer.
    bubble.tabIndex = 0;
    if (note) bubble.appendChild(createNote(note, 'msg-note'));
    bubble.appendChild(createMessageActions(text));
  } else {
    bubble.textContent = text;
    if (hint) bubble.appendChild(createNote(hint, 'msg-hint'));
  }
  return bubble;
}

/* The bubble type for a kept entry's role. */
function entryType(role) {
  if (role === 'user') return 'user';
  if (role === 'system') return 'system';
  return 'agent';
}

/*
 * The conversation as it was before this run ([{ role: 'user' | 'assistant', text }], oldest first), shown above
 * this run's bubbles with a divider under it. It replaces what an earlier call showed, so showing it again after
 * a reconnect adds nothing twice. Nothing of it is announced or spoken: it was all said before.
 */
function showEarlierMessages(entries) {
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
  const divider = document.createElement('div');
  divider.className = 'earlier msg-divider';
  divider.setAttribute('role', 'separator');
  divider.textContent = EARLIER_DIVIDER_TEXT;
  earlier.appendChild(divider);
  ui.messages.insertBefore(earlier, ui.messages.firstChild);
  if (atBottom) scrollListToEnd();
  ui.chatToggleBtn.style.display = '';
}

/* Whether the list shows its end (within a few pixels of rounding). */
function listAtBottom() {
  return ui.messages.scrollHeight - ui.messages.scrollTop - ui.messages.clientHeight < 4;
}

function scrollListToEnd() {
  ui.messages.scrollTop = ui.messages.scrollHeight;
}

function appendBubble(bubble) {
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
        const divider = document.createElement('div');
        divider.className = 'earlier msg-divider';
        divider.setAttribute('role', 'separator');
        divider.textContent = EARLIER_DIVIDER_TEXT;
        older.appendChild(divider);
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

ui.messages.addEventListener('scroll', () => {
  if (ui.messages.scrollTop < RESTORE_SCROLL_TOP) restoreOlder();
}, { passive: true });

/* Empties the list, and forgets what left it. */
function clearMessages() {
  for (const node of [...ui.messages.children]) if (node !== typingBubble) node.remove();
  leftTheList = [];
}

/* A line of plain text inside a bubble, under what it belongs to. */
function createNote(text, className) {
  const note = document.createElement('div');
  note.className = className;
  note.textContent = text;
  return note;
}

/*
 * The agent bubble of a reply that is still arriving. show(text) asks for the reply so far to be drawn; drawing
 * happens at most once per animation frame, and only the part after the last finished paragraph is drawn again:
 * finished paragraphs are added once, into blocks that the engine skips while they are out of view once full, so
 * a long reply costs each frame only its newest block.
 * finish(text, note) makes it the bubble addMessage would have made (plus the note line, when one is given) and
 * resolves once it is drawn.
 */
function createGrowingBubble() {
  let bubble = null;
  let latest = '';
  let frame = 0;
  // The text up to `settled` is drawn for good, one paragraph at a time, as the markup in `settledHtml`;
  // `liveNodes` are the drawing of the rest, replaced on every frame.
  let settled = 0;
  const settledHtml = [];
  let liveNodes = [];
  let fences = 0;
  // The block finished paragraphs go into, and every block made so far.
  let chunk = null;
  let chunkLength = 0;
  const chunks = [];

  const countFences = (text) => text.split('```').length - 1;
  // Appends markup at the end of the bubble and returns the nodes it made (a long bubble's child list is never
  // counted: that would cost as much as the bubble is long).
  const append = (html) => {
    const last = bubble.lastChild;
    bubble.insertAdjacentHTML('beforeend', html);
    const added = [];
    for (let n = last ? last.nextSibling : bubble.firstChild; n; n = n.nextSibling) added.push(n);
    return added;
  };
  // A block that filled is marked full only once a frame has been drawn with all of it, the frame in which its
  // size is taken: it keeps that size while it is skipped. Two animation frames on, at least one such frame has
  // passed, whether it filled during a frame's callbacks or between frames.
  const markFull = (block) => {
    requestAnimationFrame(() => requestAnimationFrame(() => block.classList.add('full')));
  };
  // Finished paragraphs' markup, in order, into blocks.
  const appendSettled = (htmls) => {
    let part = '';
    const flush = () => {
      if (part) chunk.insertAdjacentHTML('beforeend', part);
      part = '';
    };
    for (const html of htmls) {
      if (!chunk || chunkLength >= DRAW_CHUNK_LENGTH) {
        if (chunk) {
          flush();
          markFull(chunk);
        }
        chunk = document.createElement('div');
        chunk.className = 'msg-chunk';
        chunkLength = 0;
        chunks.push(chunk);
        bubble.appendChild(chunk);
      }
      part += html;
      chunkLength += html.length;
    }
    flush();
  };

  // One paragraph at a time, within a time budget per frame: a burst of text that arrived between two frames
  // is drawn over the next few frames instead of in one long task. Returns whether some is left to draw.
  function draw(budgetMs = DRAW_BUDGET_MS) {
    frame = 0;
    if (!bubble) {
      bubble = document.createElement('div');
      bubble.className = 'msg agent';
      hideTypingIndicator();
      appendBubble(bubble);
    }
    const deadline = performance.now() + budgetMs;
    for (const node of liveNodes) node.remove();
    liveNodes = [];
    // Paragraphs end at blank lines outside code blocks; they can be drawn for good once text follows them.
    const breaks = /\n{2,}(?=[^\n])/g;
    breaks.lastIndex = settled;
    let from = settled;
    let runFences = fences;
    // Each paragraph is rendered on its own; a frame's paragraphs go into the bubble in one insertion.
    const batch = [];
    let batchLength = 0;
    let more = false;
    for (let m = breaks.exec(latest); m; m = breaks.exec(latest)) {
      runFences += countFences(latest.slice(from, m.index));
      from = m.index;
      if (runFences % 2 !== 0) continue;
      const html = renderMd(latest.slice(settled, m.index));
      batch.push(html);
      batchLength += html.length;
      fences = runFences;
      settled = m.index + m[0].length;
      if (batchLength >= DRAW_BATCH_LENGTH || performance.now() > deadline) {
        more = true;
        break;
      }
    }
    if (batch.length > 0) {
      appendSettled(batch);
      settledHtml.push(...batch);
    }
    if (more) {
      frame = requestAnimationFrame(() => draw());
      return true;
    }
    if (latest.length > settled) liveNodes = append(renderMd(latest.slice(settled)));
    scrollListToEnd();
    return false;
  }

  return {
    show(text) {
      latest = text;
      // The first fragment is shown at once (an animation frame can be long in coming on a busy machine); later
      // ones wait for the next frame, which draws all that came meanwhile.
      if (!bubble) draw();
      else if (!frame) frame = requestAnimationFrame(() => draw());
    },
    async finish(text, note = '') {
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
      if (!bubble) {
        hideTypingIndicator();
        bubble = addMessage(text, 'agent');
      } else {
        latest = text;
        // What is left is drawn frame by frame, as while the reply arrived.
        while (draw()) {
          cancelAnimationFrame(frame);
          frame = 0;
          await new Promise((resolve) => requestAnimationFrame(resolve));
        }
        // Drawn in parts, the markup matches the whole reply's unless a list or emphasis spans paragraphs (the
        // whole reply then holds one list from its first item to its last); such a reply is drawn once more,
        // whole, unless it is so long that this would freeze the page for seconds.
        if (text.length <= WHOLE_REDRAW_MAX_LENGTH) {
          // Short enough to be made exactly the bubble addMessage makes: the blocks give up their paragraphs.
          for (const block of chunks) block.replaceWith(...block.childNodes);
          const whole = renderMd(text);
          const drawn = settledHtml.join('') + (text.length > settled ? renderMd(text.slice(settled)) : '');
          if (drawn !== whole) bubble.innerHTML = whole;
        }
        bubble.tabIndex = 0;
        announce(bubble.textContent);
        bubble.appendChild(createMessageActions(text));
      }
      if (note) bubble.insertBefore(createNote(note, 'msg-note'), bubble.querySelector('.msg-actions'));
      bubbleEntries.set(bubble, { type: 'agent', text, hint: '', note, earlier: false });
      scrollListToEnd();
    },
  };
}

/* Copy and Speak for one agent bubble; both act on the reply as received, not on its rendering. */
function createMessageActions(text) {
  const bar = document.createElement('div');
  bar.className = 'msg-actions';
  const copyBtn = createActionButton('Copy', 'copy');
  copyBtn.addEventListener('click', () => {
    // The clipboard is missing outside a secure context; a failed copy shows nothing.
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(text))
      .then(() => {
        copyBtn.innerHTML = icon('check');
        setTimeout(() => { copyBtn.innerHTML = icon('copy'); }, COPY_FEEDBACK_MS);
      }, () => {});
  });
  const speakBtn = createActionButton('Speak', 'speak');
  speakBtn.addEventListener('click', () => speakNow(cleanMarkdown(text)));
  bar.append(copyBtn, speakBtn);
  return bar;
}

function createActionButton(title, iconName) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'msg-action-btn';
  button.title = title;
  button.innerHTML = icon(iconName);
  return button;
}

function showTypingIndicator() {
  if (typingBubble) return;
  typingBubble = document.createElement('div');
  typingBubble.className = 'msg typing';
  const dots = document.createElement('div');
  dots.className = 'typing-dots';
  dots.append(document.createElement('span'), document.createElement('span'), document.createElement('span'));
  typingBubble.appendChild(dots);
  ui.messages.appendChild(typingBubble);
  scrollListToEnd();
}

/* One plain line in the typing indicator saying what the agent does now; '' takes it away. The line makes the
   indicator taller: a list that was at its end stays there, so the line is seen whole. */
function showActivity(text) {
  if (!typingBubble) return;
  const atBottom = listAtBottom();
  let line = typingBubble.querySelector('.typing-activity');
  if (!text) {
    if (line) line.remove();
    return;
  }
  if (!line) {
    line = document.createElement('div');
    line.className = 'typing-activity';
    typingBubble.appendChild(line);
  }
  line.textContent = text;
  if (atBottom) scrollListToEnd();
}

function hideTypingIndicator() {
  if (!typingBubble) return;
  typingBubble.remove();
  typingBubble = null;
}

ui.chatToggleBtn.addEventListener('click', (e) => {
  e.stopPropagation();
  const hidden = ui.messages.classList.toggle('hidden');
  ui.chatToggleBtn.classList.toggle('active', !hidden);
});

ui.chatForm.addEventListener('submit', (e) => {
  e.preventDefault();
  const text = ui.msgInput.value.trim();
  // A waiting picture of the screen may go without text.
  if (!text && !screenPictureWaiting()) return;
  ui.msgInput.value = '';
  ui.msgInput.style.height = 'auto';
  sendMessage(text);
});

ui.msgInput.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && processing && !e.isComposing) {
    e.preventDefault();
    stopTurn();
    return;
  }
  // Enter that confirms an input-method composition is not a send.
  if (e.key !== 'Enter' || e.shiftKey || e.isComposing) return;
  e.preventDefault();
  ui.chatForm.requestSubmit();
});

/* While turns run, the send button stops the running one; Enter still sends (the message waits its turn). */
function showSendAsStop(stop) {
  ui.sendBtn.innerHTML = icon(stop ? 'stopTurn' : 'send');
  ui.sendBtn.title = stop ? 'Stop' : 'Send';
  ui.sendBtn.setAttribute('aria-label', ui.sendBtn.title);
}

ui.sendBtn.addEventListener('click', (e) => {
  if (!processing) return;
  e.preventDefault();
  stopTurn();
});

ui.msgInput.addEventListener('input', () => {
  ui.msgInput.style.height = 'auto';
  ui.msgInput.style.height = Math.min(ui.msgInput.scrollHeight, MSG_INPUT_MAX_HEIGHT) + 'px';
});
