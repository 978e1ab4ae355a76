// The agent bubble that grows while a reply streams in, drawn at most once per animation frame.

import { announce } from './announce.js';
import { renderMd } from './markdown.js';
import {
  addMessage, appendBubble, createMessageActions, createNote, hideTypingIndicator, rememberBubble, scrollListToEnd,
} from './message-list.js';
import { noteText } from './turn-outcomes.js';

const WHOLE_REDRAW_MAX_LENGTH = 64 * 1024;
// Time a frame may spend drawing a reply that arrived faster than it could be drawn.
const DRAW_BUDGET_MS = 12;
const DRAW_BATCH_LENGTH = 8 * 1024;
// Markup a block of finished paragraphs holds before the next paragraphs start a new one.
const DRAW_CHUNK_LENGTH = 8 * 1024;

// Told the text of the reply as it arrives (set by whoever shows it elsewhere too).
let replyListener = null;

/* listener(text) hears the whole reply so far each time more of it arrives. */
export function onReplyText(listener) {
  replyListener = listener;
}

/*
 * The agent bubble of a reply that is still arriving. show(text) asks for the reply so far to be drawn; drawing
 * happens at most once per animation frame, and only the part after the last finished paragraph is drawn again:
 * finished paragraphs are added once, into blocks that the engine skips while they are out of view once full, so
 * a long reply costs each frame only its newest block.
 * finish(text, note) makes it the bubble addMessage would have made (plus the note line, when one is given) and
 * resolves once it is drawn.
 */
export function createGrowingBubble() {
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
      if (replyListener) replyListener(text);
      // The first fragment is shown at once (an animation frame can be long in coming on a busy machine); later
      // ones wait for the next frame, which draws all that came meanwhile.
      if (!bubble) draw();
      else if (!frame) frame = requestAnimationFrame(() => draw());
    },
    async finish(text, note = '') {
      if (replyListener && text !== latest) replyListener(text);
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
      if (note) bubble.insertBefore(createNote(noteText(note), 'msg-note'), bubble.querySelector('.msg-actions'));
      rememberBubble(bubble, { type: 'agent', text, hint: '', note, earlier: false });
      scrollListToEnd();
    },
  };
}
