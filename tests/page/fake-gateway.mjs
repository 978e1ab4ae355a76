// Fake chat gateway for page tests and benches: an HTTP server on 127.0.0.1 (random port) that answers
// POST /v1/chat/completions from scripts the test queues, and records every request.
//
//   const gw = await startFakeGateway({ cors: true, token: 'secret' });
//   gw.stream(sse(['Hello there. ', 'How are ', 'you?']));   // answer for the next request with "stream": true
//   gw.plain(json({ choices: [{ message: { content: 'Hi' } }] }));   // for the next one without it
//   ... gw.requests, gw.chatRequests() ...
//   await gw.close();
//
// Streamed answers use the gateway's framing: status 200, "text/event-stream; charset=utf-8", one event per
// fragment ("data: {json}" and a blank line), first a role-only delta, after the last fragment an empty delta
// with "finish_reason": "stop", then "data: [DONE]", then the end of the body.
//
// Steps of sse(steps, options):
//   'text'                 one content fragment
//   { data: value }        one event with that JSON value (a string is sent as it is)
//   { raw: text|Buffer }   bytes written unchanged (torn characters, CRLF lines, comments, ...)
//   { wait: ms }           a pause
//   { until: promise }     holds the stream until the promise settles (see gate())
//   { call: fn }           runs fn() (may return a promise), e.g. to note the time of the next write
//   { breakOff: true }     the connection is destroyed here: the body breaks off
//   { error: message }     the gateway's report of an upstream failure inside a stream
// Options: { crlf: false, role: true, finish: true, done: true, end: true, id }; end false leaves the body open
// until the server closes. Every chunk carries the answer's `id`, by default "chatcmpl_" and a fresh UUID, the
// name the real gateway gives the run (its live link's events carry it as the runId).
//
// The answer object keeps count: `written` (body bytes sent so far), `step` (the step being carried out; null
// once all are done) and `ended`; and `id`.
//
// Other answers: json(value, status = 200), status(code, body = ''), and, for any request with a wrong or missing
// bearer token while `token` is set, 401 with the gateway's JSON error. A request with no queued answer gets
// 500 "no scripted answer". GET /v1/models answers, after the same token check, the list of agent targets the
// gateway gives for one configured agent, main (the two aliases of the default agent and the agent itself).
//
// cors true: preflights are admitted and answers carry Access-Control-Allow-Origin. cors false, as the real
// gateway: OPTIONS gets 405 and no answer carries any Access-Control header.
//
// hang(): an answer that never comes (the connection stays open). A streamed answer's `closed` turns true when
// the client hangs up before its end.
//
// Sessions, as the real gateway keeps them: with "x-openclaw-session-key" the gateway holds the transcript of
// that session; every message of a request but the last is folded into the new user message as text under
// "[Chat messages since your last reply - for context]", the last one under "[Current message - respond to this]".
// Without the key, each request is a session of its own. `prompts` lists what the model was given for each
// answered request: { sessionKey, messages }, the session's earlier turns included; the reply that reached the
// client (as far as it got) is added to the session's transcript.

import crypto from 'node:crypto';
import http from 'node:http';

export const CHAT_PATH = '/v1/chat/completions';

export function sse(steps, options = {}) {
  const id = options.id || 'chatcmpl_' + crypto.randomUUID();
  return { kind: 'sse', steps, id, options: { crlf: false, role: true, finish: true, done: true, end: true, ...options },
    written: 0, step: undefined, ended: false };
}

export function json(value, code = 200) {
  return { kind: 'body', code, type: 'application/json', body: typeof value === 'string' ? value : JSON.stringify(value) };
}

export function status(code, body = '') {
  return { kind: 'body', code, type: 'text/plain; charset=utf-8', body };
}

export function hang() {
  return { kind: 'hang' };
}

/* A web page where a gateway should be (a captive portal, a wrong port). */
export function webPage(body = '<!doctype html><html><body>Sign in to the Wi-Fi</body></html>', code = 200) {
  return { kind: 'body', code, type: 'text/html; charset=utf-8', body };
}

export const MODELS_PATH = '/v1/models';

/* A reply the non-streaming request expects. */
export function completion(content, id = 'chatcmpl_' + crypto.randomUUID()) {
  return json({ id, object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }] });
}

/* A promise the test opens when it likes: { promise, open() }. */
export function gate() {
  let open;
  const promise = new Promise((resolve) => { open = resolve; });
  return { promise, open: () => open() };
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

function chunkEvent(id, delta, finishReason = null) {
  return { id, object: 'chat.completion.chunk', created: 0, model: 'openclaw:main',
    choices: [{ index: 0, delta, finish_reason: finishReason }] };
}

const FOLD_CONTEXT = '[Chat messages since your last reply - for context]';
const FOLD_CURRENT = '[Current message - respond to this]';

export async function startFakeGateway({ cors = true, token = null } = {}) {
  const queues = { stream: [], plain: [] };
  const requests = [];
  const sockets = new Set();
  const sessions = new Map();
  const prompts = [];

  /* What the model is given for one request; returns the function that records the reply in the session. */
  function promptFor(req, parsed) {
    const key = req.headers['x-openclaw-session-key'] || null;
    const messages = Array.isArray(parsed && parsed.messages) ? parsed.messages : [];
    const speaker = (m) => (m.role === 'assistant' ? 'Assistant: ' : 'User: ') + String(m.content);
    let current = messages.length ? String(messages.at(-1).content) : '';
    if (messages.length > 1) {
      current = FOLD_CONTEXT + '\n' + messages.slice(0, -1).map(speaker).join('\n') + '\n\n' + FOLD_CURRENT + '\n' + current;
    }
    const transcript = key ? (sessions.get(key) || []) : [];
    const given = [...transcript, { role: 'user', content: current }];
    prompts.push({ sessionKey: key, messages: given });
    return (reply) => { if (key) sessions.set(key, [...given, { role: 'assistant', content: reply }]); };
  }

  const gw = {
    url: '',
    cors,
    token,
    requests,
    prompts,
    /* Queues answers for the next requests with "stream": true. */
    stream(...answers) { queues.stream.push(...answers); return gw; },
    /* Queues answers for the next requests without it. */
    plain(...answers) { queues.plain.push(...answers); return gw; },
    /* The recorded POSTs to the chat path, each { headers, body, json, at }. */
    chatRequests() { return requests.filter((r) => r.method === 'POST' && r.path === CHAT_PATH); },
    pending() { return queues.stream.length + queues.plain.length; },
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(() => resolve());
    }),
  };

  function corsHeaders(req) {
    if (!gw.cors) return {};
    return {
      'access-control-allow-origin': '*',
      'access-control-allow-methods': 'GET, POST, OPTIONS',
      'access-control-allow-headers': req.headers['access-control-request-headers'] || '*',
      'access-control-max-age': '0',
    };
  }

  async function writeSse(req, res, answer, record) {
    const { steps, options } = answer;
    let reply = '';
    answer.closed = false;
    res.on('close', () => { if (!res.writableFinished) answer.closed = true; });
    res.on('close', () => record(reply));
    const eol = options.crlf ? '\r\n' : '\n';
    const event = (value) => 'data: ' + (typeof value === 'string' ? value : JSON.stringify(value)) + eol + eol;
    const write = (chunk) => new Promise((resolve) => {
      answer.written += Buffer.byteLength(chunk);
      if (!res.write(chunk)) res.once('drain', resolve); else resolve();
    });
    res.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-cache', ...corsHeaders(req) });
    res.flushHeaders();
    if (options.role) await write(event(chunkEvent(answer.id, { role: 'assistant' })));
    for (const step of steps) {
      if (res.destroyed) return;
      answer.step = step;
      if (typeof step === 'string') {
        reply += step;
        await write(event(chunkEvent(answer.id, { content: step })));
      }
      else if ('data' in step) await write(event(step.data));
      else if ('raw' in step) await write(step.raw);
      else if ('wait' in step) await delay(step.wait);
      else if ('until' in step) await step.until;
      else if ('call' in step) await step.call();
      else if ('error' in step) await write(event({ error: { message: step.error, type: 'api_error' } }));
      else if (step.breakOff) { res.socket.destroy(); return; }
      else throw new Error('fake gateway: unknown step ' + JSON.stringify(step));
    }
    if (options.finish) await write(event(chunkEvent(answer.id, {}, 'stop')));
    if (options.done) await write(event('[DONE]'));
    answer.step = null;
    if (options.end) res.end();
    answer.ended = options.end;
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      let parsed = null;
      try { parsed = JSON.parse(body); } catch { /* recorded as text only */ }
      const path = req.url.split('?')[0];
      requests.push({ method: req.method, path, headers: req.headers, body, json: parsed, at: Date.now() });

      if (req.method === 'OPTIONS') {
        if (!gw.cors) { res.writeHead(405, { allow: 'POST' }).end(); return; }
        res.writeHead(204, corsHeaders(req)).end();
        return;
      }
      if (req.method === 'GET' && path === MODELS_PATH) {
        if (gw.token !== null && req.headers.authorization !== 'Bearer ' + gw.token) {
          res.writeHead(401, { 'content-type': 'application/json', ...corsHeaders(req) })
            .end(JSON.stringify({ error: { message: 'Unauthorized', type: 'unauthorized' } }));
          return;
        }
        res.writeHead(200, { 'content-type': 'application/json; charset=utf-8', ...corsHeaders(req) }).end(JSON.stringify({
          object: 'list',
          data: ['openclaw', 'openclaw/default', 'openclaw/main'].map((id) => ({ id, object: 'model', owned_by: 'openclaw' })),
        }));
        return;
      }
      if (req.method !== 'POST' || path !== CHAT_PATH) {
        res.writeHead(404, { 'content-type': 'text/plain', ...corsHeaders(req) }).end('not found');
        return;
      }
      if (gw.token !== null && req.headers.authorization !== 'Bearer ' + gw.token) {
        res.writeHead(401, { 'content-type': 'application/json', ...corsHeaders(req) })
          .end(JSON.stringify({ error: { message: 'Unauthorized', type: 'unauthorized' } }));
        return;
      }
      const answer = (parsed && parsed.stream === true ? queues.stream : queues.plain).shift();
      if (!answer) {
        res.writeHead(500, { 'content-type': 'text/plain', ...corsHeaders(req) }).end('no scripted answer');
        return;
      }
      if (answer.kind === 'hang') return;
      // An error answer stands for a request the model never saw.
      const record = answer.kind === 'sse' || answer.code < 300 ? promptFor(req, parsed) : () => {};
      if (answer.kind === 'sse') {
        writeSse(req, res, answer, record).catch(() => res.destroy());
        return;
      }
      res.writeHead(answer.code, { 'content-type': answer.type, ...corsHeaders(req) }).end(answer.body);
      if (answer.code >= 200 && answer.code < 300) {
        let content = '';
        try { content = JSON.parse(answer.body).choices[0].message.content; } catch { /* no reply */ }
        if (typeof content === 'string') record(content);
      }
    });
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  gw.url = 'http://127.0.0.1:' + server.address().port;
  return gw;
}
