// How a turn can end early: its limits, the notes under a reply that did not end by itself, and the failures.

import { N_, t } from './i18n.js';

// A stream that brings nothing for this long ends its turn; a long reply that keeps arriving is never cut.
export const STREAM_IDLE_MS = 120000;
// Worded as the host's own request says it (errors.js shows both in the language in force), and read by its words.
export const STREAM_IDLE_TEXT = 'Request failed: timed out: nothing received for ' + STREAM_IDLE_MS / 1000 + ' s';
// Longer replies are cut here: past it a reply costs the page more than anyone reads.
export const REPLY_MAX_LENGTH = 1024 * 1024;
// A reply's note is kept in English, as these are (the kept conversation finds a stopped reply by its note), and
// shown in the language in force by noteText().
export const STOPPED_NOTE = N_('Stopped.');
export const CUT_OFF_NOTE = '⚠ The reply was cut off: ';
export const TOO_LONG_NOTE = N_('⚠ The reply was cut off at 1 MiB.');

/* A reply's note as its bubble shows it. */
export function noteText(note) {
  if (note.startsWith(CUT_OFF_NOTE)) return t('⚠ The reply was cut off: {reason}', { reason: note.slice(CUT_OFF_NOTE.length) });
  return t(note);
}

// Whether the gateway now waits for the user (an approval, a question): a turn that hears nothing then is not stalled.
let idleHeld = () => false;

/* `held()` tells whether the idle limit is to wait (set once by whoever knows what the agent asks). */
export function holdIdleWhile(held) {
  idleHeld = held;
}

/* Calls onIdle once nothing has been heard for STREAM_IDLE_MS while the limit was not held; `restart()` of the
   returned watch starts the count again (something was heard), `stop()` ends it. */
export function watchIdle(onIdle) {
  let timer = 0;
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => (idleHeld() ? arm() : onIdle()), STREAM_IDLE_MS);
  };
  arm();
  return { restart: arm, stop: () => clearTimeout(timer) };
}

/* A failure that ends the turn as it is: nothing is asked again. `status` is the gateway's HTTP status, or 0. */
export class TurnFailure extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

/* Thrown out of the reply reader once a reply reaches its length limit. */
export class ReplyTooLong extends Error {}

/* Settles like `promise`, or rejects as soon as the turn is stopped; an answer after that is ignored. */
export function untilStopped(promise, signal) {
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(new Error(STOPPED_NOTE));
    if (signal.aborted) onAbort();
    signal.addEventListener('abort', onAbort, { once: true });
    promise.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}
