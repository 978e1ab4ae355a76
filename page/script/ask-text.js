// What the agent asks, in words: its text from the gateway shown so that nothing in it hides (control characters and
// the marks that reorder or hide text are made visible), the short prompt the avatar says, and a typed or spoken
// answer read against a question's options.

import { endSentence, joinSentences, N_, pt, t } from './i18n.js';

// A command short enough to be said whole in the prompt.
const SPOKEN_COMMAND_MAX = 40;

// The buttons of the decisions the gateway offers, as their English sources.
export const DECISION_LABELS = Object.freeze({
  'allow-once': N_('Allow once'),
  'allow-always': N_('Always allow'),
  deny: N_('Deny'),
});

const OUTCOME_TEXT = Object.freeze({
  'allow-once': N_('Allowed once'),
  'allow-always': N_('Always allowed'),
  deny: N_('Denied'),
  answered: N_('Answered'),
  cancelled: N_('Skipped'),
  expired: N_('Expired: the agent went on without an answer'),
  gone: N_('No longer waiting'),
});

const COMMAND_PROMPT = N_('The agent wants to run a command. Allow it?');
const NO_OPTION_TEXT = N_('Answer with one of the options.');

// Characters that can hide or reorder what is shown: the C0 and C1 controls but tab and line feed, the bidi
// embeddings, overrides and isolates, and the zero-width marks. Each is shown by name, so what the user approves is
// what will run.
// eslint-disable-next-line no-control-regex
const HIDDEN = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u061c\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff]/g;

function shownAs(c) {
  const code = c.charCodeAt(0);
  if (code < 0x20) return String.fromCharCode(0x2400 + code);
  if (code === 0x7f) return '\u2421';
  return '⟨U+' + code.toString(16).toUpperCase().padStart(4, '0') + '⟩';
}

/* A text of the gateway's as it is shown: as is, but for the characters that could hide or reorder it. */
export function visibleText(text) {
  return String(text ?? '').replace(HIDDEN, shownAs);
}

/* Whether the text holds a character that visibleText shows by name. */
export function hasHiddenCharacters(text) {
  HIDDEN.lastIndex = 0;
  const found = HIDDEN.test(String(text ?? ''));
  HIDDEN.lastIndex = 0;
  return found;
}

/* What the avatar says of an approval, in the language in force: a short prompt, with the command itself only when
   it is short and plain. */
export function approvalPrompt(ask) {
  if (ask.kind === 'plugin') {
    const title = String(ask.title || '').trim();
    if (!title) return t(COMMAND_PROMPT);
    return t('The agent asks for your approval: {title} Allow it?', { title: endSentence(title) });
  }
  const command = String(ask.command || '').trim();
  const plain = command.length > 0 && command.length <= SPOKEN_COMMAND_MAX && !/[\n\r]/.test(command) &&
    !hasHiddenCharacters(command) && !ask.cut;
  return plain ? t('The agent wants to run {command}. Allow it?', { command }) : t(COMMAND_PROMPT);
}

/* The labels but the last, as a list in words ("Small, Medium"). */
function listHead(labels) {
  return labels.slice(0, -1).join(pt('between the items of a spoken list', ', '));
}

/* What the avatar says of one question: the question and its options ("Red, or Blue.", "Choose any of S, M, and L."),
   in the language in force. */
export function questionPrompt(question) {
  const text = String(question.question || question.header || '').trim();
  const labels = (question.options || []).map((o) => String(o.label || '').trim()).filter(Boolean);
  if (labels.length === 0) return text;
  const last = labels[labels.length - 1];
  let options;
  if (question.multiSelect) {
    const list = labels.length > 1 ? t('{items}, and {last}', { items: listHead(labels), last }) : last;
    options = t('Choose any of {options}.', { options: list });
  } else {
    options = labels.length > 1 ? t('{items}, or {last}.', { items: listHead(labels), last }) : t('{option}.', { option: last });
  }
  return joinSentences(endSentence(text), options);
}

const fold = (text) => String(text).trim().replace(/[.!?。！？]+$/, '').replace(/\s+/g, ' ').toLowerCase();

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/* Where an answer of several choices is cut: commas and the like in any script, and "and" or the language's own
   word for it; in a script that spaces its words, only as a whole word (so that Portuguese "e" leaves "verde"). */
function answerSeparator() {
  const words = [...new Set(['and', pt('said between the options of an answer', 'and').trim().toLowerCase()])]
    .filter(Boolean)
    .map((w) => (/^[\p{Script=Latin}\p{Script=Cyrillic}\p{Script=Greek}]+$/u.test(w)
      ? '(?<!\\p{L})' + escaped(w) + '(?!\\p{L})' : escaped(w)));
  return new RegExp('\\s*(?:[,;&、，；]|' + words.join('|') + ')\\s*', 'iu');
}

/*
 * A typed or spoken answer read against a question: an option's number or its label (as said, with any case and a
 * closing full stop), several of them for a question of several choices ("1, 3", "small and large"), or else the
 * user's own words where the question takes them. { values } or { error }.
 */
export function readAnswer(question, text) {
  const said = String(text ?? '').trim();
  if (!said) return { error: t(NO_OPTION_TEXT) };
  const labels = (question.options || []).map((o) => o.label);
  const one = (part) => {
    const folded = fold(part);
    if (/^\d+$/.test(folded)) return labels[Number(folded) - 1];
    return labels.find((label) => fold(label) === folded);
  };
  const whole = one(said);
  if (whole !== undefined) return { values: [whole] };
  if (question.multiSelect) {
    const parts = said.split(answerSeparator()).filter((p) => p.trim());
    const found = parts.map(one);
    if (parts.length > 1 && found.every((v) => v !== undefined)) return { values: [...new Set(found)] };
  }
  if (question.isOther) return { values: [said] };
  return { error: t(NO_OPTION_TEXT) };
}

// How much of a command the kept conversation notes.
const SUMMARY_COMMAND_MAX = 500;

/* One line of what was asked, for the kept conversation. */
export function askSummary(ask) {
  if (ask.kind === 'question') {
    return t('The agent asked: {questions}', { questions: (ask.questions || []).map((q) => visibleText(q.question)).join(' / ') });
  }
  if (ask.kind === 'plugin') return t('The agent asked for approval: {title}', { title: visibleText(ask.title) });
  const command = visibleText(ask.command);
  return t('The agent asked to run: {command}',
    { command: command.length > SUMMARY_COMMAND_MAX ? command.slice(0, SUMMARY_COMMAND_MAX) + '…' : command });
}

/* How an ask ended, for its card: what was decided, and by whom when it was not this Mireo. */
export function outcomeText(outcome, { by = '', elsewhere = false } = {}) {
  const text = t(Object.prototype.hasOwnProperty.call(OUTCOME_TEXT, outcome) ? OUTCOME_TEXT[outcome] : OUTCOME_TEXT.gone);
  if (!elsewhere || outcome === 'expired' || outcome === 'gone') return text;
  // TRANSLATORS: {outcome} is one of "Allowed once", "Always allowed", "Denied", "Answered", "Skipped".
  return by ? t('{outcome} by {who}', { outcome: text, who: visibleText(by) }) : t('{outcome} elsewhere', { outcome: text });
}
