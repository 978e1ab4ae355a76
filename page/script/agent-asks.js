// What the agent asks the user, answered in Mireo: its approvals (a command to run, a plugin's action) and its
// questions, for any run of Mireo's session. The host tells of each as it comes and goes (and lists them when the
// page starts); each shows as a card in the chat (and, in the avatar alone, under the caption), is said by the
// avatar and announced once, and takes the focus unless the user is typing. While a question waits, what the user
// types or says answers it instead of starting a new turn. A decision leaves only through the host, which sends it
// only on the user's own press of its button. A turn whose run waits for the user is not a stalled turn; Stop
// denies or skips what its run waits for.

import { announce } from './announce.js';
import { createAskCard, nameAskCard, renderAskCard } from './ask-cards.js';
import { approvalPrompt, askSummary, outcomeText, questionPrompt, readAnswer, visibleText } from './ask-text.js';
import { onTurnStopping, setAnswerTaker } from './conversation.js';
import { errorText } from './errors.js';
import { hostDesktop, hostLink } from './host.js';
import { N_, onLanguageChange, t } from './i18n.js';
import { linkLive, onLinkStateChange } from './link-status.js';
import { currentRunId, ownRun } from './link-turns.js';
import { appendBubble, showActivity, showList } from './message-list.js';
import { queueSpeak } from './speech.js';
import { keepInTranscript } from './transcript-file.js';
import { holdIdleWhile } from './turn-outcomes.js';
import { ui } from './ui.js';

// A spoken answer is shown this long, and can be cancelled, before it goes.
const SPOKEN_ANSWER_SECONDS = 3;
const WAITING_TEXT = N_('The agent waits for your answer.');
const NOTIFY_APPROVAL_TITLE = N_('The agent asks for your approval');
const NOTIFY_QUESTION_TITLE = N_('The agent asks you something');

// The asks still waiting, by id, oldest first: { ask, own, step, answers, chosen, otherOpen, otherText, offered,
// error, busy, settled, linkDown, mine, card, dockCard, timers }.
const entries = new Map();
// The card shown under the caption in the avatar alone: the oldest ask's.
let docked = null;

/* Whether the agent waits for the user on anything. */
export function asksPending() {
  return entries.size > 0;
}

function firstWaiting(kind) {
  for (const entry of entries.values()) if (!kind || (kind === 'question') === (entry.ask.kind === 'question')) return entry;
  return null;
}

function currentQuestion(entry) {
  const questions = entry.ask.questions;
  return questions[Math.min(entry.step, questions.length - 1)];
}

function promptOf(entry) {
  return entry.ask.kind === 'question' ? questionPrompt(currentQuestion(entry)) : approvalPrompt(entry.ask);
}

const handlers = {
  decide(entry, decision) {
    if (entry.busy || entry.linkDown || entry.settled) return;
    entry.busy = true;
    entry.error = '';
    // Counted as this Mireo's before the gateway's word comes back: its event may come before the answer.
    entry.mine = true;
    // Nothing on the card moves until the host has checked where the press was: the buttons are only marked busy.
    for (const view of [entry.card, entry.dockCard]) {
      if (view) for (const b of view.querySelectorAll('button')) b.setAttribute('aria-disabled', 'true');
    }
    send(entry, { kind: entry.ask.kind, id: entry.ask.id, decision }, { redraw: false });
  },
  choose(entry, label) {
    if (!inert(entry)) commit(entry, [label]);
  },
  toggle(entry, label) {
    if (inert(entry)) return;
    entry.chosen = entry.chosen.includes(label) ? entry.chosen.filter((l) => l !== label) : [...entry.chosen, label];
    render(entry);
  },
  next(entry) {
    const own = entry.otherOpen ? entry.otherText.trim() : '';
    const values = own && !entry.chosen.includes(own) ? [...entry.chosen, own] : entry.chosen;
    if (!inert(entry) && values.length > 0) commit(entry, values);
  },
  openOther(entry) {
    if (inert(entry)) return;
    entry.otherOpen = true;
    render(entry);
    const field = entry.card.querySelector('.ask-other-field');
    if (field) field.focus();
  },
  sendOther(entry, text) {
    const answer = String(text || '').trim();
    if (!inert(entry) && answer) commit(entry, [answer]);
  },
  skip(entry) {
    if (inert(entry)) return;
    entry.mine = true;
    entry.busy = true;
    send(entry, { kind: 'question', id: entry.ask.id, skip: true });
  },
  cancelOffered(entry) {
    clearTimeout(entry.timers.offered);
    entry.offered = null;
    render(entry);
  },
};

function inert(entry) {
  return entry.busy || entry.linkDown || !!entry.settled;
}

/* The answer to the question shown; the next question comes, or after the last the answers go. */
function commit(entry, values) {
  clearTimeout(entry.timers.offered);
  const questions = entry.ask.questions;
  entry.answers[currentQuestion(entry).questionId] = values;
  entry.offered = null;
  entry.chosen = [];
  entry.otherOpen = false;
  entry.otherText = '';
  entry.error = '';
  if (entry.step < questions.length - 1) {
    entry.step += 1;
    render(entry);
    say(entry);
    return;
  }
  entry.mine = true;
  entry.busy = true;
  send(entry, { kind: 'question', id: entry.ask.id, answers: entry.answers });
}

function send(entry, answer, { redraw = true } = {}) {
  if (redraw) render(entry);
  const link = hostLink();
  if (!link) return;
  link.resolveAsk(answer).then(() => {}, (err) => {
    entry.mine = false;
    entry.error = errorText(err);
    if (entry.ask.kind === 'question') entry.step = 0;
  }).finally(() => {
    entry.busy = false;
    if (entries.has(entry.ask.id)) render(entry);
  });
}

function render(entry) {
  renderAskCard(entry.card, entry, handlers);
  if (entry.dockCard) renderAskCard(entry.dockCard, entry, handlers);
}

/* The avatar alone shows the oldest ask under its caption. */
function updateDock() {
  const first = firstWaiting();
  if (docked && docked !== first) {
    docked.dockCard = null;
    ui.compactAsk.replaceChildren();
  }
  docked = first;
  if (first && !first.dockCard) {
    first.dockCard = createAskCard(first, { compact: true });
    nameAskCard(first.dockCard, first, first.card.getAttribute('aria-label'));
    ui.compactAsk.appendChild(first.dockCard);
    renderAskCard(first.dockCard, first, handlers);
  }
  ui.compactAsk.classList.toggle('shown', !!first);
}

/* The prompt said by the avatar (its caption shows it in the avatar alone) and heard by screen readers once. */
function say(entry) {
  const prompt = promptOf(entry);
  announce(prompt);
  queueSpeak(prompt);
}

function userIsTyping() {
  const active = document.activeElement;
  return !!active && (active.tagName === 'TEXTAREA' || (active.tagName === 'INPUT' && active.type === 'text') ||
    active.isContentEditable);
}

function focusCard(entry) {
  const card = document.body.classList.contains('compact') && entry.dockCard ? entry.dockCard : entry.card;
  showList();
  card.scrollIntoView({ block: 'nearest' });
  card.focus();
}

/* An ask the host told of: its card, its prompt, the focus, and a word from the desktop when Mireo is out of view. */
function addAsk(ask) {
  if (!ask || typeof ask.id !== 'string' || entries.has(ask.id)) return;
  if (ask.kind === 'question' && !(Array.isArray(ask.questions) && ask.questions.length > 0)) return;
  const entry = { ask, own: ownRun(ask.runId), step: 0, answers: {}, chosen: [], otherOpen: false, otherText: '',
    offered: null, error: '', busy: false, settled: '', linkDown: !linkLive(), mine: false, dockCard: null, timers: {} };
  entry.card = createAskCard(entry);
  nameAskCard(entry.card, entry, promptOf(entry));
  entries.set(ask.id, entry);
  render(entry);
  appendBubble(entry.card);
  updateDock();
  if (entry.own) showActivity(() => t(WAITING_TEXT));
  say(entry);
  if (!userIsTyping()) focusCard(entry);
  const desktop = hostDesktop();
  if (desktop && typeof desktop.notify === 'function') {
    const title = t(ask.kind === 'question' ? NOTIFY_QUESTION_TITLE : NOTIFY_APPROVAL_TITLE);
    desktop.notify({ tag: 'ask:' + ask.id, title, body: visibleText(promptOf(entry)) }).catch(() => {});
  }
}

/* How an ask ended: its card says so and loses its buttons; the kept conversation notes it. */
function settle(id, outcome, by, answers) {
  const entry = entries.get(id);
  if (!entry) return;
  entries.delete(id);
  for (const timer of Object.values(entry.timers)) clearTimeout(timer);
  if (answers && typeof answers === 'object') entry.answers = answers;
  entry.settled = outcomeText(outcome, { by, elsewhere: !entry.mine });
  entry.offered = null;
  entry.error = '';
  render(entry);
  if (entry.dockCard) entry.dockCard.remove();
  entry.dockCard = null;
  updateDock();
  announce(entry.settled);
  const given = Object.values(entry.answers).flat().map(visibleText).join(', ');
  keepInTranscript('system', askSummary(entry.ask), entry.settled + (given ? ': ' + given : ''));
  if (entry.own && ![...entries.values()].some((e) => e.own)) showActivity('');
  const desktop = hostDesktop();
  if (desktop && typeof desktop.withdrawNotice === 'function') desktop.withdrawNotice('ask:' + id).catch(() => {});
}

function onHostEvent(e) {
  const d = e.detail || {};
  if (d.type === 'link-ask') {
    if (d.change === 'pending') addAsk(d.ask);
    else if (d.change === 'settled' && typeof d.id === 'string') settle(d.id, d.outcome, d.by, d.answers);
  } else if (d.type === 'notice-activated' && typeof d.tag === 'string' && d.tag.startsWith('ask:')) {
    const entry = entries.get(d.tag.slice(4));
    if (entry) focusCard(entry);
  }
}

/*
 * A message the user typed (Enter) or said while a question waits: it answers the question shown, and starts no
 * turn. A spoken answer is shown for a moment first, with a way to cancel it. Returns whether it was taken.
 */
function takeAnswer(text, { spoken = false } = {}) {
  const entry = firstWaiting('question');
  if (!entry || inert(entry)) return false;
  const read = readAnswer(currentQuestion(entry), text);
  if (read.error) {
    entry.error = read.error;
    render(entry);
    return true;
  }
  if (!spoken) {
    commit(entry, read.values);
    return true;
  }
  clearTimeout(entry.timers.offered);
  entry.offered = { text, spoken: true, secondsLeft: SPOKEN_ANSWER_SECONDS };
  const tick = () => {
    if (!entry.offered || entry.settled) return;
    entry.offered.secondsLeft -= 1;
    if (entry.offered.secondsLeft <= 0) return commit(entry, read.values);
    render(entry);
    entry.timers.offered = setTimeout(tick, 1000);
  };
  entry.timers.offered = setTimeout(tick, 1000);
  render(entry);
  return true;
}

/* While a question waits, what is typed in the message box shows on its card as the answer it will be. */
function showTypedAnswer() {
  const entry = firstWaiting('question');
  if (!entry || inert(entry) || (entry.offered && entry.offered.spoken)) return;
  const text = ui.msgInput.value.trim();
  entry.offered = text ? { text, spoken: false } : null;
  render(entry);
}

/* Stop: what the stopped turn's run waits for is denied or skipped before the run ends. */
function dismissStoppedRun() {
  const runId = currentRunId();
  const link = hostLink();
  if (runId && link && [...entries.values()].some((e) => e.ask.runId === runId)) {
    link.dismissAsks(runId).catch((err) => console.error('[Mireo] What the stopped run asked was not denied:', err));
  }
}

/* Starts listening to the host's asks, and shows those already waiting (after a reload of the page). */
export async function initAgentAsks() {
  const link = hostLink();
  if (!link || typeof link.asks !== 'function') return;
  window.addEventListener('mireo:host', onHostEvent);
  try {
    const pending = await link.asks();
    for (const ask of Array.isArray(pending) ? pending : []) addAsk(ask);
  } catch (err) {
    console.error('[Mireo] Could not read what the agent asks:', err);
  }
}

onLinkStateChange((state) => {
  for (const entry of entries.values()) {
    const down = state.state !== 'live';
    if (entry.linkDown === down) continue;
    entry.linkDown = down;
    render(entry);
  }
});
// The cards still waiting are drawn again, in the language now in force.
onLanguageChange(() => {
  for (const entry of entries.values()) {
    nameAskCard(entry.card, entry, promptOf(entry));
    if (entry.dockCard) nameAskCard(entry.dockCard, entry, promptOf(entry));
    render(entry);
  }
});
setAnswerTaker(takeAnswer);
onTurnStopping(dismissStoppedRun);
holdIdleWhile(asksPending);
ui.msgInput.addEventListener('input', showTypedAnswer);
