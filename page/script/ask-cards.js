// The cards of what the agent asks: an approval (the command as it will run, its folder, where it runs, the gateway's
// warnings, for which run and until when, one button per decision the gateway offers) and a question (its header,
// text and options, "Other…" with a field of its own, Skip; several questions one after another). A card is drawn
// whole from its entry each time the entry changes; every text from the gateway goes in as text, with what could
// hide in it made visible. The decision buttons carry what the host's press check looks for.

import { DECISION_LABELS, visibleText } from './ask-text.js';
import { formatList, formatNumber, formatTime, N_, pt, t, tn } from './i18n.js';

const OWN_RUN_TEXT = N_('For your message');
const OTHER_RUN_TEXT = N_('For a run of another client');
const NO_RUN_TEXT = N_('Asked outside a run');

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(text, key, onClick, className = 'ask-btn') {
  const b = el('button', className, text);
  b.type = 'button';
  b.dataset.key = key;
  b.addEventListener('click', onClick);
  return b;
}

/* The line saying for which run the agent asks, and until when it waits. */
function runLine(entry) {
  const { ask } = entry;
  let text = t(entry.own ? OWN_RUN_TEXT : ask.runId ? OTHER_RUN_TEXT : NO_RUN_TEXT);
  if (!entry.own && ask.source) text = t('{run} (from {source})', { run: text, source: visibleText(ask.source) });
  if (ask.expiresAtMs > 0 && !entry.settled) text += ' · ' + t('waits until {time}', { time: formatTime(ask.expiresAtMs) });
  return el('div', 'ask-run', text);
}

function approvalBody(card, entry, handlers) {
  const { ask } = entry;
  const title = ask.kind === 'plugin' ? t('The agent asks: {title}', { title: visibleText(ask.title) })
    : t('The agent wants to run a command');
  card.appendChild(el('div', 'ask-title', title));
  card.appendChild(runLine(entry));
  if (ask.kind === 'plugin') {
    if (ask.description) card.appendChild(el('p', 'ask-description', visibleText(ask.description)));
    if (ask.detail) card.appendChild(el('pre', 'ask-command', visibleText(ask.detail)));
  } else {
    const command = el('pre', 'ask-command', visibleText(ask.command));
    command.tabIndex = 0;
    command.setAttribute('aria-label', t('The command'));
    card.appendChild(command);
    const where = [];
    if (ask.cwd) where.push(t('In {folder}', { folder: visibleText(ask.cwd) }));
    if (ask.host) where.push(ask.host === 'gateway' ? t('Runs on the gateway') : t('Runs on {host}', { host: visibleText(ask.host) }));
    if (where.length) card.appendChild(el('div', 'ask-where', where.join(' · ')));
    if (ask.cut) card.appendChild(el('div', 'ask-warning', t('This command is too long to show whole, so Mireo lets you only deny it.')));
  }
  for (const warning of ask.warnings || []) card.appendChild(el('div', 'ask-warning', '⚠ ' + visibleText(warning)));
  if (entry.settled) return;
  const actions = el('div', 'ask-actions');
  for (const decision of ask.decisions || []) {
    const label = Object.prototype.hasOwnProperty.call(DECISION_LABELS, decision) ? t(DECISION_LABELS[decision]) : decision;
    const b = button(label, 'decide-' + decision, () => handlers.decide(entry, decision),
      'ask-btn' + (decision === 'allow-once' ? ' ask-allow' : ''));
    // What the host's press check looks for: the user's own press on this very button.
    b.dataset.press = 'ask';
    b.dataset.askId = ask.id;
    b.dataset.decision = decision;
    if (entry.busy || entry.linkDown) b.setAttribute('aria-disabled', 'true');
    actions.appendChild(b);
  }
  card.appendChild(actions);
}

/* A settled question: each part with what it was answered. */
function settledQuestion(card, entry) {
  for (const q of entry.ask.questions) {
    card.appendChild(el('div', 'ask-title', visibleText(q.question)));
    const given = entry.answers[q.questionId];
    if (Array.isArray(given) && given.length) {
      card.appendChild(el('div', 'ask-where', t('Answered: {answers}', { answers: formatList(given.map(visibleText)) })));
    }
  }
  card.appendChild(runLine(entry));
}

function questionBody(card, entry, handlers) {
  if (entry.settled) return settledQuestion(card, entry);
  const questions = entry.ask.questions;
  const q = questions[Math.min(entry.step, questions.length - 1)];
  const step = questions.length > 1
    ? t('Question {n} of {count}', { n: formatNumber(entry.step + 1), count: formatNumber(questions.length) }) + ' · ' : '';
  card.appendChild(el('div', 'ask-step', step + visibleText(q.header)));
  card.appendChild(el('div', 'ask-title', visibleText(q.question)));
  card.appendChild(runLine(entry));
  const inert = entry.busy || entry.linkDown;
  const options = el('div', 'ask-options');
  options.setAttribute('role', 'group');
  options.setAttribute('aria-label', visibleText(q.question));
  q.options.forEach((option, i) => {
    const chosen = entry.chosen.includes(option.label);
    const b = button((i + 1) + '. ' + visibleText(option.label), 'option-' + i,
      () => (q.multiSelect ? handlers.toggle(entry, option.label) : handlers.choose(entry, option.label)));
    if (q.multiSelect) b.setAttribute('aria-pressed', String(chosen));
    if (option.description) b.title = visibleText(option.description);
    if (inert) b.setAttribute('aria-disabled', 'true');
    options.appendChild(b);
  });
  card.appendChild(options);

  if (q.isOther) {
    if (entry.otherOpen) {
      const row = el('div', 'ask-other');
      const field = el('input', 'ask-other-field');
      field.type = 'text';
      field.dataset.key = 'other-field';
      field.maxLength = 4000;
      field.setAttribute('aria-label', t('Your own answer'));
      field.value = entry.otherText;
      field.addEventListener('input', () => {
        entry.otherText = field.value;
        const next = card.querySelector('[data-key="next"]');
        if (next && !inert) next.setAttribute('aria-disabled', String(entry.chosen.length === 0 && !field.value.trim()));
      });
      field.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !e.isComposing) {
          e.preventDefault();
          if (q.multiSelect) handlers.next(entry);
          else handlers.sendOther(entry, field.value);
        }
      });
      row.appendChild(field);
      // With several choices the own answer goes with them, by the card's one Send.
      if (!q.multiSelect) row.appendChild(button(t('Send'), 'other-send', () => handlers.sendOther(entry, field.value)));
      card.appendChild(row);
    } else {
      card.appendChild(button(t('Other…'), 'other-open', () => handlers.openOther(entry), 'ask-btn ask-link'));
    }
  }

  if (entry.offered) {
    const offered = el('div', 'ask-offered');
    offered.appendChild(el('span', '', t('Your answer: “{answer}”', { answer: visibleText(entry.offered.text) }) + ' '));
    if (entry.offered.spoken) {
      offered.appendChild(el('span', 'ask-countdown',
        tn('Sending in {n} s…', 'Sending in {n} s…', entry.offered.secondsLeft)));
      offered.appendChild(button(t('Cancel'), 'offered-cancel', () => handlers.cancelOffered(entry), 'ask-btn ask-link'));
    } else {
      offered.appendChild(el('span', 'ask-countdown', t('Enter sends it.')));
    }
    card.appendChild(offered);
  }

  const actions = el('div', 'ask-actions');
  if (q.multiSelect) {
    const last = entry.step >= questions.length - 1;
    const next = button(last ? t('Send') : t('Next'), 'next', () => handlers.next(entry), 'ask-btn ask-allow');
    if (inert || (entry.chosen.length === 0 && !entry.otherText.trim())) next.setAttribute('aria-disabled', 'true');
    actions.appendChild(next);
  }
  const skip = button(t('Skip'), 'skip', () => handlers.skip(entry));
  if (inert) skip.setAttribute('aria-disabled', 'true');
  actions.appendChild(skip);
  card.appendChild(actions);
}

/*
 * Draws the entry into `card` (the card element itself, made by createAskCard) in place of what it showed. The
 * keyboard focus stays on the control it was on, where that control is still there.
 */
export function renderAskCard(card, entry, handlers) {
  const focused = card.contains(document.activeElement) ? document.activeElement : null;
  const focusKey = focused && focused.dataset ? focused.dataset.key : '';
  const cardHadFocus = focused === card;
  card.replaceChildren();
  card.classList.toggle('settled', !!entry.settled);
  if (entry.ask.kind === 'question') questionBody(card, entry, handlers);
  else approvalBody(card, entry, handlers);
  if (entry.linkDown && !entry.settled) {
    card.appendChild(el('div', 'ask-note', t('Waiting for the live link to the gateway to answer this…')));
  }
  if (entry.error) card.appendChild(el('div', 'ask-error', entry.error));
  if (entry.settled) card.appendChild(el('div', 'ask-outcome', entry.settled));
  if (cardHadFocus) card.focus();
  else if (focusKey) {
    const again = card.querySelector('[data-key="' + focusKey + '"]');
    if (again) again.focus();
    else card.focus();
  }
}

/* A new card for an ask: reached by the keyboard, named for screen readers by its first line. */
export function createAskCard(entry, { compact = false } = {}) {
  const card = el('div', compact ? 'ask-card docked' : 'msg ask-card');
  card.tabIndex = -1;
  card.setAttribute('role', 'group');
  card.dataset.askId = entry.ask.id;
  nameAskCard(card, entry);
  return card;
}

/* What screen readers call the card: the kind of card and (`label`, when given) its prompt. */
export function nameAskCard(card, entry, label = '') {
  card.setAttribute('aria-roledescription', entry.ask.kind === 'question' ? pt('what a card of the chat is', 'question')
    : pt('what a card of the chat is', 'approval'));
  if (label) card.setAttribute('aria-label', label);
}
