// For node tests run by with-gateway.sh: the harness's values, one chat turn over the gateway's HTTP endpoint, and
// the scripted model's request log. Needs Node 22 or later (the harness's own Node 24 is MIREO_GW_NODE).
import crypto from 'node:crypto';
import fs from 'node:fs';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through tests/gateway/with-gateway.sh`);
  return value;
}

export const gateway = {
  url: required('MIREO_GW_URL'),
  wsUrl: required('MIREO_GW_WS_URL'),
  token: required('MIREO_GW_TOKEN'),
  modelLog: required('MIREO_GW_MODEL_LOG'),
  envFile: required('MIREO_GATEWAY_ENV'),
};

// The current value of a key in the env file (the gateway's pid changes when a test restarts it).
export function envValue(key) {
  const line = fs.readFileSync(gateway.envFile, 'utf8').split('\n').findLast((l) => l.startsWith(`${key}=`));
  return line?.slice(key.length + 1);
}

// Everything the scripted model logged so far: requests ({event: 'request', n, current, mode, messages, ...}) and
// how each answer ended ({event: 'completed' | 'closed-early' | 'failed' | ..., n}).
export function modelLog() {
  return fs.readFileSync(gateway.modelLog, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

// Polls until check() gives something truthy, and returns it; fails after `ms` naming what it waited for.
export async function waitFor(what, check, ms = 60_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Sends one user message to /v1/chat/completions. Returns the response; read it with readSse for a stream.
export function postChat(text, { sessionKey, stream = true, token = gateway.token, signal } = {}) {
  const headers = { 'content-type': 'application/json' };
  if (token !== null) headers.authorization = `Bearer ${token}`;
  if (sessionKey) headers['x-openclaw-session-key'] = sessionKey;
  return fetch(`${gateway.url}/v1/chat/completions`, {
    method: 'POST', headers, signal: signal ?? AbortSignal.timeout(180_000),
    body: JSON.stringify({ model: 'openclaw/default', stream, messages: [{ role: 'user', content: text }] }),
  });
}

// Reads an SSE chat stream to its end: its parsed events ('[DONE]' as the string), the text of their content
// deltas, and an error object if one came. onContent(text so far) is called as each piece arrives.
export async function readSse(res, onContent = () => {}) {
  const events = [];
  let text = '';
  let error;
  let buffer = '';
  const decoder = new TextDecoder();
  for await (const chunk of res.body) {
    buffer += decoder.decode(chunk, { stream: true });
    let end;
    while ((end = buffer.indexOf('\n\n')) >= 0) {
      const block = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      const data = block.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
      if (!data) continue;
      const event = data === '[DONE]' ? data : JSON.parse(data);
      events.push(event);
      if (event.error) error = event.error;
      const piece = event.choices?.[0]?.delta?.content;
      if (piece) {
        text += piece;
        await onContent(text);
      }
    }
  }
  return { events, text, error };
}

// A device of the gateway's own client protocol: an Ed25519 key pair; its id is the hex SHA-256 of the raw public
// key, and the key travels as unpadded base64url.
export function newDevice() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  return { id: crypto.createHash('sha256').update(raw).digest('hex'), publicKey: raw.toString('base64url'), privateKey };
}

// Connects over the gateway's WebSocket protocol as `device`, answering the challenge with the signed v3 proof.
// Resolves with the open client once `hello-ok` came, or rejects with the gateway's error (its `code`, `details`,
// e.g. PAIRING_REQUIRED with a request id). The client offers request(method, params) -> payload (rejects with the
// error), the events received so far, nextEvent(predicate) and close().
export function connectClient(device, { token = gateway.token, clientId = 'openclaw-linux', mode = 'ui',
  role = 'operator', scopes = ['operator.read', 'operator.write'], caps = [], platform = 'linux', deviceFamily = '',
  ms = 60_000 } = {}) {
  const ws = new WebSocket(gateway.wsUrl);
  const pending = new Map();
  const events = [];
  const watchers = new Set();
  let nextId = 0;
  const request = (method, params) => new Promise((resolve, reject) => {
    const id = `r${++nextId}`;
    pending.set(id, { resolve, reject });
    ws.send(JSON.stringify({ type: 'req', id, method, params }));
  });
  const client = {
    hello: undefined,
    events,
    request: (method, params) => request(method, params),
    nextEvent: (predicate, timeoutMs = 60_000) => new Promise((resolve, reject) => {
      const found = events.find(predicate);
      if (found) return resolve(found);
      const timer = setTimeout(() => { watchers.delete(watch); reject(new Error(`no matching event in ${timeoutMs} ms`)); }, timeoutMs);
      const watch = (event) => { if (predicate(event)) { clearTimeout(timer); watchers.delete(watch); resolve(event); } };
      watchers.add(watch);
    }),
    close: () => ws.close(),
  };
  return new Promise((resolve, reject) => {
    const fail = (error) => { clearTimeout(timer); ws.close(); reject(error); };
    const timer = setTimeout(() => fail(new Error(`no hello-ok within ${ms} ms`)), ms);
    ws.onerror = (e) => fail(new Error(`WebSocket error: ${e.message}`));
    ws.onclose = (e) => {
      for (const { reject: rejectRequest } of pending.values()) rejectRequest(new Error(`closed (${e.code} ${e.reason})`));
      pending.clear();
      fail(new Error(`closed before hello-ok (${e.code} ${e.reason})`));
    };
    ws.onmessage = (message) => {
      const frame = JSON.parse(String(message.data));
      if (frame.type === 'event' && frame.event === 'connect.challenge') {
        const { nonce, ts } = frame.payload;
        const proof = ['v3', device.id, clientId, mode, role, scopes.join(','), String(ts), token ?? '', nonce,
          platform.toLowerCase(), deviceFamily.toLowerCase()].join('|');
        request('connect', {
          minProtocol: 4, maxProtocol: 4, role, scopes, caps, commands: [], permissions: {},
          client: { id: clientId, version: '1.0.0', platform, mode, ...(deviceFamily ? { deviceFamily } : {}) },
          auth: token === null ? {} : { token }, locale: 'en-US', userAgent: 'mireo-tests/1.0.0',
          device: { id: device.id, publicKey: device.publicKey, signedAt: ts, nonce,
            signature: crypto.sign(null, Buffer.from(proof), device.privateKey).toString('base64url') },
        }).then((hello) => {
          clearTimeout(timer);
          client.hello = hello;
          ws.onclose = () => {};
          resolve(client);
        }, (error) => fail(error));
      } else if (frame.type === 'res') {
        const waiting = pending.get(frame.id);
        if (!waiting) return;
        pending.delete(frame.id);
        if (frame.ok) waiting.resolve(frame.payload);
        else waiting.reject(Object.assign(new Error(`${frame.error?.code}: ${frame.error?.message}`), frame.error));
      } else if (frame.type === 'event') {
        events.push(frame);
        for (const watch of [...watchers]) watch(frame);
      }
    };
  });
}
