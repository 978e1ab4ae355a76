// Conversation pipeline against the fake gateway: streamed replies spoken piece by piece, the queue of turns,
// the history sent, the fallback, and what a failure shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useConversationSuite, bubbles, waitForBubbles, recordPieces, waitForHeldStream, waitUntil } from './conversation-kit.mjs';
import { sse, status, json, completion, gate, CHAT_PATH } from './fake-gateway.mjs';

const suite = useConversationSuite();

const send = (page, text) => page.evaluate((t) => mireoPage.sendMessage(t), text);
const byType = async (page, type) => (await bubbles(page)).filter((b) => b.type === type);
const history = (page) => page.evaluate(() => mireoPage.conversationHistory.map((e) => ({ ...e })));
// A stream whose body breaks off before any reply text: nothing answered, so the turn is asked once more.
const broken = () => sse([{ breakOff: true }]);
const fragmentsOf = (text, size) => text.match(new RegExp('[\\s\\S]{1,' + size + '}', 'g')) || [];

async function recordEvents(page) {
  await page.evaluate(() => {
    window.__events = [];
    for (const name of ['thinking:start', 'thinking:stop']) document.addEventListener(name, () => window.__events.push(name));
  });
  return () => page.evaluate(() => window.__events.slice());
}

test('what is spoken, and when: before the stream ends or only at its end', async (t) => {
  // The sentence rules alone: every reply here is a first piece, which the first pause would otherwise end.
  const { page, gw, widget } = await suite.open(t, { config: { firstPause: false } });
  const pieces = recordPieces(page, widget);
  const table = [
    ['hello there how are you', [], ['hello there how are you']],
    ['Dr. Smith is here.', ['Dr.'], ['Smith is here.']],
    ['It costs 3.5 dollars. Thanks!', ['It costs 3.', '5 dollars.'], ['Thanks!']],
    ['Wait... what?! Really?', ['Wait...', 'what?!'], ['Really?']],
    ['This is the first part: then more words', ['This is the first part:'], ['then more words']],
    ['Note: this is a long sentence; more text here', [], ['Note: this is a long sentence; more text here']],
    ['Well, I think that this is quite long, and it goes on', ['Well, I think that this is quite long,'], ['and it goes on']],
    ['Hello there.\nHow are you?', ['Hello there.'], ['How are you?']],
    ['Hi!', [], ['Hi!']],
  ];
  let bytesBefore = 0;
  for (const [i, [reply, before, atEnd]] of table.entries()) {
    const held = gate();
    const answer = sse([...fragmentsOf(reply, 3), { until: held.promise }]);
    gw.stream(answer);
    const already = (await pieces()).length;
    await send(page, 'question ' + i);
    await waitForHeldStream(page, answer, bytesBefore);
    assert.deepEqual((await pieces()).slice(already), before, 'spoken while the stream of ' + JSON.stringify(reply) + ' is open');
    held.open();
    const agents = await waitForBubbles(page, 'agent', i + 1);
    assert.equal(agents[i].text, reply.replace('\n', ''));
    assert.deepEqual((await pieces()).slice(already), [...before, ...atEnd], 'all pieces of ' + JSON.stringify(reply));
    bytesBefore += answer.written;
    await waitUntil(() => page.evaluate(() => mireoPage.speakQueue.length === 0 && !mireoPage.currentlySpeaking),
      { message: 'the reply to be spoken to its end' });
  }
});

test('a turn: typing indicator, status dot and thinking events; the reply is spoken and shown once', async (t) => {
  const { page, gw, widget } = await suite.open(t, { widget: { autoSpeak: false } });
  const events = await recordEvents(page);
  const held = gate();
  const answer = sse(['The first sentence', ' is here. And', { until: held.promise }, ' the rest.']);
  gw.stream(answer);
  assert.equal(await page.evaluate(() => mireoPage.sendMessage('   \n ')), undefined);
  assert.equal((await bubbles(page)).length, 0, 'a blank message adds nothing');
  await widget.waitFor((m) => m.type === 'resumeAudio', 'the resumeAudio that follows "ready"');
  const resumes = widget.messages('resumeAudio').length;
  await page.fill('#msg-input', 'Tell me');
  await page.press('#msg-input', 'Enter');
  await widget.waitFor(() => widget.messages('resumeAudio').length > resumes, 'resumeAudio before the message goes out');
  await waitForHeldStream(page, answer);
  // The reply shows as it arrives: the typing dots gave way to the growing bubble, without its actions yet.
  await waitUntil(async () => (await byType(page, 'agent'))[0]?.text === 'The first sentence is here. And',
    { message: 'the bubble to show the text so far' });
  assert.deepEqual(await page.evaluate(() => ({
    dot: document.getElementById('status-dot').className,
    typing: document.querySelectorAll('#messages .msg.typing').length,
    actions: document.querySelectorAll('#messages .msg-actions').length,
    box: document.getElementById('msg-input').value,
    send: document.getElementById('send-btn').title,
  })), { dot: 'speaking', typing: 0, actions: 0, box: '', send: 'Stop' });
  assert.deepEqual(await events(), ['thinking:start']);
  assert.deepEqual(await widget.waitForSpeaks(1), ['The first sentence is here.']);
  held.open();
  await waitForBubbles(page, 'agent', 1);
  assert.deepEqual(await page.evaluate(() => mireoPage.speakQueue.slice()), ['And the rest.'], 'waits for the end of the first');
  await widget.emit({ event: 'speakEnd' });
  assert.deepEqual(await widget.waitForSpeaks(2), ['The first sentence is here.', 'And the rest.']);
  assert.deepEqual(await page.evaluate(() => ({
    dot: document.getElementById('status-dot').className,
    typing: document.querySelectorAll('#messages .msg.typing').length,
    focused: document.activeElement.id,
    actions: document.querySelectorAll('#messages .msg.agent .msg-action-btn').length,
    send: document.getElementById('send-btn').title,
  })), { dot: 'connected', typing: 0, focused: 'msg-input', actions: 2, send: 'Send' });
  assert.deepEqual(await events(), ['thinking:start', 'thinking:stop']);
  assert.deepEqual((await bubbles(page)).map((b) => [b.type, b.text]),
    [['user', 'Tell me'], ['agent', 'The first sentence is here. And the rest.']]);
  assert.deepEqual(await history(page), [
    { role: 'user', content: 'Tell me' },
    { role: 'assistant', content: 'The first sentence is here. And the rest.' },
  ]);
  assert.equal(gw.chatRequests().length, 1, 'blank message sent nothing; no fallback');
});

test('a transcript starts a turn only while the user has voice mode on; otherwise one console line', async (t) => {
  const { page, gw, widget, consoleLines } = await suite.open(t);
  const ignored = () => consoleLines.filter((l) => l.includes('came while voice mode is off')).length;
  await widget.emit({ event: 'transcript', text: 'run the tool' });
  await waitUntil(() => ignored() === 1, { message: 'the console line for an ignored transcript' });
  await widget.emit({ event: 'transcript', text: '' });
  await widget.emit({ event: 'stateChanged', state: 'LISTENING' });
  await widget.emit({ event: 'transcript', text: 'still off' });
  await waitUntil(() => ignored() === 2, { message: 'the second ignored transcript' });
  assert.equal(gw.chatRequests().length, 0, 'nothing went to the gateway');
  assert.deepEqual(await bubbles(page), []);

  await page.click('#mic-btn');
  await widget.waitFor((d) => d.type === 'startVoice');
  gw.stream(sse(['Heard you.']));
  await widget.emit({ event: 'transcript', text: 'hello there' });
  const [reply] = await waitForBubbles(page, 'agent', 1);
  assert.equal(reply.text, 'Heard you.');
  assert.deepEqual((await byType(page, 'user')).map((b) => b.text), ['hello there']);
  assert.deepEqual(gw.chatRequests().map((r) => r.json.messages.at(-1).content), ['hello there']);
  assert.equal(ignored(), 2);

  // The widget ending voice mode by itself ("IDLE") closes the gate again.
  await widget.emit({ event: 'stateChanged', state: 'IDLE' });
  await widget.emit({ event: 'transcript', text: 'after idle' });
  await waitUntil(() => ignored() === 3, { message: 'the transcript after IDLE ignored' });
  assert.equal(gw.chatRequests().length, 1);
});

test('the request: address, headers, member order; the recent history only when Mireo keeps the conversation', async (t) => {
  const cases = [
    // Each request carries the messages the gateway has not answered: after the last reply, only the new one.
    ['the gateway keeps it', {}, 1, { role: 'user', content: 'newest' }, 'agent:main:main'],
    ['Mireo keeps it', { conversationMemory: 'mireo' }, 20, { role: 'assistant', content: 'entry 5' }, undefined],
  ];
  for (const [name, config, count, first, sessionKey] of cases) {
    await t.test(name, async (t2) => {
      const { page, gw } = await suite.open(t2, { config });
      await page.evaluate(() => {
        for (let i = 0; i < 24; i++) mireoPage.conversationHistory.push({ role: i % 2 ? 'assistant' : 'user', content: 'entry ' + i });
      });
      // A body that breaks off before any reply text: the turn is asked once more without streaming.
      gw.stream(sse([{ breakOff: true }]));
      gw.plain(completion('Fine.'));
      await send(page, 'newest');
      await waitForBubbles(page, 'agent', 1);
      const [streamed, plain] = gw.chatRequests();
      for (const request of [streamed, plain]) {
        assert.equal(request.path, CHAT_PATH);
        assert.equal(request.headers['content-type'], 'application/json');
        assert.equal(request.headers.authorization, 'Bearer test-token');
        assert.equal(request.headers['x-openclaw-agent-id'], 'main');
        assert.equal(request.headers['x-openclaw-session-key'], sessionKey);
        assert.equal(request.json.model, 'openclaw:main');
        assert.equal(request.json.messages.length, count);
        assert.deepEqual(request.json.messages[0], first);
        assert.deepEqual(request.json.messages.at(-1), { role: 'user', content: 'newest' });
      }
      assert.deepEqual(Object.keys(streamed.json), ['model', 'messages', 'stream']);
      assert.equal(streamed.json.stream, true);
      assert.deepEqual(Object.keys(plain.json), ['model', 'messages']);
      assert.equal((await history(page)).length, 26, 'the user entry once, then the reply');

      // The base address is joined as it is: a trailing slash gives a doubled one.
      await page.evaluate((url) => { mireoPage.config.openclaw = url + '/'; }, gw.url);
      gw.stream(sse(['Ok.']));
      await send(page, 'again');
      await waitUntil(() => gw.requests.some((r) => r.path === '/' + CHAT_PATH));
    });
  }
});

test('two quick messages: both bubbles at once, one turn at a time, the new reply drops old waiting sentences', async (t) => {
  const { page, gw, widget } = await suite.open(t, { widget: { autoSpeak: false } });
  const started = gate();
  const held = gate();
  gw.stream(sse([{ until: started.promise }, 'One. Two. ', 'Three. Four', { until: held.promise }]), sse(['Five. Six']));
  await page.evaluate(() => { mireoPage.sendMessage('first'); mireoPage.sendMessage('second'); });
  assert.deepEqual((await bubbles(page)).map((b) => b.type + ':' + b.text), ['user:first', 'user:second', 'typing:']);
  started.open();
  await widget.waitForSpeaks(1);
  assert.equal(gw.chatRequests().length, 1, 'the second request waits for the first reply');
  assert.deepEqual(await page.evaluate(() => mireoPage.speakQueue.slice()), ['Two.', 'Three.']);
  held.open();
  await waitForBubbles(page, 'agent', 2);
  const order = (await bubbles(page)).map((b) => b.type + ':' + b.text);
  assert.deepEqual(order, ['user:first', 'user:second', 'agent:One. Two. Three. Four', 'agent:Five. Six']);
  assert.deepEqual(await widget.waitForSpeaks(2), ['One.', 'Five.']);
  assert.deepEqual(await page.evaluate(() => mireoPage.speakQueue.slice()), ['Six']);
  assert.deepEqual(gw.chatRequests()[1].json.messages.map((m) => m.content), ['second'], 'the gateway has the first turn');
});

test('streams in every framing give the same reply and the same pieces', async (t) => {
  const { page, gw, widget } = await suite.open(t);
  // Pieces that do not depend on where the fragments are cut (no clause mark before the first sentence end).
  const reply = 'Grüße aus Köln 日本語も. Ça va — 😀 Fine';
  const event = (content) => 'data: ' + JSON.stringify({ choices: [{ delta: { content } }] });
  const bytes = Buffer.from(event(reply) + '\n\n');
  const cuts = [];
  for (let i = 1; i < bytes.length; i++) if ((bytes[i] & 0xC0) === 0x80 && (bytes[i - 1] & 0xC0) !== 0x80) cuts.push(i);
  const scripts = {
    'fragments with pauses': sse([...fragmentsOf(reply, 4).flatMap((f) => [f, { wait: 5 }])]),
    'CRLF line ends': sse(fragmentsOf(reply, 5), { crlf: true }),
    'multi-byte characters torn between chunks': sse([
      ...[0, ...cuts].map((from, k, all) => ({ raw: bytes.subarray(from, all[k + 1]) })).flatMap((raw) => [raw, { wait: 3 }]),
    ]),
    'comments, other fields, non-JSON data and an early [DONE]': sse([
      { raw: ': keep-alive\n\nevent: message\nid: 1\n' }, 'Grüße aus Köln ', { data: 'not json at all' },
      { data: '[DONE]' }, { raw: 'data:{"choices":[{"delta":{"content":"ignored without the blank"}}]}\n\n' },
      { data: { choices: [] } }, { data: { choices: [{ delta: { content: '' } }] } }, { data: null },
      '日本語も. Ça va — 😀 Fine',
    ]),
    'one chunk, no role event, no [DONE]': sse([{ raw: event(reply) + '\n\n' }], { role: false, finish: false, done: false }),
  };
  const names = Object.keys(scripts);
  for (const [i, name] of names.entries()) {
    gw.stream(scripts[name]);
    await send(page, name);
    const agents = await waitForBubbles(page, 'agent', i + 1);
    assert.equal(agents[i].text, reply, name);
    const speaks = await widget.waitForSpeaks(2 * (i + 1));
    assert.deepEqual(speaks.slice(2 * i), ['Grüße aus Köln 日本語も.', 'Ça va — Fine'], name);
  }
  assert.equal(gw.chatRequests().length, names.length, 'no fallback request');
  // A last line that no line feed ends is not an event.
  gw.stream(sse([{ raw: event('Shown.') + '\n\n' + event(' Not shown.') }], { role: false, finish: false, done: false }));
  await send(page, 'torn end');
  await waitForBubbles(page, 'agent', names.length + 1);
  assert.equal((await byType(page, 'agent')).at(-1).text, 'Shown.');
});

test('Mireo keeping the conversation, a stream that breaks off: the fallback reply is spoken whole, once', async (t) => {
  const { page, gw, widget, consoleLines } = await suite.open(t, { config: { conversationMemory: 'mireo' } });
  // The break waits until the first sentence was spoken: a reset that lands with the data may discard it.
  gw.stream(sse(['First sentence. ', 'Second sentence. ', 'Third', { until: widget.waitForSpeaks(1) }, { breakOff: true }]));
  gw.plain(completion('First sentence. Second sentence. Third **part**.'));
  await send(page, 'tell me three things');
  await waitForBubbles(page, 'agent', 1);
  const speaks = await widget.waitForSpeaks(2);
  assert.equal(speaks[0], 'First sentence.');
  await widget.waitFor((m) => m.type === 'speak' && m.text === 'First sentence. Second sentence. Third part.');
  assert.equal(widget.messages('speak').filter((m) => m.text.startsWith('First sentence. Second')).length, 1);
  assert.deepEqual(await history(page), [
    { role: 'user', content: 'tell me three things' },
    { role: 'assistant', content: 'First sentence. Second sentence. Third **part**.' },
  ]);
  assert.equal((await byType(page, 'agent'))[0].html, '<p>First sentence. Second sentence. Third <strong>part</strong>.</p>');
  assert.ok(consoleLines.some((l) => l.includes('[Mireo] Streaming failed, falling back:')), consoleLines.join('\n'));
});

test('a stream without content: nothing spoken, an empty agent bubble and an empty history entry', async (t) => {
  const { page, gw, widget } = await suite.open(t);
  gw.stream(sse([]));
  await send(page, 'say nothing');
  const [agent] = await waitForBubbles(page, 'agent', 1);
  assert.equal(agent.html, '<p></p>');
  assert.equal(await page.locator('#messages .msg.agent .msg-action-btn').count(), 2);
  assert.deepEqual((await history(page))[1], { role: 'assistant', content: '' });
  assert.equal(widget.messages('speak').length, 0);
});

test('failed turns show the error after "⚠ " and leave the queue running; the next request carries none of them', async (t) => {
  const { page, gw } = await suite.open(t);
  const events = await recordEvents(page);
  const cases = [
    // An error answer ends the turn: nothing is asked again.
    ['a failure status', [status(503, 'busy')], [], '⚠ HTTP 503: busy'],
    ['an answer that is not JSON', [broken()], [json('not json')], /^⚠ Unexpected token .*not valid JSON/],
    ['an answer without the reply field', [broken()], [json({ choices: [] })], /^⚠ Cannot read properties of undefined/],
    ['a reply that is not text', [broken()], [json({ choices: [{ message: { content: null } }] })],
      /^⚠ The answer holds no reply text/],
  ];
  // The dot shows the error for a while only; every state it takes is noted, so a slow read cannot miss it.
  await page.evaluate(() => {
    const dot = document.getElementById('status-dot');
    window.dotStates = [];
    new MutationObserver(() => window.dotStates.push(dot.className)).observe(dot, { attributeFilter: ['class'] });
  });
  for (const [i, [name, stream, plain, expected]] of cases.entries()) {
    await page.evaluate(() => { window.dotStates = []; });
    gw.stream(...stream);
    gw.plain(...plain);
    await send(page, 'message ' + i);
    const [line] = (await waitForBubbles(page, 'system', i + 1)).slice(i);
    if (typeof expected === 'string') assert.equal(line.text, expected, name);
    else assert.match(line.text, expected, name);
    assert.equal(line.hint, '', name);
    assert.ok((await page.evaluate(() => window.dotStates)).includes('error'), name + ': the dot showed the error');
  }
  assert.equal(await page.locator('#messages .msg.typing').count(), 0);
  assert.deepEqual(await events(), cases.flatMap(() => ['thinking:start', 'thinking:stop']));
  await waitUntil(() => page.evaluate(() => document.getElementById('status-dot').className === 'connected'),
    { message: 'the dot to leave error' });

  gw.stream(sse(['Recovered.']));
  await send(page, 'after the failures');
  await waitForBubbles(page, 'agent', 1);
  const sent = gw.chatRequests().at(-1).json.messages.map((m) => m.content);
  assert.deepEqual(sent, ['after the failures'], 'a question left without its answer is not sent again');
  assert.equal(gw.chatRequests().length, 1 + 3 * 2 + 1, 'the failure status was not asked again');
});

test('a gateway that refuses cross-origin requests, without the bridge: the browser error is shown', async (t) => {
  const { page, gw, consoleLines } = await suite.open(t, { cors: false });
  await send(page, 'hello');
  const [line] = await waitForBubbles(page, 'system', 1);
  assert.equal(line.text, '⚠ Failed to fetch');
  assert.equal(line.hint, 'No gateway answers at this address. Is OpenClaw running?');
  assert.deepEqual(gw.requests.map((r) => r.method), ['OPTIONS', 'OPTIONS'], 'the preflights reached the gateway and were refused');
  assert.ok(consoleLines.some((l) => l.startsWith('error: [Mireo] Error:')), consoleLines.join('\n'));
});

test('with the bridge, the fallback goes through http_post and its error text is shown unchanged', async (t) => {
  const { page, gw, host, widget } = await suite.open(t, { cors: false, host: { stream: false }, gatewayToken: 'other' });
  await send(page, 'hello');
  const [line] = await waitForBubbles(page, 'system', 1);
  assert.deepEqual([line.text, line.hint],
    ['⚠ HTTP 401: Unauthorized', 'The gateway refused the token. Check it in Settings.']);

  gw.token = 'test-token';
  gw.plain(completion('Through the *host*. Whole.'));
  await send(page, 'again');
  const [agent] = await waitForBubbles(page, 'agent', 1);
  assert.equal(agent.text, 'Through the host. Whole.');
  assert.deepEqual(widget.messages('speak').map((m) => m.text), ['Through the host. Whole.']);
  const posts = host.commands('http_post');
  assert.equal(posts.length, 2);
  assert.equal(posts[1].args.url, gw.url + CHAT_PATH);
  assert.deepEqual(JSON.parse(posts[1].args.headers), {
    'Content-Type': 'application/json', Authorization: 'Bearer test-token',
    'x-openclaw-agent-id': 'main', 'x-openclaw-session-key': 'agent:main:main',
  });
  assert.deepEqual(JSON.parse(posts[1].args.body).messages.map((m) => m.content), ['again']);
});

test('Send again: the failed message once more, through the same queue, carried once in what is sent', async (t) => {
  // Each case: the memory mode, what fails (one or two messages), which line's Send again is pressed, and the
  // messages the next request carries.
  const cases = [
    ['the gateway keeps it, one failure', 'gateway', ['lost one'], 0, ['lost one']],
    ['Mireo sends the history, one failure', 'mireo', ['lost one'], 0, ['lost one']],
    // Both went unanswered: a failed question is never carried with a later one, so only the one sent again goes.
    ['two failures, the first sent again', 'gateway', ['first lost', 'second lost'], 0, ['first lost']],
  ];
  for (const [name, memory, failing, pressed, carried] of cases) {
    const { page, gw } = await suite.open(t, { config: { conversationMemory: memory } });
    for (const [i, text] of failing.entries()) {
      gw.stream(status(500, 'upstream down'));
      await send(page, text);
      await waitForBubbles(page, 'system', i + 1);
    }
    const lines = await page.$$eval('#messages .msg.system', (ls) => ls.map((l) => l.querySelector('.msg-line-btn')?.textContent));
    assert.deepEqual(lines, failing.map(() => 'Send again'), name);
    // Something half-typed in the box stays there.
    await page.fill('#msg-input', 'half typed');
    gw.stream(sse(['Answered.']));
    await page.locator('#messages .msg.system .msg-line-btn').nth(pressed).click();
    await waitForBubbles(page, 'agent', 1);
    assert.deepEqual(gw.chatRequests().at(-1).json.messages.map((m) => m.content), carried, name);
    assert.deepEqual((await byType(page, 'user')).map((b) => b.text), [...failing, failing[pressed]], name);
    assert.equal(await page.locator('#messages .msg.system').nth(pressed).locator('.msg-line-btn').count(), 0,
      name + ': pressed once, the button is gone');
    assert.equal(await page.inputValue('#msg-input'), 'half typed', name);
  }
});

test('the words of a line that point to Settings open it at the field they name', async (t) => {
  const { page } = await suite.open(t, { gatewayToken: 'other' });
  await send(page, 'refused');
  await waitForBubbles(page, 'system', 1);
  await page.evaluate(() => {
    mireoPage.addMessage('⚠ The gateway address does not start with http:// or https://. Fix the gateway address in Settings.', 'system');
    mireoPage.addMessage('⚠ Your gateway token was not kept. Enter it again in Settings.', 'system');
  });
  const cases = [
    [0, 'Check it in Settings', 'cfg-token'],
    [1, 'Fix the gateway address in Settings', 'cfg-openclaw'],
    [2, 'Enter it again in Settings', 'cfg-token'],
  ];
  for (const [line, words, field] of cases) {
    const link = page.locator('#messages .msg.system').nth(line).locator('.msg-link');
    assert.equal(await link.textContent(), words);
    await link.focus();
    await page.keyboard.press('Enter');
    await waitUntil(() => page.evaluate((id) => document.getElementById('settings-overlay').classList.contains('open') &&
      document.activeElement.id === id, field), { message: words + ' opens Settings at #' + field });
    await page.keyboard.press('Escape');
  }
  // The line reads as before: its words are the link's.
  assert.deepEqual((await byType(page, 'system')).map((b) => b.hint)[0], 'The gateway refused the token. Check it in Settings.');
});

test('a gateway slow to begin its first turn: after 3 s a quiet line says why, and goes when the words come', async (t) => {
  const { page, gw } = await suite.open(t, { clock: true });
  const waitLine = () => page.evaluate(() => document.querySelector('#messages .msg.typing .typing-wait')?.textContent ?? null);
  const first = gate();
  gw.stream(sse([{ until: first.promise }, 'At last. ', 'Here.']));
  await send(page, 'hello');
  await waitUntil(() => page.evaluate(() => !!mireoPage.typingBubble), { message: 'the typing indicator' });
  await page.clock.runFor(2900);
  assert.equal(await waitLine(), null, 'not before about 3 s');
  await page.clock.runFor(200);
  assert.equal(await waitLine(), 'The gateway is still starting the agent…');
  first.open();
  await waitForBubbles(page, 'agent', 1);
  assert.equal(await waitLine(), null);

  // The gateway has answered once in this run: a later slow turn is the agent at work, and says nothing of it.
  const second = gate();
  gw.stream(sse([{ until: second.promise }, 'Later.']));
  await send(page, 'again');
  await waitUntil(() => page.evaluate(() => !!mireoPage.typingBubble), { message: 'the typing indicator again' });
  await page.clock.runFor(5000);
  assert.equal(await waitLine(), null);
  second.open();
  await waitForBubbles(page, 'agent', 2);
});
