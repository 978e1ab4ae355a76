// The scripted model on its own (no gateway): what each marker makes it answer, in both the streamed and the
// single-answer form, and what it records. The real-gateway tests rely on these answers; a fault here would show
// up there as a puzzling failure of the app.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mireo-scripted-model-'));
const logFile = path.join(dir, 'requests.jsonl');
const portFile = path.join(dir, 'port');
let server;
let base;

async function waitFor(what, check, ms = 10_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const logEntries = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '').split('\n').filter(Boolean).map((line) => JSON.parse(line));

before(async () => {
  server = spawn(process.execPath, [path.join(here, 'scripted-model.mjs'), '--log', logFile, '--port-file', portFile],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const port = await waitFor('the model to listen', () => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim());
  base = `http://127.0.0.1:${port}/v1`;
});

after(() => {
  server?.kill();
  fs.rmSync(dir, { recursive: true, force: true });
});

const user = (content) => ({ role: 'user', content });

function post(body, signal) {
  return fetch(`${base}/chat/completions`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
    signal: signal ?? AbortSignal.timeout(30_000),
  });
}

// The data events of an SSE answer, parsed ([DONE] as the string), and the content they carry.
async function readStream(res) {
  const raw = await res.text();
  const events = raw.split('\n\n').filter(Boolean).map((block) => {
    assert.match(block, /^data: /, `an SSE event is one data line: ${block}`);
    const data = block.slice(6);
    return data === '[DONE]' ? data : JSON.parse(data);
  });
  const text = events.map((e) => e.choices?.[0]?.delta?.content ?? '').join('');
  return { events, text };
}

// The content of the SSE events in raw text read so far.
const contentOf = (raw) => [...raw.matchAll(/"content":"([^"]*)"/g)].map((m) => m[1]).join('');

const offered = [{ type: 'function', function: { name: 'session_status', parameters: { type: 'object' } } }];

test('a reply echoes the current text sentence by sentence, streamed or whole, and each request is recorded', async () => {
  const messages = [{ role: 'system', content: 'You are a test.' }, user('hello there')];
  const res = await post({ model: 'm', stream: true, messages });
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-type'), /^text\/event-stream/);
  const { events, text } = await readStream(res);
  assert.deepEqual(events[0].choices[0].delta, { role: 'assistant', content: '' });
  assert.equal(events.at(-2).choices[0].finish_reason, 'stop');
  assert.equal(events.at(-1), '[DONE]');
  assert.match(text, /^Reply \d+ says: hello there\. This is the second sentence\. And this is the third\.$/);
  assert.ok(events.length > 8, 'the text comes in many small pieces');

  const whole = await (await post({ model: 'm', stream: false, messages })).json();
  assert.equal(whole.object, 'chat.completion');
  assert.equal(whole.choices[0].finish_reason, 'stop');
  assert.match(whole.choices[0].message.content, /^Reply \d+ says: hello there\. This is the second sentence\./);

  const requests = logEntries().filter((e) => e.event === 'request');
  assert.deepEqual(requests.map((r) => [r.stream, r.current]), [[true, 'hello there'], [false, 'hello there']]);
  assert.deepEqual(requests[0].messages, messages, 'the whole messages array is kept');
});

// The user message as the gateway builds it (recorded from openclaw 2026.9.6).
const runtime = 'Runtime: agent=main | session=agent:main:main | host=vm | model=scripted/scripted-model | channel=webchat';
test('the current text is found inside the gateway\'s wrapping, and only it sets the mode', async (t) => {
  const cases = [
    ['first turn of a session', `[Wed 2026-12-16 16:16 UTC] alpha one\n\n${runtime}`, 'alpha one', 'normal'],
    ['later turn', '[Wed 2026-12-16 16:17 UTC] beta #tool', 'beta #tool', 'tool'],
    ['a stopped turn carried along',
      '[Wed 2026-12-16 16:16 UTC] [Queued user message from a previous active turn; preserved as context only. ' +
      'Continue with the active prompt below.]\nbeta two #slow\n\ngamma three', 'gamma three', 'normal'],
    ['earlier messages as context',
      '[Wed 2026-12-16 16:16 UTC] [Chat messages since your last reply - for context]\nUser: old #fail line\n' +
      'Assistant: old answer\n\n[Current message - respond to this]\nUser: delta now #break\n\nsecond para\n\n' + runtime,
      'delta now #break\n\nsecond para', 'break'],
    ['content as a list of parts', [{ type: 'text', text: 'parted ' }, { type: 'text', text: 'text #hang' }],
      'parted text #hang', 'hang'],
    ['a marker inside a word is no marker', 'see item#slow', 'see item#slow', 'normal'],
  ];
  for (const [name, content, current, mode] of cases) {
    await t.test(name, async () => {
      const before = logEntries().length;
      const controller = new AbortController();
      const res = await post({ model: 'm', stream: true, messages: [user(content)] }, controller.signal);
      controller.abort();
      await res.body?.cancel().catch(() => {});
      const request = logEntries().slice(before).find((e) => e.event === 'request');
      assert.deepEqual([request.current, request.mode], [current, mode]);
    });
  }
});

test('#tool asks for session_status, then answers once the result is back', async () => {
  const messages = [user('look #tool')];
  const streamed = await readStream(await post({ model: 'm', stream: true, messages, tools: offered }));
  const calls = streamed.events.flatMap((e) => e.choices?.[0]?.delta?.tool_calls ?? []);
  assert.equal(calls[0].function.name, 'session_status');
  assert.equal(calls.map((c) => c.function.arguments).join(''), '{}');
  assert.equal(streamed.events.at(-2).choices[0].finish_reason, 'tool_calls');
  assert.equal(streamed.text, '');

  const whole = await (await post({ model: 'm', stream: false, messages, tools: offered })).json();
  const call = whole.choices[0].message.tool_calls[0];
  assert.deepEqual([whole.choices[0].finish_reason, call.type, call.function.name], ['tool_calls', 'function', 'session_status']);

  const followUp = [...messages, { role: 'assistant', content: null, tool_calls: [call] },
    { role: 'tool', tool_call_id: call.id, content: 'Status: fine' }];
  const answer = await readStream(await post({ model: 'm', stream: true, messages: followUp, tools: offered }));
  assert.match(answer.text, /the tool session_status answered/);

  const unoffered = await readStream(await post({ model: 'm', stream: true, messages }));
  assert.match(unoffered.text, /the tool session_status was not offered/);
});

test('#fail answers 400, #break drops the connection after one sentence', async () => {
  const failed = await post({ model: 'm', stream: true, messages: [user('please #fail')] });
  assert.equal(failed.status, 400);
  assert.match((await failed.json()).error.message, /scripted failure/);

  const broken = await post({ model: 'm', stream: true, messages: [user('please #break')] });
  assert.equal(broken.status, 200);
  let got = '';
  await assert.rejects(async () => {
    for await (const chunk of broken.body) got += Buffer.from(chunk).toString();
  });
  assert.match(contentOf(got), /^Reply \d+ says: please #break\.$/);
  assert.doesNotMatch(got, /\[DONE\]/);
});

test('a client that goes away is recorded: mid-way through #slow, and while #hang sends nothing', async (t) => {
  for (const [marker, readFirst] of [['#slow', true], ['#hang', false]]) {
    await t.test(marker, async () => {
      const before = logEntries().length;
      const controller = new AbortController();
      const res = await post({ model: 'm', stream: true, messages: [user(`go ${marker}`)] }, controller.signal);
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let got = '';
      do {
        const { value, done } = await reader.read();
        assert.ok(!done, `the stream ended early: ${got}`);
        got += decoder.decode(value);
      } while (readFirst && !/Slow sentence 1 of reply \d+\./.test(contentOf(got)));
      controller.abort();
      const closed = await waitFor('the early close in the log',
        () => logEntries().slice(before).find((e) => e.event === 'closed-early'));
      assert.ok(closed.sent < closed.of, `${closed.sent} of ${closed.of} sentences were sent`);
      assert.ok(!logEntries().slice(before).some((e) => e.event === 'completed'));
    });
  }
});

test('models are listed; other paths and bodies that are not JSON are refused', async () => {
  const models = await (await fetch(`${base}/models`)).json();
  assert.deepEqual(models.data.map((m) => m.id), ['scripted-model']);
  assert.equal((await fetch(`${base}/embeddings`, { method: 'POST', body: '{}' })).status, 404);
  const bad = await fetch(`${base}/chat/completions`, { method: 'POST', body: '{nope' });
  assert.equal(bad.status, 400);
});
