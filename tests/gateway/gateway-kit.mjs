// For node tests run by with-gateway.sh: the harness's values, one chat turn over the gateway's HTTP endpoint, and
// the scripted model's request log. Needs Node 22 or later (the harness's own Node 24 is MIREO_GW_NODE).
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
