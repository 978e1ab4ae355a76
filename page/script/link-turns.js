// The page's runs as the live link sees them. A plain message goes through the gateway's HTTP door, the fastest;
// its run is watched on the link for what the HTTP stream does not carry (what the agent does) and for its
// records, which are told apart from messages of other clients. A chat command ("/status", "/new") goes over the
// link itself (chat.send), which reads it. Stop ends either run for good: the run is aborted and the session
// taken back to before the stopped question.

import { errorText } from './errors.js';
import { contentText, phaseLine, toolLine } from './gateway-messages.js';
import { SESSION_KEY } from './gateway-http.js';
import { hostLink } from './host.js';
import { N_, t } from './i18n.js';
import { linkState, onLinkStateChange } from './link-status.js';
import { pauseSessionMessages, resumeSessionMessages } from './message-pause.js';
import { linkLiveBefore, questionInHistory, rewindTo } from './session-records.js';
import {
  ReplyTooLong, STOPPED_NOTE, STREAM_IDLE_TEXT, TurnFailure, untilStopped, watchIdle,
} from './turn-outcomes.js';

const LINK_DROPPED_TEXT = N_('The live link to the gateway was lost during the reply');
const LINK_ABORTED_TEXT = N_('The gateway stopped the reply');
const LINK_RUN_ERROR_TEXT = N_('The gateway reported an error');

// The chat.send run this page reads now: { key, runId, questionEntry, onEvent(event, payload), onLinkState() }.
let linkRun = null;
// The HTTP run of this page's turn while its request is open: { key, runId, text, questionEntry, onActivity,
// early }, else null.
let httpRun = null;
// Events of runs not known yet, kept while an HTTP request waits for its run's id (it comes first, in the
// stream; this only guards the order in which the host hands the two over).
const EARLY_EVENTS_KEPT = 50;
let httpRunCount = 0;
// HTTP runs whose question has not been recorded yet: while the request is open, and after a stop until its record
// comes (the stop takes the session back to before it).
const httpQuestions = new Set();
// Runs this page started. Transcript entries of these runs are its own; every other entry came from elsewhere.
const ownRuns = new Set();
// The gateway's record of a turn's question, by the turn's key: told by its transcript entry, which comes a moment
// after chat.send. Only while a stop waits for it.
const questionEntryWaits = new Map();
const QUESTION_ENTRY_WAIT_MS = 5000;
// The gateway refuses a rewind while a run of the session is still ending; it is asked again for this long.
const REWIND_RETRY_MS = 10000;
const STOP_SETTLING_TEXT = N_('Finishing the stop…');
// A question to take back while the link is down waits this long for it to come back (the gateway may be
// restarting, or frozen and thawing); the next turn waits meanwhile, as a rewind would also take it away.
const LINK_BACK_WAIT_MS = 60000;
// Settles once the last stop has taken the session back (or given up); the next turn is sent after it, so the
// rewind can neither be refused for that turn's run nor take that turn away with the stopped question.
let stopSettling = null;

/* Whether a run is one this page started. */
export function ownRun(runId) {
  return typeof runId === 'string' && runId !== '' && ownRuns.has(runId);
}

/* The run of the turn this page runs now, once the gateway has named it; '' else. */
export function currentRunId() {
  if (linkRun && linkRun.runId) return linkRun.runId;
  return httpRun && httpRun.runId ? httpRun.runId : '';
}

/* The gateway did not take the turn (the link went down, or it refused chat.send): nothing of it was sent. */
export class LinkNotAccepted extends Error {}

export function idempotencyKey() {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
  return 'mireo-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2);
}

/*
 * Sends one turn with chat.send (with `attachments`, chat.send's own attachment objects, when given) and reads its
 * run: text into `reader` as it arrives, what the agent does into onActivity(line). Resolves with the whole reply
 * when the run ends. Rejects with LinkNotAccepted when the gateway did not take the turn; after that with the
 * reason the run ended early (stopped by `signal`, the idle limit, the link lost, the gateway's error).
 */
export async function runOverLink(text, signal, reader, onActivity, attachments) {
  const link = hostLink();
  const key = idempotencyKey();
  // The run is named after the key; events can come before chat.send's answer, so it is known from the start.
  const run = { key, runId: key, questionEntry: '', events: [], onEvent: null, onLinkState: null };
  await untilStopSettled(signal, onActivity);
  ownRuns.add(key);
  linkRun = run;
  try {
    let accepted;
    try {
      const params = { sessionKey: SESSION_KEY, message: text, idempotencyKey: key };
      if (attachments && attachments.length > 0) params.attachments = attachments;
      accepted = await link.request({ method: 'chat.send', params });
    } catch (e) {
      ownRuns.delete(key);
      throw new LinkNotAccepted(errorText(e));
    }
    if (accepted && typeof accepted.runId === 'string' && accepted.runId) {
      run.runId = accepted.runId;
      ownRuns.add(accepted.runId);
    }
    return await new Promise((resolve, reject) => {
      let idle = null;
      let ended = false;
      const end = (fn, value) => {
        if (ended) return;
        ended = true;
        if (idle) idle.stop();
        signal.removeEventListener('abort', onAbort);
        fn(value);
      };
      const abortRun = () => link.request({ method: 'chat.abort', params: { sessionKey: SESSION_KEY, runId: run.runId } })
        .catch((e) => console.error('[Mireo] The gateway was not told to stop the run:', e));
      const restartIdle = () => {
        if (idle) return idle.restart();
        idle = watchIdle(() => {
          abortRun();
          end(reject, new TurnFailure(STREAM_IDLE_TEXT));
        });
      };
      const onAbort = () => {
        forgetStoppedQuestion(run, abortRun);
        end(reject, new Error(STOPPED_NOTE));
      };
      run.onLinkState = () => {
        if (linkState.state !== 'live') end(reject, new TurnFailure(t(LINK_DROPPED_TEXT)));
      };
      run.onEvent = (event, payload) => {
        if (ended) return;
        restartIdle();
        try {
          const activity = runActivity(event, payload, reader.text() !== '');
          if (activity) onActivity(activity);
          if (event === 'agent') return;
          if (payload.state === 'delta') {
            onActivity('');
            if (payload.replace === true) reader.replaceText(String(payload.deltaText ?? ''));
            else reader.pushText(typeof payload.deltaText === 'string' ? payload.deltaText : '');
          } else if (payload.state === 'final') {
            // The final message is the whole reply: anything the deltas missed is taken from it.
            const whole = contentText(payload.message && payload.message.content);
            if (whole && whole !== reader.text()) {
              if (whole.startsWith(reader.text())) reader.pushText(whole.slice(reader.text().length));
              else reader.replaceText(whole);
            }
            end(resolve, reader.finish());
          } else if (payload.state === 'aborted') {
            end(reject, new TurnFailure(t(LINK_ABORTED_TEXT)));
          } else if (payload.state === 'error') {
            const message = typeof payload.errorMessage === 'string' && payload.errorMessage ? payload.errorMessage : t(LINK_RUN_ERROR_TEXT);
            end(reject, new TurnFailure(message));
          }
        } catch (err) {
          // The reply reached its length limit: the run is stopped on the gateway too.
          if (err instanceof ReplyTooLong) abortRun();
          end(reject, err);
        }
      };
      if (signal.aborted) {
        onAbort();
        return;
      }
      signal.addEventListener('abort', onAbort, { once: true });
      restartIdle();
      run.onLinkState();
      for (const [event, payload] of run.events.splice(0)) run.onEvent(event, payload);
    });
  } finally {
    if (linkRun === run) linkRun = null;
  }
}

/*
 * Stop (and any other end of a turn without its answer): the run is aborted, then the session is taken back to
 * before the question (sessions.rewind), so that no later turn carries it to the model (the gateway keeps a
 * question that got no answer and adds it to the next prompt). Its record may come a moment after the stop; it is
 * waited for a few seconds of a live link. The gateway refuses a rewind until the aborted run has ended; it is
 * asked again until it takes it.
 */
function forgetStoppedQuestion(run, abortRun) {
  // Its record may come while the run is being aborted.
  questionEntryWaits.set(run.key, (id) => { run.questionEntry = run.questionEntry || id; });
  const settling = Promise.resolve(abortRun())
    .then(() => questionEntryOf(run))
    .then((entryId) => {
      if (!entryId) throw new Error('its record never came');
      return rewindTo(entryId, Date.now() + REWIND_RETRY_MS);
    })
    .catch((e) => console.error('[Mireo] The gateway keeps the stopped question:', e))
    .finally(() => {
      questionEntryWaits.delete(run.key);
      if (stopSettling === settling) stopSettling = null;
    });
  stopSettling = settling;
  return settling;
}

/* The record of a stopped turn's question; '' when it never came. It is waited for a few seconds of a live link:
   a link that is down (or drops while it is looked for) is waited for first, up to LINK_BACK_WAIT_MS. */
async function questionEntryOf(run) {
  const giveUpAt = Date.now() + LINK_BACK_WAIT_MS;
  for (;;) {
    if (run.questionEntry) return run.questionEntry;
    if (!(await linkLiveBefore(giveUpAt))) return '';
    const id = await new Promise((resolve) => {
      let settled = false;
      const settle = (found) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        questionEntryWaits.delete(run.key);
        resolve(found);
      };
      const timer = setTimeout(() => settle(''), QUESTION_ENTRY_WAIT_MS);
      questionEntryWaits.set(run.key, settle);
      if (typeof run.text === 'string') {
        questionInHistory(run.text, run.runIds, QUESTION_ENTRY_WAIT_MS, () => settled).then((found) => found && settle(found));
      }
    });
    if (id || linkState.state === 'live') return id || run.questionEntry;
  }
}

/* Waits until the last stop has taken the session back (saying so meanwhile); rejects when `signal` stops the turn
   first. */
export async function untilStopSettled(signal, onActivity) {
  if (!stopSettling) return;
  onActivity(() => t(STOP_SETTLING_TEXT));
  try {
    await untilStopped(stopSettling, signal);
  } finally {
    onActivity('');
  }
}

/*
 * What the agent does, as a line for the typing indicator, from one event of its run (a function of the language in
 * force where the line is Mireo's words); '' for none. A tool shows
 * from its start (chat.send runs tell it as a `tool` stream, HTTP runs as a tool `item`); the gateway's own phases
 * show only until the reply's text begins.
 */
function runActivity(event, payload, textBegun) {
  if (event === 'agent') {
    const data = payload.data || {};
    const tool = payload.stream === 'tool' || (payload.stream === 'item' && data.kind === 'tool');
    if (tool && data.phase === 'start' && typeof data.name === 'string' && data.name) return () => toolLine(data.name);
    return '';
  }
  if (payload.state === 'status' && typeof payload.phase === 'string' && !textBegun) return phaseLine(payload.phase);
  return '';
}

/*
 * Watches the run of a turn this page sends through the HTTP door with `text`, while its request is open: what the
 * agent does goes to onActivity(line), and the run's records are its own, not messages from elsewhere. The run is
 * named by setRunId(id) (the id of the stream's first chunk; a turn asked for once more gets another); stop()
 * aborts it on the gateway and takes the session back to before its question; end() ends the watch. The session's
 * messages are paused from here until end().
 */
export function watchHttpRun(text, onActivity) {
  const run = { key: 'http-' + ++httpRunCount, runId: '', runIds: new Set(), text, questionEntry: '', onActivity, early: [],
    stopped: false };
  httpRun = run;
  httpQuestions.add(run);
  pauseSessionMessages(text);
  return {
    setRunId(id) {
      if (typeof id !== 'string' || !id || id === run.runId) return;
      run.runId = id;
      run.runIds.add(id);
      ownRuns.add(id);
      for (const [event, payload] of run.early.splice(0)) if (payload.runId === id) onHttpRunEvent(run, event, payload);
    },
    // The turn is asked for once more (its stream failed before any text): its question may be recorded again.
    askedAgain() {
      httpQuestions.add(run);
    },
    // Whether the request reached a run on the gateway (the stream named it).
    reached() {
      return run.runIds.size > 0;
    },
    stop() {
      const abortRun = () => {
        // Closing the request stops the run too; the abort makes sure of it (chat.abort does not reach HTTP runs).
        if (!run.runId) return Promise.resolve();
        return hostLink().request({ method: 'sessions.abort', params: { key: SESSION_KEY, runId: run.runId } })
          .catch((e) => console.error('[Mireo] The gateway was not told to stop the run:', e));
      };
      run.stopped = true;
      forgetStoppedQuestion(run, abortRun).finally(() => httpQuestions.delete(run));
    },
    end() {
      if (httpRun === run) httpRun = null;
      if (!run.stopped) httpQuestions.delete(run);
      resumeSessionMessages((id) => ownRuns.has(id));
    },
  };
}

function onHttpRunEvent(run, event, payload) {
  // The text comes in the HTTP stream; the link adds what the agent does.
  const activity = runActivity(event, payload, false);
  if (activity) run.onActivity(activity);
}

/* An event of a run: to the run this page reads, or ignored (a run of another client, or one already over). */
export function onRunEvent(event, payload) {
  if (!payload) return;
  const run = linkRun;
  if (run && payload.runId === run.runId) {
    if (run.onEvent) run.onEvent(event, payload);
    else run.events.push([event, payload]);
    return;
  }
  const http = httpRun;
  if (!http) return;
  if (http.runId) {
    if (payload.runId === http.runId) onHttpRunEvent(http, event, payload);
  } else if (http.early.length < EARLY_EVENTS_KEPT) {
    http.early.push([event, payload]);
  }
}

/*
 * Whether a transcript entry of the session belongs to this page's own turns (it is then shown already). The
 * record of an own question is what a stop takes the session back to before: it is noted here.
 */
export function ownEntry(message) {
  const meta = message.__openclaw || {};
  const runId = typeof meta.runId === 'string' ? meta.runId : '';
  const key = typeof message.idempotencyKey === 'string' ? message.idempotencyKey : (typeof meta.idempotencyKey === 'string' ? meta.idempotencyKey : '');
  if (runId && ownRuns.has(runId)) return true;
  // The question of an HTTP turn of this page: it carries no run id, and comes while the turn's request is open.
  if (!runId && message.role === 'user') {
    const text = contentText(message.content);
    const http = [...httpQuestions].find((run) => run.text === text);
    if (http) {
      httpQuestions.delete(http);
      // Asked twice, the first record is the one a stop takes the session back to before.
      if (!http.questionEntry && typeof meta.id === 'string') http.questionEntry = meta.id;
      const waiting = questionEntryWaits.get(http.key);
      if (waiting && http.questionEntry) waiting(http.questionEntry);
      return true;
    }
  }
  if (!key || !ownRuns.has(key.replace(/:user$/, ''))) return false;
  const turnKey = key.replace(/:user$/, '');
  if (key.endsWith(':user') && typeof meta.id === 'string' && meta.id) {
    if (linkRun && linkRun.key === turnKey) linkRun.questionEntry = meta.id;
    const waiting = questionEntryWaits.get(turnKey);
    if (waiting) waiting(meta.id);
  }
  return true;
}

onLinkStateChange(() => {
  if (linkRun && linkRun.onLinkState) linkRun.onLinkState();
});
