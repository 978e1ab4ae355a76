// The session's transcript events, paused while a turn of this page asks the gateway. Subscribed to them, the
// gateway reads the session back for every record it writes, and it writes this page's question just before it asks
// the model: the model is asked about 20 ms later than it would be. So as a turn of this page goes out the host's
// subscription is paused, and taken up again when the turn ends (not sooner: the gateway's work for the subscribe
// call would fall in the reply's first sentence). The turn does not wait for the pause: the call goes out just
// before the turn's request, and the gateway takes it in a few milliseconds, long before it writes the question
// (a pause that came late would only cost what it saves; waiting for it cost a round trip through the page, the
// host and the gateway, 6-45 ms, on every turn). The records of that time are this turn's own, which the page shows
// already; but when a run of another client showed up meanwhile (run events come anyway), what was written then is
// read back from the session's history (messages from elsewhere wait for the end of a turn in any case).

import { SESSION_KEY } from './gateway-http.js';
import { hostLink } from './host.js';
import { onLinkStateChange } from './link-status.js';

// { since, question, runs }: when the pause began, the question of the turn that paused it, and the runs seen
// since; null when not paused.
let paused = null;
const catchUpListeners = [];

/* Notes a run's event: a run other than this page's own, seen while paused, means records may have been missed. */
export function noteRunSeen(runId) {
  if (paused && typeof runId === 'string' && runId) paused.runs.add(runId);
}

/* `fn(since, question)` reads back the records written since `since` (a time) once the subscription is live again
   after a pause in which another client's run showed up; `question` is the text of this page's turn of that pause
   (its record comes back with them). */
export function onCatchUp(fn) {
  catchUpListeners.push(fn);
}

/* Pauses the subscription for the turn asking `question`, which goes out right after. */
export function pauseSessionMessages(question) {
  const link = hostLink();
  if (!link || paused) return;
  paused = { since: Date.now(), question, runs: new Set() };
  link.request({ method: 'sessions.messages.unsubscribe', params: { key: SESSION_KEY } })
    .catch((e) => console.error('[Mireo] The gateway\'s messages were not paused:', e));
}

/* Takes the subscription up again; `isOwnRun(id)` tells this page's runs from those of other clients. */
export function resumeSessionMessages(isOwnRun) {
  const was = paused;
  const link = hostLink();
  if (!was || !link) return;
  paused = null;
  link.request({ method: 'sessions.messages.subscribe', params: { key: SESSION_KEY } }).then(() => {
    if (![...was.runs].some((id) => !isOwnRun(id))) return;
    for (const fn of catchUpListeners) fn(was.since, was.question);
  }, (e) => console.error('[Mireo] The gateway\'s messages were not taken up again:', e));
}

// A link that goes down ends the pause: the host subscribes anew each time the link comes up.
onLinkStateChange((state) => {
  if (state.state !== 'live') paused = null;
});
