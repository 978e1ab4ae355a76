// The session's records as the gateway keeps them, read and taken back over the live link: its newest records, a
// turn's question found among them, and the session rewound to before a record (the gateway refuses a rewind while
// a run of the session is still ending; it is asked again for a while).

import { errorText } from './errors.js';
import { questionRecordIn } from './gateway-messages.js';
import { SESSION_KEY } from './gateway-http.js';
import { hostLink } from './host.js';
import { linkState } from './link-status.js';

// A turn's question is looked for among this many of the session's newest records, this often.
const QUESTION_LOOKUP_ROWS = 20;
const QUESTION_LOOKUP_STEP_MS = 250;
const REWIND_RETRY_STEP_MS = 250;

/* Whether the link is live by `deadline` (looked at every QUESTION_LOOKUP_STEP_MS). */
export async function linkLiveBefore(deadline) {
  while (linkState.state !== 'live') {
    if (Date.now() >= deadline) return false;
    await new Promise((resolve) => setTimeout(resolve, QUESTION_LOOKUP_STEP_MS));
  }
  return true;
}

/* The session's newest `limit` records (oldest first) as chat.history gives them; null when they could not be read,
   saying so on the console after `what`. */
export async function readSessionRecords(limit, what) {
  try {
    const answer = await hostLink().request({ method: 'chat.history', params: { sessionKey: SESSION_KEY, limit } });
    return answer && Array.isArray(answer.messages) ? answer.messages : [];
  } catch (e) {
    console.error('[Mireo] ' + what + ':', e);
    return null;
  }
}

/* The record of a turn's question (`text`, asked in one of `runIds`), looked up in the session's newest records for
   `waitMs` at most, until `isSettled()`; '' when not found. */
export async function questionInHistory(text, runIds, waitMs, isSettled) {
  const deadline = Date.now() + waitMs;
  while (!isSettled() && linkState.state === 'live') {
    const messages = await readSessionRecords(QUESTION_LOOKUP_ROWS, 'Could not look for the stopped question in the session');
    const found = messages && questionRecordIn(messages, text, runIds);
    if (found) return found;
    if (Date.now() + QUESTION_LOOKUP_STEP_MS > deadline) return '';
    await new Promise((resolve) => setTimeout(resolve, QUESTION_LOOKUP_STEP_MS));
  }
  return '';
}

/* A refusal that says to come back later: the session is busy, initializing, or changed under the call. */
function rewindRefusedForNow(err) {
  const text = errorText(err);
  return /\(UNAVAILABLE\)$/.test(text) || /\bretry\b/i.test(text);
}

/* Takes the session back to before the record `entryId`, asking again until `deadline` while the gateway says to. */
export async function rewindTo(entryId, deadline) {
  for (;;) {
    try {
      return await hostLink().request({ method: 'sessions.rewind', params: { sessionKey: SESSION_KEY, entryId } });
    } catch (e) {
      if (!rewindRefusedForNow(e) || Date.now() + REWIND_RETRY_STEP_MS > deadline || linkState.state !== 'live') throw e;
      await new Promise((resolve) => setTimeout(resolve, REWIND_RETRY_STEP_MS));
    }
  }
}
