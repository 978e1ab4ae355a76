// This computer's own voice (offered by the host only): the desktop's speech service, which speaks the reply's
// pieces while the avatar is away. One piece at a time, as the avatar speaks them; the host says when each ended.
// Where the service is missing or refuses, one line says so, once, and the voice is not tried again in this run.

import { hostVoice } from './host.js';
import { t } from './i18n.js';
import { notify } from './notices.js';
import { config } from './settings.js';

// Why the service cannot be used, once it said so ('' while it may be).
export let systemVoiceProblem = '';
// How many pieces the service took in this run, and when it took the last one (Date.now()).
export let piecesTaken = 0;
export let lastPieceTakenAt = 0;
// The piece being spoken: { number, done }, number null until the host took it.
let current = null;
// 'ended' events that came before the host's answer to their speak (the two travel apart).
const endedEarly = new Map();
let preparing = null;
const problemListeners = [];

/* `listener()` hears when the voice gave up (systemVoiceProblem is set). */
export function onSystemVoiceProblem(listener) {
  problemListeners.push(listener);
}

/* Whether pieces can go to this computer's voice: the host offers it, the user wants it, and it has not failed. */
export function systemVoiceUsable() {
  return !!hostVoice() && config.systemVoice !== false && !systemVoiceProblem;
}

function giveUp(problem) {
  if (systemVoiceProblem) return;
  systemVoiceProblem = String(problem || t('it did not answer'));
  notify(t("This computer's voice cannot speak: {problem}", { problem: systemVoiceProblem }));
  for (const listener of problemListeners) listener();
}

/* Connects to the service ahead of the first piece, so that the piece need not wait for it. */
export function prepareSystemVoice() {
  if (!systemVoiceUsable() || preparing) return;
  preparing = hostVoice().prepare().catch((e) => giveUp(e)).finally(() => {
    preparing = null;
  });
}

/* Speaks `text`; `done(state)` is called once it ended: 'spoken', 'stopped' or 'failed' (a failure is said once,
   and the voice is not used again). Returns false, calling nothing, when the voice cannot be used. */
export function speakWithSystemVoice(text, language, done) {
  if (!systemVoiceUsable()) return false;
  const piece = { number: null, done };
  current = piece;
  const volume = Number.isFinite(Number(config.volume)) ? Math.min(100, Math.max(0, Number(config.volume))) : 100;
  hostVoice().speak({ text, language: language || '', volume }).then((number) => {
    piecesTaken += 1;
    lastPieceTakenAt = Date.now();
    piece.number = number;
    if (endedEarly.has(number)) {
      const early = endedEarly.get(number);
      endedEarly.delete(number);
      pieceEnded(piece, early.state, early.problem);
    }
  }, (e) => {
    giveUp(e);
    pieceEnded(piece, 'failed');
  });
  return true;
}

function pieceEnded(piece, state, problem) {
  if (piece.ended) return;
  piece.ended = true;
  if (current === piece) current = null;
  if (state === 'failed' && problem) giveUp(problem);
  piece.done(state);
}

/* Silences the piece being spoken; its `done` hears 'stopped'. */
export function stopSystemVoice() {
  const piece = current;
  current = null;
  if (!hostVoice()) return;
  hostVoice().stop().catch((e) => console.error('[Mireo] Could not stop the computer\'s voice:', e));
  if (piece) pieceEnded(piece, 'stopped');
}

window.addEventListener('mireo:host', (e) => {
  const d = e.detail || {};
  if (d.type !== 'voice' || d.state === 'began') return;
  const problem = typeof d.problem === 'string' ? d.problem : '';
  if (current && current.number === d.piece) {
    pieceEnded(current, d.state, problem);
  } else if (current && current.number === null) {
    endedEarly.set(d.piece, { state: d.state, problem });
  }
});
