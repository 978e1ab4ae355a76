// Shared with the other sections: addMessage(text, type, hint), showEarlierMessages(entries), createGrowingBubble(),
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

let typingBubble = null;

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
  return bubble;
}

/* A bubble as addMessage shows it, not yet in the list. */
function createBubble(text, type, hint = '') {
  const bubble = document.createElement('div');
  bubble.className = 'msg ' + type;
  if (type === 'agent') {
    bubble.innerHTML = renderMd(text);
    // Reached by Tab, so that its actions show for keyboard users as they do under the pointer.
    bubble.tabIndex = 0;
    bubble.appendChild(createMessageActions(text));
  } else {
    bubble.textContent = text;
    if (hint) bubble.appendChild(createNote(hint, 'msg-hint'));
  }
  return bubble;
}

/*
 * The conversation as it was before this run ([{ role: 'user' | 'assistant', text }], oldest first), shown above
 * this run's bubbles with a divider under it. It replaces what an earlier call showed, so showing it again after
 * a reconnect adds nothing twice. Nothing of it is announced or spoken: it was all said before.
 */
function showEarlierMessages(entries) {
  for (const old of ui.messages.querySelectorAll(':scope > .earlier')) old.remove();
  if (entries.length === 0) return;
  const atBottom = ui.messages.scrollHeight - ui.messages.scrollTop - ui.messages.clientHeight < 4;
  const earlier = document.createDocumentFragment();
  for (const entry of entries) {
    const bubble = createBubble(entry.text, entry.role === 'user' ? 'user' : 'agent');
    bubble.classList.add('earlier');
    earlier.appendChild(bubble);
  }
  const divider = document.createElement('div');
  divider.className = 'earlier msg-divider';
  divider.setAttribute('role', 'separator');
  divider.textContent = EARLIER_DIVIDER_TEXT;
  earlier.appendChild(divider);
  ui.messages.insertBefore(earlier, ui.messages.firstChild);
  if (atBottom) ui.messages.scrollTop = ui.messages.scrollHeight;
  ui.chatToggleBtn.style.display = '';
}

function appendBubble(bubble) {
  ui.messages.appendChild(bubble);
  if (typingBubble && typingBubble.parentNode === ui.messages) ui.messages.appendChild(typingBubble);
  ui.messages.scrollTop = ui.messages.scrollHeight;
  ui.chatToggleBtn.style.display = '';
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
    ui.messages.scrollTop = ui.messages.scrollHeight;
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
      ui.messages.scrollTop = ui.messages.scrollHeight;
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
  ui.messages.scrollTop = ui.messages.scrollHeight;
}

/* One plain line in the typing indicator saying what the agent does now; '' takes it away. */
function showActivity(text) {
  if (!typingBubble) return;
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
