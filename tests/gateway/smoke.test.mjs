// The harness itself, against the real gateway: a turn goes through the relay to the scripted model and streams
// back, the token is checked, the WebSocket protocol opens, each marker of the scripted model does what the
// real-gateway tests count on, and devices pair (by themselves on loopback, or approved with the gateway's CLI).
// The gateway restarted alone (gatewayctl.sh) is checked where the host watches it go and come back
// (RealGateway.TheGatewayRestartedTheLinkComesBackAndCatchesUp): each restart costs the suite a minute or more.
// Run by with-gateway.sh (CTest does), with the harness's Node 24.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gateway, modelLog, waitFor, postChat, readSse, newDevice, connectClient } from './gateway-kit.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);
const cli = (...args) => run(path.join(here, 'openclaw-cli.sh'), [gateway.envFile, ...args], { timeout: 150_000 });
const session = `mireo-smoke-${process.pid}`;
const word = `smoke${Date.now().toString(36)}`;

const requestFor = (current) => modelLog().find((e) => e.event === 'request' && e.current === current);
const endOf = (n) => modelLog().find((e) => e.n === n && e.event !== 'request' && e.event !== 'first-sentence');

test('a streamed turn goes through the relay to the scripted model and back as it is written', async () => {
  const res = await postChat(word, { sessionKey: session });
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-type'), /^text\/event-stream/);
  let modelDoneAtFirstText;
  const { events, text, error } = await readSse(res, () => {
    if (modelDoneAtFirstText === undefined) {
      const request = requestFor(word);
      modelDoneAtFirstText = Boolean(request && endOf(request.n));
    }
  });
  assert.equal(error, undefined);
  assert.match(text, new RegExp(`^Reply \\d+ says: ${word}\\. This is the second sentence\\. And this is the third\\.$`));
  assert.equal(events.at(-1), '[DONE]');
  assert.equal(modelDoneAtFirstText, false, 'the first text arrived while the model was still writing');

  const request = requestFor(word);
  assert.ok(request, `the model got a request whose current text is ${word}`);
  assert.equal(request.messages.at(-1).role, 'user');
  assert.match(JSON.stringify(request.messages.at(-1).content), new RegExp(word));
  assert.equal(endOf(request.n).event, 'completed');
});

test('the token is checked', async (t) => {
  for (const [name, token] of [['no token', null], ['a wrong token', `${gateway.token}x`]]) {
    await t.test(name, async () => {
      const res = await postChat('never answered', { token, sessionKey: session });
      assert.equal(res.status, 401);
      assert.equal((await res.json()).error.type, 'unauthorized');
    });
  }
  assert.ok(!requestFor('never answered'), 'nothing reached the model');
});

test('the WebSocket protocol opens with connect.challenge', async () => {
  const ws = new WebSocket(gateway.wsUrl);
  try {
    const first = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no frame within 30 s')), 30_000);
      ws.onmessage = (m) => { clearTimeout(timer); resolve(JSON.parse(String(m.data))); };
      ws.onerror = (e) => { clearTimeout(timer); reject(new Error(`WebSocket error: ${e.message}`)); };
    });
    assert.equal(first.type, 'event');
    assert.equal(first.event, 'connect.challenge');
    assert.equal(typeof first.payload.nonce, 'string');
    assert.ok(first.payload.nonce.length >= 16);
    assert.equal(typeof first.payload.ts, 'number');
  } finally {
    ws.close();
  }
});

test('#tool: the gateway runs session_status for the model and the reply names it (a single JSON answer)', async () => {
  const text = `${word} #tool`;
  const res = await postChat(text, { sessionKey: session, stream: false });
  assert.equal(res.status, 200);
  const answer = await res.json();
  assert.match(answer.choices[0].message.content, /the tool session_status answered/);

  const asked = requestFor(text);
  const followUp = modelLog().find((e) => e.event === 'request' && e.n > asked.n && e.mode === 'tool-result');
  assert.ok(followUp, 'the model was called again with the tool\'s result');
  const [call, result] = followUp.messages.slice(-2);
  assert.equal(call.tool_calls[0].function.name, 'session_status');
  assert.equal(result.role, 'tool');
  assert.equal(result.tool_call_id, call.tool_calls[0].id);
  assert.match(JSON.stringify(result.content), /OpenClaw 2026\.9\.6/);
});

test('#slow stopped mid-reply: the gateway closes the model\'s request', async () => {
  const text = `${word} #slow`;
  const controller = new AbortController();
  const res = await postChat(text, { sessionKey: session, signal: controller.signal });
  await assert.rejects(readSse(res, (soFar) => {
    if (/Slow sentence 2 /.test(soFar)) controller.abort();
  }), { name: 'AbortError' });
  const request = requestFor(text);
  const end = await waitFor('the model\'s request to end', () => endOf(request.n), 60_000);
  assert.equal(end.event, 'closed-early');
  assert.ok(end.sent < end.of, `${end.sent} of ${end.of} sentences were written`);
});

test('#fail: the turn ends with the model\'s error', async () => {
  const { text, error, events } = await readSse(await postChat(`${word} #fail`, { sessionKey: `${session}-fail` }));
  assert.equal(text, '');
  assert.match(error?.message ?? '', /scripted failure/);
  assert.equal(events.at(-1), '[DONE]');
});

test('a new device on loopback is paired without a step, and reads the session\'s history', async () => {
  const client = await connectClient(newDevice());
  try {
    assert.equal(client.hello.type, 'hello-ok');
    assert.equal(client.hello.protocol, 4);
    assert.deepEqual(client.hello.auth.scopes, ['operator.read', 'operator.write']);
    assert.equal(typeof client.hello.auth.deviceToken, 'string');
    const history = await client.request('chat.history', { sessionKey: session, limit: 50 });
    assert.match(JSON.stringify(history.messages), new RegExp(`Reply \\d+ says: ${word}\\.`));
  } finally {
    client.close();
  }
});

test('with local approval required, a new device waits, and connects once approved with the gateway\'s CLI', async () => {
  // Whether a brand-new device is refused for want of approval: the gateway applies the setting on its own time.
  const refusal = async () => {
    try {
      (await connectClient(newDevice())).close();
      return undefined;
    } catch (error) {
      if (error.details?.code !== 'PAIRING_REQUIRED') throw error;
      return error;
    }
  };
  await cli('config', 'set', 'gateway.nodes.pairing.autoApproveLocal', 'false');
  try {
    await waitFor('the gateway to ask for approval', refusal, 60_000);
    const device = newDevice();
    const refused = await connectClient(device).then(() => assert.fail('connected without approval'), (e) => e);
    assert.equal(refused.details.code, 'PAIRING_REQUIRED');
    assert.equal(refused.details.deviceId, device.id);
    await cli('devices', 'approve', refused.details.requestId);
    const client = await connectClient(device);
    assert.equal(client.hello.type, 'hello-ok');
    client.close();
  } finally {
    await cli('config', 'set', 'gateway.nodes.pairing.autoApproveLocal', 'true');
    await waitFor('the gateway to pair local devices by itself again', async () => !(await refusal()), 60_000);
  }
});
