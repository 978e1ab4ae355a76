// The host keeps what the list showed in a file of its own, so that a restart shows the conversation again even
// when the live link cannot bring the gateway's (history mode, pairing, a gateway that is down). This module
// appends to it; kept-conversation.js shows it again.

import { errorText } from './errors.js';
import { hostTranscript } from './host.js';
import { notify } from './notices.js';

// Set once the file could not be kept: the user has been told, and nothing more is sent.
let transcriptProblem = '';

/* Says once that the file cannot be kept; later appends are not tried. */
export function reportTranscriptProblem(e) {
  if (transcriptProblem) return;
  transcriptProblem = errorText(e);
  notify(transcriptProblem);
}

/* Appends one shown entry to the file; a failure is said once, then keeping stops. An entry without text is kept
   only with a note: a reply stopped before its first words is still shown as stopped. */
export function keepInTranscript(role, text, note = '') {
  const store = hostTranscript();
  if (!store || transcriptProblem || typeof text !== 'string' || (text === '' && !note)) return;
  const entry = { role, text, at: Date.now() };
  if (note) entry.note = note;
  store.append(entry).catch(reportTranscriptProblem);
}

/* An entry as the host answers it, with every field the page reads in its place. */
export function keptEntry(e) {
  return { role: e.role, text: e.text, note: typeof e.note === 'string' ? e.note : '', seq: e.seq,
    at: typeof e.at === 'number' ? e.at : null };
}
