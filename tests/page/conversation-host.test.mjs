// Streaming through the host when the web view may not reach the gateway itself (the gateway refuses
// cross-origin requests): the host's stream is read exactly like a direct one, and http_post stays the fallback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useConversationSuite, bubbles, waitForBubbles, waitUntil } from './conversation-kit.mjs';
import { sse, status, json, completion, gate, CHAT_PATH } from './fake-gateway.mjs';

const suite = useConversationSuite();

const send = (page, text) => page.evaluate((t) => mireoPage.sendMessage(t), text);
const waitForBubble = waitForBubbles;
const history = (page) => page.evaluate(() => mireoPage.conversationHistory.map((e) => ({ ...e })));

test('a refused direct stream goes through the host: spoken sentence by sentence while open, one bubble', async (t) => {
  const { page, gw, host, widget } = await suite.open(t, { cors: false, host: true });
  const held = gate();
  const event = (content) => 'data: ' + JSON.stringify({ choices: [{ index: 0, delta: { content } }] }) + '\n\n';
  // Written in pieces that cut lines, and a character, in two.
  const torn = Buffer.from(event('ond one ') + event('über. Third'));
  const cutAt = torn.indexOf(Buffer.from('ü')) + 1;
  gw.stream(sse([
    'First sentence',
    ' here. Sec',
    { raw: torn.subarray(0, 9) }, { wait: 10 }, { raw: torn.subarray(9, cutAt) }, { wait: 10 }, { raw: torn.subarray(cutAt) },
    { until: held.promise },
    ' and the end.',
  ]));
  await send(page, 'hello host');
  // The second piece may follow within milliseconds: only the first is looked at here.
  assert.equal((await widget.waitForSpeaks(1))[0], 'First sentence here.');
  await widget.waitFor((m) => m.type === 'speak' && m.text === 'Second one über.', 'the second piece while the stream is open');
  // The text shows while the stream is open.
  await waitUntil(async () => (await bubbles(page)).find((b) => b.type === 'agent')?.text === 'First sentence here. Second one über. Third',
    { message: 'the bubble to grow with the stream' });
  held.open();
  const [agent] = await waitForBubble(page, 'agent');
  assert.equal(agent.text, 'First sentence here. Second one über. Third and the end.');
  assert.deepEqual(await widget.waitForSpeaks(3), ['First sentence here.', 'Second one über.', 'Third and the end.']);
  assert.equal((await bubbles(page)).filter((b) => b.type === 'agent').length, 1);
  assert.deepEqual(await history(page), [
    { role: 'user', content: 'hello host' },
    { role: 'assistant', content: 'First sentence here. Second one über. Third and the end.' },
  ]);

  assert.deepEqual(host.commands('http_post'), [], 'no fallback');
  const [call] = host.commands('http_post_stream');
  assert.equal(call.args.url, gw.url + CHAT_PATH);
  assert.equal(JSON.parse(call.args.headers).Authorization, 'Bearer test-token');
  assert.deepEqual(JSON.parse(call.args.body), { model: 'openclaw:main', messages: [{ role: 'user', content: 'hello host' }], stream: true });
  assert.deepEqual(gw.requests.map((r) => r.method), ['OPTIONS', 'POST'], 'the refused preflight, then the host request');
});

test('when the gateway admits the page, the host is not asked to stream', async (t) => {
  const { page, gw, host, widget } = await suite.open(t, { cors: true, host: true });
  gw.stream(sse(['Direct. ', 'Fine.']));
  await send(page, 'hi');
  await waitForBubble(page, 'agent');
  assert.deepEqual(await widget.waitForSpeaks(2), ['Direct.', 'Fine.']);
  assert.deepEqual(host.calls.filter((c) => c.cmd.startsWith('http_')), []);
});

test('Mireo keeping the conversation, a failing host stream falls back to http_post; its reply is spoken whole once', async (t) => {
  const cases = [
    ['the host cannot send the request', { failStream: 'Request failed: Could not connect to server' }, []],
    ['the body breaks off after an answer began', {}, [sse(['One sentence. ', 'Two', { wait: 20 }, { breakOff: true }])]],
    ['the gateway reports an upstream failure inside the stream', {},
      [sse(['Partial answer. ', 'More', { error: 'upstream provider error' }], { finish: false })]],
  ];
  for (const [name, hostOptions, streams] of cases) {
    await t.test(name, async (t2) => {
      const { page, gw, host, widget, consoleLines, pageErrors } = await suite.open(t2,
        { cors: false, host: hostOptions, config: { conversationMemory: 'mireo' } });
      gw.stream(...streams);
      gw.plain(completion('The **whole** reply. In two sentences.'));
      await send(page, 'question');
      const [agent] = await waitForBubble(page, 'agent');
      assert.equal(agent.text, 'The whole reply. In two sentences.');
      await widget.waitFor((m) => m.type === 'speak' && m.text === 'The whole reply. In two sentences.');
      assert.equal(widget.messages('speak').filter((m) => m.text === 'The whole reply. In two sentences.').length, 1);
      assert.equal(host.commands('http_post_stream').length, 1);
      assert.equal(host.commands('http_post').length, 1);
      assert.deepEqual(JSON.parse(host.commands('http_post')[0].args.body).messages, [{ role: 'user', content: 'question' }]);
      assert.deepEqual((await history(page)).map((e) => e.role), ['user', 'assistant']);
      assert.ok(consoleLines.some((l) => l.includes('[Mireo] Streaming failed, falling back:')), consoleLines.join('\n'));
      if (name.includes('upstream')) assert.ok(consoleLines.some((l) => l.includes('upstream provider error')));
      assert.deepEqual(pageErrors, []);
    });
  }
});

test('an error answer through the host ends the turn with one request; the fallback runs only when nothing answered', async (t) => {
  const { page, gw, host } = await suite.open(t, { cors: false, host: true, gatewayToken: 'the-right-one' });
  await send(page, 'with a wrong token');
  const [line] = await waitForBubble(page, 'system');
  assert.deepEqual([line.text, line.hint], ['⚠ HTTP 401: Unauthorized', 'The gateway refused the token. Check it in Settings.']);
  assert.equal(gw.chatRequests().length, 1, 'one refused request, not a second through http_post');
  assert.deepEqual(host.commands('http_post'), []);

  gw.token = 'test-token';
  gw.stream(sse([{ error: 'upstream provider error' }], { finish: false }));
  gw.plain(json({ error: { message: 'upstream provider error', type: 'api_error' } }, 502));
  await send(page, 'upstream down');
  const lines = await waitForBubble(page, 'system', 2);
  assert.deepEqual([lines[1].text, lines[1].hint], ['⚠ HTTP 502: upstream provider error', '']);
  assert.equal(host.commands('http_post').length, 1, 'the in-stream failure before any text is asked once more');
  assert.deepEqual(await history(page), [], 'a question left without its answer is not sent again');
});

test('Mireo keeping the conversation, without the bridge: an upstream failure inside a direct stream takes the fallback', async (t) => {
  const { page, gw } = await suite.open(t, { cors: true, config: { conversationMemory: 'mireo' } });
  gw.stream(sse(['Half a sentence', { error: 'upstream provider error' }], { finish: false }));
  gw.plain(status(502, 'bad gateway'));
  await send(page, 'q');
  const [line] = await waitForBubble(page, 'system');
  assert.equal(line.text, '⚠ HTTP 502: bad gateway');
  assert.deepEqual(gw.chatRequests().map((r) => r.json.stream === true), [true, false]);
});
