// The gateway's HTTP door (its OpenAI-compatible chat completions endpoint): the request of a turn, the reply
// streamed straight from the page or through the host when the web view may not read it, and the whole reply
// asked for once more when streaming failed.

import { checkGatewayAddress } from './address.js';
import { gatewayErrorText, hostFailure, mediaType, replyFromAnswer } from './gateway-answers.js';
import { hostBridge, hostStreams, invokeHost } from './host.js';
import { N_, t } from './i18n.js';
import { config, MEMORY_MIREO } from './settings.js';
import { STREAM_IDLE_TEXT, TurnFailure, watchIdle } from './turn-outcomes.js';

const GATEWAY_PATH = '/v1/chat/completions';
const GATEWAY_MODEL = 'openclaw:main';
const HISTORY_SENT = 20;
const READ_SLICE_LENGTH = 8 * 1024;
// The words of a line that open Settings at the address field.
export const FIX_ADDRESS_WORDS = N_('Fix the gateway address in Settings');
const NO_SCHEME_TEXT = N_('The gateway address does not start with http:// or https://.');
// A request without the token would only be refused, and a gateway that limits failed logins counts each one.
export const NO_TOKEN_TEXT = N_('No gateway token is set, so nothing was sent. Enter the token in Settings.');
export const SESSION_KEY = 'agent:main:main';

// Request addresses whose direct requests the web view refused; later turns go straight to the host.
const directRefused = new Set();

/* The failure of a turn whose address cannot be used: why, and the words that open Settings at the address field. */
function badAddress(problem) {
  // TRANSLATORS: {problem} says what is wrong with the address; {fix} is "Fix the gateway address in Settings".
  return new TurnFailure(t('{problem} {fix}.', { problem, fix: t(FIX_ADDRESS_WORDS) }));
}

/* The request address for `path`; ends the turn when the configured address is not one a request may go to. */
function gatewayRequestUrl(path) {
  const checked = checkGatewayAddress(config.openclaw);
  if (checked.error) throw badAddress(checked.error);
  // Without its scheme the address would be resolved against the page's own origin.
  if (!/^https?:\/\//i.test(config.openclaw)) throw badAddress(t(NO_SCHEME_TEXT));
  // Joined as configured: the address was checked when it was saved or loaded.
  return config.openclaw + path;
}

/*
 * The request of one turn, whose user entry is the last of `history`. When the gateway keeps the conversation,
 * it gets the session key and only the user messages it has not answered yet (normally just this one);
 * otherwise the recent history goes along.
 */
export function buildChatRequest(history) {
  if (!config.token) throw new TurnFailure(t(NO_TOKEN_TEXT));
  const gatewayMemory = config.conversationMemory !== MEMORY_MIREO;
  let messages;
  if (gatewayMemory) {
    let first = history.length;
    while (first > 0 && history[first - 1].role === 'user') first--;
    messages = history.slice(Math.max(first, history.length - HISTORY_SENT));
  } else {
    messages = history.slice(-HISTORY_SENT);
  }
  const headers = {
    'Content-Type': 'application/json',
    'Authorization': 'Bearer ' + config.token,
    'x-openclaw-agent-id': 'main',
  };
  if (gatewayMemory) headers['x-openclaw-session-key'] = SESSION_KEY;
  return { url: gatewayRequestUrl(GATEWAY_PATH), headers, messages, gatewayMemory };
}

/* Rejects with the idle failure when `promise` has not settled after the idle limit (which does not run while the
   gateway waits for the user), then calls onIdle. */
function withinIdleLimit(promise, onIdle) {
  let watch;
  const idle = new Promise((_, reject) => {
    watch = watchIdle(() => {
      // Settled first, so that the race ends with this failure and not with the abort it causes.
      reject(new TurnFailure(STREAM_IDLE_TEXT));
      onIdle();
    });
  });
  return Promise.race([promise, idle]).finally(() => watch.stop());
}

/*
 * Asks for the reply as a stream and feeds it to `reply` (a reply reader); resolves with the whole reply. The
 * page's own request goes first; one the web view refuses goes through the host's streamed command.
 */
export async function callOpenClawStreaming(request, reply, signal) {
  const { url, headers } = request;
  const body = JSON.stringify({ model: GATEWAY_MODEL, messages: request.messages, stream: true });
  const host = hostBridge();
  const hostCanStream = hostStreams();
  if (hostCanStream && directRefused.has(url)) {
    await streamThroughHost(host, { url, headers: JSON.stringify(headers), body }, reply, signal);
    return reply.finish();
  }

  // Aborted by a stop of the turn and by the idle limit.
  const requestControl = new AbortController();
  const abortRequest = () => requestControl.abort();
  signal.addEventListener('abort', abortRequest, { once: true });
  try {
    let response;
    try {
      response = await withinIdleLimit(
        fetch(url, { method: 'POST', headers, body, signal: requestControl.signal }), abortRequest);
    } catch (err) {
      if (err instanceof TurnFailure || signal.aborted || !hostCanStream) throw err;
      // The web view refused the request (a gateway that admits no cross-origin caller does this before any
      // answer); the host's request is free of that rule and streams the same body back.
      console.log('[Mireo] Direct stream refused, streaming through the host:', err);
      directRefused.add(url);
      await streamThroughHost(host, { url, headers: JSON.stringify(headers), body }, reply, signal);
      return reply.finish();
    }
    if (!response.ok) {
      const answer = await withinIdleLimit(response.text(), abortRequest).catch(() => '');
      throw new TurnFailure(gatewayErrorText(response.status, answer), response.status);
    }
    const type = mediaType(response.headers.get('content-type'));
    if (type && type !== 'text/event-stream') {
      // A whole answer: a gateway that did not stream, or something that is not a gateway at all.
      reply.whole(await withinIdleLimit(response.text(), abortRequest), type);
      return reply.finish();
    }

    const bodyReader = response.body.getReader();
    // stream: true keeps a multi-byte character cut between two chunks for the next one.
    const decoder = new TextDecoder('utf-8');
    try {
      for (;;) {
        const { done, value } = await withinIdleLimit(bodyReader.read(), abortRequest);
        if (done) break;
        // What arrived in a burst is read in slices, each its own task, so that drawing and input go on.
        const text = decoder.decode(value, { stream: true });
        for (let from = 0; from < text.length; from += READ_SLICE_LENGTH) {
          if (from > 0) await new Promise((resolve) => setTimeout(resolve, 0));
          reply.push(text.slice(from, from + READ_SLICE_LENGTH));
        }
      }
      reply.push(decoder.decode());
    } catch (err) {
      bodyReader.cancel().catch(() => {});
      throw err;
    }
    return reply.finish();
  } finally {
    signal.removeEventListener('abort', abortRequest);
  }
}

/* Feeds the host's streamed pieces to the reader; fails as soon as the reader does, without waiting for the end. */
function streamThroughHost(host, request, reply, signal) {
  return new Promise((resolve, reject) => {
    let failed = false;
    const onPiece = (piece) => {
      if (failed) return;
      try {
        reply.push(String(piece));
      } catch (err) {
        failed = true;
        reject(err);
        // Thrown on as well, which makes the host stop reading and close the request.
        throw err;
      }
    };
    host.core.stream('http_post_stream', request, onPiece, signal).then(
      () => { if (!failed) resolve(); },
      (err) => { failed = true; reject(hostFailure(err)); });
  });
}


/* The whole reply, asked for once more without streaming: through the host's request where there is a host.
   The streaming attempt of this turn has already recorded the user's message. onId(id) hears of the run's id. */
export async function callOpenClaw(request, onId) {
  const { url, headers } = request;
  const body = JSON.stringify({ model: GATEWAY_MODEL, messages: request.messages });
  let answer;
  let type = '';
  if (hostBridge()) {
    try {
      answer = await invokeHost('http_post', { url, headers: JSON.stringify(headers), body });
    } catch (err) {
      throw hostFailure(err);
    }
  } else {
    const response = await fetch(url, { method: 'POST', headers, body });
    if (!response.ok) {
      const text = await response.text().catch(() => '');
      throw new TurnFailure(gatewayErrorText(response.status, text), response.status);
    }
    type = mediaType(response.headers.get('content-type'));
    answer = await response.text();
  }
  return replyFromAnswer(answer, type, onId);
}
