// The model behind the real gateway in the tests: an OpenAI-compatible chat completions server whose answers are
// built from the request, so a test knows what to expect and can check what the gateway put in the prompt.
//
// A reply echoes the user's current text, sentence by sentence, with a pause after each sentence (so a client sees
// the reply grow and can speak its first sentence before the rest arrives). A marker word in the user's current
// text changes the answer:
//   #slow   a long reply (60 sentences, a quarter of a second apart), for stopping mid-reply
//   #tool   first a call of the gateway's `session_status` tool; once its result comes back, a reply naming it
//   #fail   HTTP 400 with an OpenAI-style error: the gateway ends the turn with it at once (a 5xx it would retry
//           for about a minute, and answer the turn if a retry succeeds)
//   #break  the first sentence, then the connection is dropped (the gateway retries the call; over its HTTP
//           endpoint the turn then ends with the first sentence and an error)
//   #hang   the stream opens and nothing follows (until the client goes, at most 10 minutes)
//   #exec   a call of the gateway's `exec` tool with the rest of the text as its command (the gateway asks an
//           approver first); once the result comes back, a reply that quotes it
//   #ask    a call of `ask_user` with one question (a colour, two options); #ask2 with two questions, the second
//           with several choices; once the answer comes back, a reply that quotes it
// Both `stream: true` (SSE) and `stream: false` (one JSON answer) are honoured.
//
// Every request is appended to the log (JSON lines) with its whole `messages` array, and so is how each answer
// ended: completed, or closed early by the client (how many sentences it had by then).
//
// Usage: node scripted-model.mjs --log FILE [--port N] [--port-file FILE]
//   --port 0 (the default) takes any free port; --port-file receives the port once it listens.
import http from 'node:http';
import fs from 'node:fs';
import { parseArgs } from 'node:util';

const { values: opts } = parseArgs({
  options: { port: { type: 'string', default: '0' }, log: { type: 'string' }, 'port-file': { type: 'string' } },
});
if (!opts.log) {
  console.error('scripted-model: --log FILE is required');
  process.exit(2);
}

const MODEL_ID = 'scripted-model';
const WORD_DELAY_MS = 10;
const SENTENCE_PAUSE_MS = { normal: 200, slow: 250 };
const HANG_LIMIT_MS = 10 * 60 * 1000;
const TOOL_NAME = 'session_status';
// The questions of #ask and #ask2, as ask_user takes them.
const QUESTIONS = {
  ask: [{ id: 'colour', header: 'Colour', question: 'Which colour should the button be?',
    options: [{ label: 'Red' }, { label: 'Blue' }] }],
  ask2: [
    { id: 'colour', header: 'Colour', question: 'Which colour should the button be?',
      options: [{ label: 'Red' }, { label: 'Blue' }] },
    { id: 'sizes', header: 'Sizes', question: 'Which sizes should it come in?',
      options: [{ label: 'Small' }, { label: 'Medium' }, { label: 'Large' }], multiSelect: true },
  ],
};

// Numbers go on from an existing log, so that they name one request even across a restart of the model.
let requestCount = fs.existsSync(opts.log)
  ? Math.max(0, ...fs.readFileSync(opts.log, 'utf8').split('\n').filter(Boolean).map((line) => {
    try { return JSON.parse(line).n ?? 0; } catch { return 0; }
  }))
  : 0;
const log = (entry) => fs.appendFileSync(opts.log, JSON.stringify({ t: Date.now(), ...entry }) + '\n');

// A message's text, whichever shape its content has (a string, or a list of parts).
function textOf(message) {
  const content = message?.content;
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((part) => (typeof part === 'string' ? part : part?.text ?? '')).join('');
  return '';
}

// The user's current text within the newest user message. The gateway wraps it: a time stamp in front, a
// "Runtime: ..." line after it on a session's first turn, and earlier messages above it as context (under a
// "[Current message ...]" header, or after a "[Queued user message ...]" note, when a stopped turn is carried
// along). Markers count only here: a stopped "#slow" question carried along must not make the next answer slow.
function currentUserText(messages) {
  const lastUser = [...messages].reverse().find((m) => m?.role === 'user');
  let text = textOf(lastUser)
    .replace(/^\[[^\]\n]*\d\d:\d\d[^\]\n]*\]\s*/, '')
    .replace(/\n\s*\nRuntime: [^\n]*\s*$/, '');
  const current = text.lastIndexOf('[Current message - respond to this]\n');
  if (current >= 0) {
    text = text.slice(text.indexOf('\n', current) + 1).replace(/^User: /, '');
  } else if (text.startsWith('[Queued user message')) {
    text = text.split(/\n\s*\n/).at(-1);
  }
  return text.trim();
}

const hasMarker = (text, mode) => new RegExp(`(^|\\s)#${mode}\\b`).test(text);

function modeOf(messages, current) {
  if (messages.at(-1)?.role === 'tool') return 'tool-result';
  for (const mode of ['slow', 'tool', 'exec', 'ask2', 'ask', 'fail', 'break', 'hang']) {
    if (hasMarker(current, mode)) return mode;
  }
  return 'normal';
}

function sentencesFor(mode, n, current, messages) {
  const said = current.replace(/\s+/g, ' ').slice(0, 300).replace(/[.!?]*$/, '');
  if (mode === 'slow') {
    return Array.from({ length: 60 }, (_, i) => `Slow sentence ${i + 1} of reply ${n}.`);
  }
  if (mode === 'tool-result') {
    const call = messages.findLast((m) => m?.role === 'assistant' && m.tool_calls?.length)?.tool_calls?.[0];
    const name = call?.function?.name ?? 'call';
    if (name === TOOL_NAME) return [`Reply ${n}: the tool ${name} answered.`, 'That is all it said.'];
    // What a command or a question came to, for the test to read: the result's text on one line.
    const result = textOf(messages.at(-1)).replace(/\s+/g, ' ').slice(0, 300).replace(/[.!?]*$/, '');
    return [`Reply ${n}: the tool ${name} answered.`, `It said: ${result}.`];
  }
  return [`Reply ${n} says: ${said}.`, 'This is the second sentence.', 'And this is the third.'];
}

// The call a marker asks for, or null when its tool is not offered. ask_user is reached through the gateway's
// `tool_call` where it is not offered by itself.
function toolCallFor(mode, n, current, tools) {
  const offered = (name) => (tools ?? []).some((t) => t?.function?.name === name);
  const call = (name, args) => ({ id: `call_${n}`, type: 'function', function: { name, arguments: JSON.stringify(args) } });
  if (mode === 'tool') return offered(TOOL_NAME) ? call(TOOL_NAME, {}) : null;
  if (mode === 'exec') {
    const command = current.slice(current.indexOf('#exec') + '#exec'.length).trim();
    return offered('exec') ? call('exec', { command }) : null;
  }
  const args = { questions: QUESTIONS[mode] };
  if (offered('ask_user')) return call('ask_user', args);
  return offered('tool_call') ? call('tool_call', { id: 'ask_user', args }) : null;
}

const TOOL_MODES = { tool: TOOL_NAME, exec: 'exec', ask: 'ask_user', ask2: 'ask_user' };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function sendJson(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
}

async function answer(req, res, body) {
  const n = ++requestCount;
  const messages = Array.isArray(body.messages) ? body.messages : [];
  const current = currentUserText(messages);
  let mode = modeOf(messages, current);
  const stream = body.stream === true;
  const toolNames = (body.tools ?? []).map((t) => t?.function?.name).filter(Boolean);
  log({ n, event: 'request', method: req.method, path: req.url, stream, mode, current, tools: toolNames, messages });

  if (mode === 'fail') {
    log({ n, event: 'failed' });
    return sendJson(res, 400, { error: { message: `scripted failure of request ${n}`, type: 'invalid_request_error' } });
  }
  const call = TOOL_MODES[mode] ? toolCallFor(mode, n, current, body.tools) : null;
  const sentences = TOOL_MODES[mode] && !call
    ? [`Reply ${n}: the tool ${TOOL_MODES[mode]} was not offered to me.`]
    : sentencesFor(mode, n, current, messages);
  if (TOOL_MODES[mode] && !call) mode = 'normal';

  const id = `chatcmpl-scripted-${n}`;
  const created = Math.floor(Date.now() / 1000);
  const model = body.model || MODEL_ID;
  const usage = { prompt_tokens: 10, completion_tokens: 10, total_tokens: 20 };
  const finish = call ? 'tool_calls' : 'stop';

  if (!stream) {
    const message = call
      ? { role: 'assistant', content: null, tool_calls: [call] }
      : { role: 'assistant', content: sentences.join(' ') };
    if (mode === 'hang' || mode === 'break') {
      // Without a stream, hanging and breaking off both come to a connection that ends without an answer.
      log({ n, event: mode === 'hang' ? 'hanging' : 'broken' });
      if (mode === 'break') return req.socket.destroy();
      const limit = setTimeout(() => req.socket.destroy(), HANG_LIMIT_MS);
      return res.on('close', () => clearTimeout(limit));
    }
    log({ n, event: 'completed', sent: call ? 0 : sentences.length, of: sentences.length });
    return sendJson(res, 200, {
      id, object: 'chat.completion', created, model, usage,
      choices: [{ index: 0, message, finish_reason: finish }],
    });
  }

  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
  const event = (delta, finishReason = null, extra = {}) => res.write(`data: ${JSON.stringify({
    id, object: 'chat.completion.chunk', created, model,
    choices: [{ index: 0, delta, finish_reason: finishReason }], ...extra })}\n\n`);
  let sent = 0;
  let closed = false;
  res.on('close', () => {
    if (!res.writableFinished) {
      closed = true;
      log({ n, event: 'closed-early', sent, of: sentences.length });
    }
  });

  event({ role: 'assistant', content: '' });
  if (mode === 'hang') {
    log({ n, event: 'hanging' });
    const limit = setTimeout(() => res.destroy(), HANG_LIMIT_MS);
    res.on('close', () => clearTimeout(limit));
    return;
  }
  if (call) {
    event({ tool_calls: [{ index: 0, id: call.id, type: 'function', function: { name: call.function.name, arguments: '' } }] });
    event({ tool_calls: [{ index: 0, function: { arguments: call.function.arguments } }] });
  } else {
    for (const sentence of sentences) {
      const words = sentence.split(/(?<= )/);
      if (sent > 0) words[0] = ' ' + words[0];
      for (const word of words) {
        if (closed) return;
        event({ content: word });
        await sleep(WORD_DELAY_MS);
      }
      sent++;
      if (sent === 1) log({ n, event: 'first-sentence' });
      if (mode === 'break') {
        log({ n, event: 'broken', sent, of: sentences.length });
        return req.socket.destroy();
      }
      await sleep(SENTENCE_PAUSE_MS[mode] ?? SENTENCE_PAUSE_MS.normal);
    }
  }
  if (closed) return;
  event({}, finish);
  if (body.stream_options?.include_usage) res.write(`data: ${JSON.stringify({ id, object: 'chat.completion.chunk', created, model, choices: [], usage })}\n\n`);
  res.end('data: [DONE]\n\n');
  log({ n, event: 'completed', sent, of: sentences.length });
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const path = req.url.split('?')[0];
    if (req.method === 'GET' && /\/models$/.test(path)) {
      return sendJson(res, 200, { object: 'list', data: [{ id: MODEL_ID, object: 'model', owned_by: 'mireo-tests' }] });
    }
    if (req.method !== 'POST' || !/\/chat\/completions$/.test(path)) {
      log({ event: 'unknown', method: req.method, path: req.url });
      return sendJson(res, 404, { error: { message: `no ${req.method} ${path} here`, type: 'not_found' } });
    }
    let body;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8') || '{}');
    } catch (e) {
      log({ event: 'bad-json', error: String(e) });
      return sendJson(res, 400, { error: { message: 'the body is not JSON', type: 'invalid_request_error' } });
    }
    answer(req, res, body).catch((e) => {
      log({ event: 'crashed', error: String(e?.stack ?? e) });
      res.destroy();
    });
  });
});

server.listen(Number(opts.port), '127.0.0.1', () => {
  const { port } = server.address();
  if (opts['port-file']) fs.writeFileSync(opts['port-file'], `${port}\n`);
  console.log(`scripted model on 127.0.0.1:${port}, log ${opts.log}`);
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
