// Turns against a gateway that keeps the conversation itself: what reaches the model, turns that always end (stop,
// idle deadline, length cap, a broken stream), one request where one is enough, and error lines a user can act on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useConversationSuite, bubbles, waitForBubbles, waitUntil, longReply, inPieces } from './conversation-kit.mjs';
import { sse, status, completion, gate, hang } from './fake-gateway.mjs';

const suite = useConversationSuite();

const send = (page, text) => page.evaluate((t) => mireoPage.sendMessage(t), text);
const history = (page) => page.evaluate(() => mireoPage.conversationHistory.map((e) => ({ ...e })));
const occurrences = (text, word) => text.split(word).length - 1;
const promptText = (prompt) => prompt.messages.map((m) => m.content).join('\n');
const IDLE_LINE = 'Request failed: timed out: nothing received for 120 s';

test('six turns with the gateway keeping the conversation: each message reaches the model once', async (t) => {
  const { page, gw } = await suite.open(t);
  const question = (i) => 'Question <' + i + '> about things.';
  for (let i = 1; i <= 6; i++) {
    // Turn 3 fails before the gateway takes it; it is left without its answer and goes along with no later turn.
    if (i === 3) gw.stream(status(503, 'busy'));
    else gw.stream(sse(['Answer <' + i + '>. ', 'Done.']));
    await send(page, question(i));
    if (i === 3) await waitForBubbles(page, 'system', 1);
    else await waitForBubbles(page, 'agent', i < 3 ? i : i - 1);
  }
  const sent = gw.chatRequests().map((r) => r.json.messages.map((m) => m.content));
  assert.deepEqual(sent, [[question(1)], [question(2)], [question(3)], [question(4)], [question(5)], [question(6)]]);
  assert.ok(gw.chatRequests().every((r) => r.headers['x-openclaw-session-key'] === 'agent:main:main'));

  assert.equal(gw.prompts.length, 5, 'the refused turn never reached the model');
  for (const [k, prompt] of gw.prompts.entries()) {
    const text = promptText(prompt);
    for (let i = 1; i <= 6; i++) {
      const asked = i !== 3 && (k === 0 ? i <= 1 : k === 1 ? i <= 2 : i <= k + 2);
      assert.equal(occurrences(text, question(i)), asked ? 1 : 0, 'prompt ' + (k + 1) + ', question ' + i);
    }
    assert.equal(occurrences(text, 'Assistant:'), 0, 'no earlier reply comes back as text in a user message');
  }
  // The prompt grows by one turn each time, not by the whole conversation.
  const lengths = gw.prompts.map((p) => promptText(p).length);
  const growth = lengths.slice(1).map((n, k) => n - lengths[k]);
  assert.equal(growth[0], growth[3], 'turns of the same size add the same: ' + lengths.join(', '));
  assert.equal(growth[2], growth[3], 'turns of the same size add the same: ' + lengths.join(', '));
});

test('Mireo keeping the conversation: the last 20 entries and no session key', async (t) => {
  const { page, gw } = await suite.open(t, { config: { conversationMemory: 'mireo' } });
  for (let i = 1; i <= 11; i++) {
    gw.stream(sse(['Answer ' + i + '.']));
    await send(page, 'Question ' + i);
    await waitForBubbles(page, 'agent', i);
  }
  const last = gw.chatRequests().at(-1);
  assert.equal(last.headers['x-openclaw-session-key'], undefined);
  assert.equal(last.json.messages.length, 20);
  assert.deepEqual(last.json.messages[0], { role: 'assistant', content: 'Answer 1.' });
  assert.deepEqual(last.json.messages.at(-1), { role: 'user', content: 'Question 11' });
  assert.equal(occurrences(promptText(gw.prompts.at(-1)), 'Question 2\n'), 1, 'a fresh session each time');
});

test('a gateway that refuses cross-origin requests: the direct request is tried once in three turns', async (t) => {
  const { page, gw, host } = await suite.open(t, { cors: false, host: true });
  for (let i = 1; i <= 3; i++) {
    gw.stream(sse(['Reply ' + i + '.']));
    await send(page, 'turn ' + i);
    await waitForBubbles(page, 'agent', i);
  }
  assert.deepEqual(gw.requests.map((r) => r.method), ['OPTIONS', 'POST', 'POST', 'POST']);
  assert.equal(host.commands('http_post_stream').length, 3);
  assert.deepEqual(host.commands('http_post'), []);
});

test('stop during a stream: cancelled, silent, the partial reply kept, and the next message goes out', async (t) => {
  const cases = [
    ['the send button, direct stream', { cors: true }, (page) => page.click('#send-btn')],
    ['Escape in the message box, host stream', { cors: false, host: true }, (page) => page.press('#msg-input', 'Escape')],
  ];
  for (const [name, options, stop] of cases) {
    await t.test(name, async (t2) => {
      const { page, gw, widget, host } = await suite.open(t2, { ...options, widget: { autoSpeak: false } });
      const never = gate();
      const first = sse(['First sentence. ', 'Second sentence. ', 'Third', { until: never.promise }]);
      gw.stream(first, sse(['The next one.']));
      await send(page, 'tell me a lot');
      await send(page, 'and then this');
      await widget.waitForSpeaks(1);
      await waitUntil(async () => (await bubbles(page)).find((b) => b.type === 'agent')?.text.endsWith('Third'),
        { message: 'the partial reply on screen' });
      assert.deepEqual(await page.evaluate(() => mireoPage.speakQueue.slice()), ['Second sentence.']);
      await page.focus('#msg-input');
      await stop(page);

      await waitUntil(() => first.closed, { message: 'the gateway to see the request closed' });
      if (host) assert.equal(host.closed.length, 1, 'the host stream was closed');
      const agents = await waitForBubbles(page, 'agent', 2);
      assert.deepEqual(agents.map((b) => [b.text, b.note]),
        [['First sentence. Second sentence. Third', 'Stopped.'], ['The next one.', '']]);
      // The widget hears of the stop a moment after the page shows it.
      await widget.waitFor((d) => d && d.type === 'stopSpeaking');
      assert.deepEqual(await widget.waitForSpeaks(2), ['First sentence.', 'The next one.'], 'nothing more of the stopped reply');
      assert.deepEqual(gw.chatRequests().at(-1).json.messages, [{ role: 'user', content: 'and then this' }]);
      assert.deepEqual((await history(page)).map((e) => e.content),
        ['tell me a lot', 'First sentence. Second sentence. Third', 'and then this', 'The next one.']);
      assert.equal(await page.evaluate(() => document.getElementById('send-btn').title), 'Send');
      never.open();
    });
  }
});

test('stop before anything arrived: the waiting request is closed and the turn ends at once', async (t) => {
  const { page, gw, host } = await suite.open(t, { cors: false, host: true });
  gw.stream(hang());
  await send(page, 'are you there');
  await waitUntil(() => host.commands('http_post_stream').length === 1 && gw.chatRequests().length === 1);
  await page.click('#send-btn');
  const [agent] = await waitForBubbles(page, 'agent', 1);
  assert.deepEqual([agent.text, agent.note], ['', 'Stopped.']);
  await waitUntil(() => host.closed.length === 1, { message: 'the host stream closed' });
  assert.deepEqual(host.commands('http_post'), [], 'no fallback after a stop');
});

test('the idle deadline: a gateway that never answers, or stops sending, ends the turn; the next one goes out', async (t) => {
  const { page, gw } = await suite.open(t, { clock: true });
  gw.stream(hang());
  await send(page, 'hello?');
  await waitUntil(() => gw.chatRequests().length === 1);
  await page.clock.fastForward('02:01');
  const [line] = await waitForBubbles(page, 'system', 1);
  assert.equal(line.text, '⚠ ' + IDLE_LINE, JSON.stringify(gw.requests.map((r) => [r.method, r.body])));

  const stalls = sse(['Part one. ', 'Part two', { until: new Promise(() => {}) }]);
  gw.stream(stalls);
  await send(page, 'again');
  await waitUntil(async () => (await bubbles(page)).find((b) => b.type === 'agent')?.text === 'Part one. Part two');
  await page.clock.fastForward('02:01');
  const [agent] = await waitForBubbles(page, 'agent', 1);
  assert.deepEqual([agent.text, agent.note], ['Part one. Part two', '⚠ The reply was cut off: ' + IDLE_LINE]);
  await waitUntil(() => stalls.closed, { message: 'the stalled request closed' });
  assert.equal(gw.chatRequests().length, 2, 'neither was asked again');
});

test('a broken stream when the gateway keeps the conversation: one request, the partial reply and the reason', async (t) => {
  const { page, gw, widget } = await suite.open(t);
  gw.stream(sse(['First sentence. ', 'Second sentence. ', 'Thi', { until: widget.waitForSpeaks(1) }, { breakOff: true }]));
  await send(page, 'three things');
  const [agent] = await waitForBubbles(page, 'agent', 1);
  assert.equal(agent.text, 'First sentence. Second sentence. Thi');
  assert.match(agent.note, /^⚠ The reply was cut off: \S/);
  assert.equal(gw.chatRequests().length, 1);
  assert.deepEqual(await history(page), [
    { role: 'user', content: 'three things' },
    { role: 'assistant', content: 'First sentence. Second sentence. Thi' },
  ]);
  const speaks = await widget.waitForSpeaks(2);
  assert.deepEqual(speaks, ['First sentence.', 'Second sentence.'], 'the first sentence is not spoken twice');
});

test('a streamed reply ends as the bubble the whole reply renders to, also where a list spans paragraphs', async (t) => {
  const { page, gw } = await suite.open(t);
  const replies = [
    'Intro with **bold**.\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\nAfter the *code*.',
    'First:\n- one\n- two\n\nBetween the lists.\n\n- three\n\nThe end.',
  ];
  for (const [i, reply] of replies.entries()) {
    gw.stream(sse(reply.match(/[\s\S]{1,3}/g).flatMap((f) => [f, { wait: 2 }])));
    await send(page, 'reply ' + i);
    await waitForBubbles(page, 'agent', i + 1);
    assert.equal(await page.evaluate((k) => {
      const whole = document.createElement('div');
      whole.innerHTML = mireoPage.renderMd(mireoPage.conversationHistory[2 * k + 1].content);
      const bubble = document.querySelectorAll('#messages .msg.agent')[k];
      return bubble.innerHTML.replace(/<div class="msg-actions">[\s\S]*$/, '') === whole.innerHTML;
    }, i), true, JSON.stringify(reply));
  }
});

test('a long reply drawn as it streams stands as tall as the same reply drawn at once', async (t) => {
  // Past 64 KB the streamed bubble is not redrawn whole, and most of it is out of view, where the engine skips it
  // at the size it last had.
  const { page, gw } = await suite.open(t, { widget: { speakMs: 5 } });
  const reply = 'A sentence with **bold** and `code` in it. And a second one, to be spoken.\n\n'.repeat(1500);
  gw.stream(sse(inPieces(reply, 200, 4096)));
  await send(page, 'a long one');
  await waitUntil(async () => (await bubbles(page)).some((b) => b.type === 'agent' && b.done),
    { timeout: 120000, message: 'the finished reply' });
  const [streamed, whole] = await page.evaluate(() => {
    // Drawn at once as a bubble of its own (addMessage would fold a text this long).
    const copy = document.createElement('div');
    copy.className = 'msg agent';
    copy.innerHTML = mireoPage.renderMd(mireoPage.conversationHistory[1].content);
    // With the same note and actions row the bubble holds under its text.
    const streamedBubble = document.querySelector('#messages .msg.agent');
    for (const part of streamedBubble.querySelectorAll(':scope > .msg-note, :scope > .msg-actions')) {
      copy.appendChild(part.cloneNode(true));
    }
    document.getElementById('messages').appendChild(copy);
    const heights = [streamedBubble.offsetHeight, copy.offsetHeight];
    copy.remove();
    return heights;
  });
  assert.ok(reply.length > 64 * 1024);
  assert.equal(streamed, whole);
});

test('a 1 MB reply is shown whole; past 1 MiB a reply is cut, and so is its stream', async (t) => {
  // How long the page's tasks take meanwhile is measured by bench/long-reply.
  const { page, gw } = await suite.open(t, { widget: { speakMs: 5 } });
  const finished = (n) => waitUntil(async () => {
    const list = (await bubbles(page)).filter((b) => b.type === 'agent' && b.done);
    return list.length >= n && list;
  }, { timeout: 300000, interval: 1000, message: n + ' finished long replies' });
  const reply = longReply(1000000);
  gw.stream(sse(inPieces(reply, 200, 4096)));
  await send(page, 'a long one');
  const [agent] = await finished(1);
  assert.equal(agent.note, '');
  assert.equal((await history(page))[1].content, reply);
  assert.equal(agent.text.length, await page.evaluate(() => {
    const whole = document.createElement('div');
    whole.innerHTML = mireoPage.renderMd(mireoPage.conversationHistory[1].content);
    return whole.textContent.length;
  }), 'all of the reply is shown');

  // The answer stays open after its last piece, so only the page can end it: closed at the cap, or never.
  const tooLong = sse(inPieces(longReply(2000000), 200, 4096), { finish: false, done: false, end: false });
  gw.stream(tooLong);
  await send(page, 'a longer one');
  const agents = await finished(2);
  assert.equal(agents[1].note, '⚠ The reply was cut off at 1 MiB.');
  assert.equal((await history(page))[3].content, longReply(2000000).slice(0, 1024 * 1024));
  await waitUntil(() => tooLong.closed, { message: 'the stream closed at the cap' });
});

test('nothing listening at the address, through the host: the error line and its hint', async (t) => {
  const { page, gw, host } = await suite.open(t, { cors: false, host: true });
  const dead = gw.url;
  await gw.close();
  await send(page, 'anyone?');
  const [line] = await waitForBubbles(page, 'system', 1);
  assert.match(line.text, /^⚠ Request failed: /);
  assert.equal(line.hint, 'No gateway answers at this address. Is OpenClaw running?');
  assert.equal(host.commands('http_post').length, 1, 'nothing answered the stream, so the fallback was tried');
  assert.equal(host.commands('http_post')[0].args.url.startsWith(dead), true);
});
