// The gateway's own message shapes (its client protocol), read into what the chat shows.

import { t } from './i18n.js';

const ACTIVITY_MAX_LENGTH = 80;

/* The text of a message's content: a string, or the text parts of a list joined by line breaks. */
export function contentText(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.filter((part) => part && part.type === 'text' && typeof part.text === 'string')
    .map((part) => part.text).join('\n');
}

/* Whether a session record is a question: a record of the user that names no run (what a run writes for the user,
   such as a tool's result, names its run). */
export function isQuestionRecord(message) {
  return !!message && message.role === 'user' && !(message.__openclaw || {}).runId;
}

/* The id of the record of an HTTP turn's question among the session's newest records (`messages`, oldest first),
   '' when it is not there: the newest question (a record of the user with no run id) when it has the turn's `text`
   and nothing after it is another question or a record of a run not in `runIds` (the turn's runs; an older question
   with the same words has records of its own run after it). A turn asked for once more may have left its question
   twice, with only records of its first try between: the first is the one. */
export function questionRecordIn(messages, text, runIds) {
  let found = '';
  for (let i = messages.length - 1; i >= 0; i--) {
    const message = messages[i] || {};
    const meta = message.__openclaw || {};
    if (isQuestionRecord(message)) {
      if (contentText(message.content) !== text || typeof meta.id !== 'string') return found;
      found = meta.id;
    } else if (message.role === 'user' || (meta.runId && !runIds.has(meta.runId))) {
      return found;
    }
  }
  return found;
}

/* The visible text of one history row: user and assistant rows with text, nothing else. */
export function historyEntry(message) {
  if (!message || (message.role !== 'user' && message.role !== 'assistant')) return null;
  const text = contentText(message.content);
  if (text.trim() === '') return null;
  return { role: message.role, text, timestamp: typeof message.timestamp === 'number' ? message.timestamp : null };
}

/* A line of what the agent does, cut to fit the typing indicator. */
export function activityLine(text) {
  return String(text).slice(0, ACTIVITY_MAX_LENGTH);
}

/* The gateway's run phase ("preparing_workspace") as a short line ("Preparing workspace…"): the gateway's own words. */
export function phaseLine(phase) {
  const words = String(phase).replace(/[_-]+/g, ' ').trim();
  if (!words) return '';
  return activityLine(words.charAt(0).toUpperCase() + words.slice(1)) + '…';
}

/* The line for a tool the agent starts using, in the language in force. */
export function toolLine(name) {
  return activityLine(t('Using {tool}', { tool: name })) + '…';
}

/* Where a message came from, when the gateway says so ('' when it does not). */
export function sourceLabel(message) {
  const meta = message.__openclaw || {};
  const channel = [meta.channel, message.channel].find((c) => typeof c === 'string' && c);
  if (channel) return t('via {channel}', { channel });
  const client = meta.transport && Array.isArray(meta.transport.clients) && meta.transport.clients[0];
  if (client && typeof client.id === 'string' && client.id) return t('from {client}', { client: client.id });
  return '';
}
