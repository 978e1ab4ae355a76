// The live link as the page sees it: what it tells the host, the link's state in Settings and on the status
// dot, the conversation the gateway keeps shown above this run's bubbles, and what the link adds to a turn sent
// through the HTTP door. The host is a fake that answers link.request like the gateway does (chat.history rows
// as the gateway sends them) and pushes 'mireo:host' events; the HTTP door is a fake gateway on loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageSuite, waitUntil } from './harness.mjs';
import { gate, sse, startFakeGateway, status } from './fake-gateway.mjs';

const suite = usePageSuite();
const ONBOARDED = { 'mireo-onboarded': '1' };
// An address where nothing answers: the tests that send no turn never reach it.
const withConfig = (fields) => ({
  ...ONBOARDED,
  'mireo-config': JSON.stringify({ openclaw: 'http://127.0.0.1:9', ...fields }),
});

// Rows as chat.history gives them: content as a list of parts, tool rows in between.
const row = (role, text, timestamp = Date.UTC(2020, 0, 1)) => ({ role, content: [{ type: 'text', text }], timestamp });
const toolRow = { role: 'toolResult', content: [{ type: 'text', text: 'tool output' }], timestamp: Date.UTC(2020, 0, 1) };

function historyHost(rows) {
  const requests = [];
  return {
    requests,
    host: {
      token: 'tok',
      link: {
        request: async (args) => {
          requests.push(args);
          if (args.method !== 'chat.history') throw 'unexpected method ' + args.method;
          return { sessionKey: args.params.sessionKey, messages: typeof rows === 'function' ? rows() : rows };
        },
      },
    },
  };
}

const listed = (page) => page.$$eval('#messages > *', (els) => els.map((el) => {
  if (el.classList.contains('msg-divider')) return ['divider', el.textContent];
  const own = [...el.childNodes].filter((n) => !(n.classList && (n.classList.contains('msg-actions') || n.classList.contains('msg-source'))));
  return [[...el.classList].filter((c) => c !== 'msg').join(' '), own.map((n) => n.textContent).join('')];
}));

test('the host is told where the gateway is; the history mode, a new address or token reconfigures it', async (t) => {
  const { page, host, flushHost } = await suite.open(t, { storage: withConfig({}), host: { token: 'tok', link: {} }, widget: {} });
  const configures = () => host.commands('link.configure').map((c) => c.args);
  await waitUntil(() => configures().length === 1, { message: 'link.configure at start' });
  assert.deepEqual(configures(), [{ url: 'http://127.0.0.1:9', token: 'tok', enabled: true }]);

  // Saving Settings unchanged leaves the link alone; each change reconfigures it once.
  const save = (fill) => page.evaluate(async (fill) => {
    mireoPage.openSettings();
    if (fill.memory) mireoPage.ui.cfgMemory.value = fill.memory;
    if (fill.token) mireoPage.ui.cfgToken.value = fill.token;
    await mireoPage.saveSettings();
  }, fill);
  await save({});
  await save({ token: 'other' });
  await save({ memory: 'mireo' });
  await save({ memory: 'gateway' });
  await flushHost();
  assert.deepEqual(configures(), [
    { url: 'http://127.0.0.1:9', token: 'tok', enabled: true },
    { url: 'http://127.0.0.1:9', token: 'other', enabled: true },
    { url: '', token: '', enabled: false },
    { url: 'http://127.0.0.1:9', token: 'other', enabled: true },
  ]);
});

test('without a token the link is off and a turn sends nothing; the token, once given, starts the link', async (t) => {
  const gw = await startFakeGateway({ cors: true });
  t.after(() => gw.close());
  const { page, host, flushHost } = await suite.open(t, {
    storage: { ...ONBOARDED, 'mireo-config': JSON.stringify({ openclaw: gw.url }) }, host: { token: '', link: {} }, widget: {},
  });
  const configures = () => host.commands('link.configure').map((c) => c.args);
  await waitUntil(() => configures().length === 1, { message: 'link.configure at start' });
  assert.deepEqual(configures(), [{ url: '', token: '', enabled: false }]);

  await page.evaluate(() => mireoPage.sendMessage('hello?'));
  await waitUntil(() => page.evaluate(() => !mireoPage.processing), { message: 'the turn to end' });
  // The line's own words (its Send again, for once the token is there, aside).
  const lines = await page.$$eval('#messages .msg.system', (els) => els.map((el) => {
    const words = el.cloneNode(true);
    words.querySelector('.msg-line-actions')?.remove();
    return words.textContent;
  }));
  assert.deepEqual(lines, ['⚠ No gateway token is set, so nothing was sent. Enter the token in Settings.']);
  assert.deepEqual(gw.requests, [], 'nothing reached the gateway');

  await page.evaluate(async () => {
    mireoPage.openSettings();
    mireoPage.ui.cfgToken.value = 'given';
    await mireoPage.saveSettings();
  });
  await flushHost();
  assert.deepEqual(configures().at(-1), { url: gw.url, token: 'given', enabled: true });
});

// The host always has its link; only the plain browser goes without.
test('in a plain browser, without the host and its link, nothing of the link shows', async (t) => {
  const { page } = await suite.open(t, { storage: withConfig({}), host: false, widget: {} });
  assert.equal(await page.evaluate(() => mireoPage.ui.cfgLink.classList.contains('hidden')), true);
  // The dot's tooltip says nothing of a link there is not.
  assert.equal(await page.evaluate(() => mireoPage.ui.statusDot.title.includes('Live link')), false);
});

test('each state of the link shows in Settings and on the status dot; waiting for approval shows the command', async (t) => {
  const h = await suite.open(t, { storage: withConfig({}), host: { token: 'tok', link: {} }, widget: {} });
  const page = h.page;
  const shown = () => page.evaluate(() => ({
    text: mireoPage.ui.cfgLinkText.textContent,
    command: mireoPage.ui.cfgLinkPairing.classList.contains('hidden') ? null : mireoPage.ui.cfgLinkCommand.textContent,
    title: mireoPage.ui.statusDot.title,
    label: mireoPage.ui.statusDot.getAttribute('aria-label'),
  }));
  const cases = [
    [{ state: 'connecting' }, { text: 'Live link: connecting…', command: null, title: 'Live link connecting' }],
    [{ state: 'pairing', requestId: 'req-7', command: 'openclaw devices approve req-7' },
      { text: 'Live link: waiting for approval. Run this on the gateway\'s computer:', command: 'openclaw devices approve req-7',
        title: 'Live link waiting for approval' }],
    // Connecting again after a failed try says why that try failed.
    [{ state: 'connecting', reason: 'cannot reach the gateway: Unexpected response status 404' },
      { text: 'Live link: connecting… The last try failed: cannot reach the gateway: Unexpected response status 404. Messages go over HTTP.',
        command: null, title: 'Live link connecting' }],
    [{ state: 'refused', reason: 'unauthorized: gateway token mismatch' },
      { text: 'Live link: refused: unauthorized: gateway token mismatch. Messages go over HTTP.', command: null, title: 'Live link refused' }],
    [{ state: 'unavailable', reason: 'the gateway speaks protocol 5, Mireo speaks 4.' },
      { text: 'Live link: not available: the gateway speaks protocol 5, Mireo speaks 4. Messages go over HTTP.', command: null,
        title: 'Live link not available' }],
    [{ state: 'refused' }, { text: 'Live link: refused: no reason given. Messages go over HTTP.', command: null, title: 'Live link refused' }],
    // Live with the access paired before, while the rest waits for the gateway's owner.
    [{ state: 'live', requestId: 'up-1', command: 'openclaw devices approve up-1', reason: 'Mireo asks for more access' },
      { text: 'Live link: connected. To answer the agent\'s approvals and questions here too, approve Mireo\'s new access: run this on the gateway\'s computer:',
        command: 'openclaw devices approve up-1', title: 'Live link connected' }],
    [{ state: 'off' }, { text: 'Live link: off. Messages go over HTTP.', command: null, title: 'Live link off' }],
    // A state the page does not know changes nothing.
    [{ state: 'bogus' }, { text: 'Live link: off. Messages go over HTTP.', command: null, title: 'Live link off' }],
  ];
  for (const [detail, want] of cases) {
    await h.hostEvent({ type: 'link', ...detail });
    const got = await shown();
    assert.deepEqual({ text: got.text, command: got.command, title: got.title.split(' · ').pop() }, want, detail.state);
    assert.ok(got.label.endsWith('. ' + want.title), 'the dot is read with the link state: ' + got.label);
  }
});

test('the status dot\'s colour, tooltip and label come from one state: the avatar, the live link, what it does', async (t) => {
  const { page } = await suite.open(t, { storage: withConfig({}), widget: { autoReady: false } });
  const cases = [
    // [activity, avatar, link (null: the host has none)] -> [class, tooltip]
    [['', 'loading', null], ['', 'Not connected · Avatar loading']],
    [['', 'ready', null], ['connected', 'Connected · Avatar ready']],
    [['connected', 'ready', 'off'], ['connected', 'Connected · Avatar ready · Live link off']],
    // The link alone connects Mireo: never grey while the tooltip says it is connected.
    [['', 'loading', 'live'], ['connected', 'Connected · Avatar loading · Live link connected']],
    [['', 'unreachable', 'live'], ['connected', 'Connected · Avatar could not be loaded · Live link connected']],
    [['', 'unreachable', 'connecting'], ['', 'Not connected · Avatar could not be loaded · Live link connecting']],
    [['thinking', 'ready', 'live'], ['thinking', 'Thinking · Avatar ready · Live link connected']],
    [['speaking', 'loading', 'pairing'], ['speaking', 'Speaking · Avatar loading · Live link waiting for approval']],
    [['error', 'ready', 'refused'], ['error', 'Something went wrong · Avatar ready · Live link refused']],
  ];
  for (const [[activity, avatar, link], want] of cases) {
    const view = await page.evaluate((state) => mireoPage.statusDotView(state), { activity, avatar, link });
    assert.deepEqual([view.state, view.tooltip], want, [activity, avatar, link].join(' '));
    assert.equal(view.label, 'Status: ' + want[1].split(' · ').join('. '));
  }
});

test('with the live link up, the dot stays green through the avatar\'s Retry, and the error flash ends in it', async (t) => {
  const h = await suite.open(t, { storage: withConfig({}), host: { token: 'tok', link: {} }, widget: { autoReady: false },
    clock: true });
  const { page, widget } = h;
  const dot = () => page.evaluate(() => [mireoPage.ui.statusDot.className, mireoPage.ui.statusDot.title]);
  await h.hostEvent({ type: 'link', state: 'live' });
  await page.evaluate(() => mireoPage.showAvatarUnreachable(true));
  assert.deepEqual(await dot(), ['connected', 'Connected · Avatar could not be loaded · Live link connected']);
  await page.click('#avatar-retry');
  assert.deepEqual(await dot(), ['connected', 'Connected · Avatar loading · Live link connected']);
  await widget.frame();
  await widget.emit({ event: 'ready', avatar: 'Ava' });
  await waitUntil(async () => (await dot())[1] === 'Connected · Avatar ready · Live link connected',
    { message: 'the widget ready after Retry' });
  await page.evaluate(() => mireoPage.setStatusDot('thinking'));
  await widget.emit({ event: 'error', message: 'boom' });
  await waitUntil(async () => (await dot())[0] === 'error', { message: 'the error shown' });
  await page.clock.runFor(3000);
  assert.deepEqual(await dot(), ['connected', 'Connected · Avatar ready · Live link connected']);
  await h.hostEvent({ type: 'link', state: 'connecting' });
  assert.deepEqual(await dot(), ['connected', 'Connected · Avatar ready · Live link connecting']);
});

test('when the link comes up, the conversation before this run shows above it: last 50, never spoken or announced', async (t) => {
  const rows = [];
  for (let i = 1; i <= 40; i++) rows.push(row('user', 'question ' + i), toolRow, row('assistant', '**answer** ' + i));
  rows.push(row('assistant', ''));  // a row without text is not shown
  const fake = historyHost(rows);
  const { page, widget, hostEvent, flushHost } = await suite.open(t, { storage: withConfig({}), host: fake.host, widget: {} });
  // This run's own line is there before the link comes up.
  await page.evaluate(() => mireoPage.addMessage('a line of this run', 'system'));
  await page.evaluate(() => { mireoPage.ui.announcer.textContent = ''; });
  await hostEvent({ type: 'link', state: 'live' });
  await waitUntil(async () => (await listed(page)).length > 1, { message: 'the history shown' });

  const list = await listed(page);
  assert.equal(list.length, 50 + 2);
  assert.deepEqual(list[0], ['user earlier', 'question 16']);
  assert.deepEqual(list[1], ['agent earlier', 'answer 16'], 'assistant rows drawn as replies (Markdown rendered)');
  assert.deepEqual(list.at(-3), ['agent earlier', 'answer 40']);
  assert.deepEqual(list.at(-2), ['divider', 'Earlier']);
  assert.deepEqual(list.at(-1), ['system', 'a line of this run']);
  assert.equal(await page.$eval('#messages .msg.earlier.agent strong', (el) => el.textContent), 'answer');
  assert.deepEqual(fake.requests, [{ method: 'chat.history', params: { sessionKey: 'agent:main:main', limit: 200 } }]);
  assert.equal(await page.evaluate(() => mireoPage.ui.announcer.textContent), '', 'nothing announced');
  await flushHost();
  assert.deepEqual(widget.messages().filter((m) => m.type === 'speak'), [], 'nothing spoken');
});

test('after a reconnect the history is read again and replaces what was shown; rows of this run are left out', async (t) => {
  let rows = [row('user', 'old question'), row('assistant', 'old answer')];
  const fake = historyHost(() => rows);
  const { page, hostEvent } = await suite.open(t, { storage: withConfig({}), host: fake.host, widget: {} });
  const state = (s) => hostEvent({ type: 'link', state: s });
  await state('live');
  await waitUntil(async () => (await listed(page)).length === 3, { message: 'first history' });
  await page.evaluate(() => mireoPage.addMessage('hello from this run', 'user'));

  // While the link was down, another client spoke in the session; this run's own turn is stamped after its start.
  rows = [...rows, row('user', 'from the phone'), row('assistant', 'answer to the phone'),
    row('user', 'hello from this run', Date.now() + 60000)];
  await state('connecting');
  await state('live');
  await waitUntil(async () => (await listed(page)).length === 6, { message: 'history read again' });
  assert.deepEqual(await listed(page), [
    ['user earlier', 'old question'], ['agent earlier', 'old answer'],
    ['user earlier', 'from the phone'], ['agent earlier', 'answer to the phone'],
    ['divider', 'Earlier'],
    ['user', 'hello from this run'],
  ]);
  assert.equal(fake.requests.length, 2);
});

test('a history that cannot be read leaves the list as it is and says why on the console', async (t) => {
  const { page, consoleLines, hostEvent } = await suite.open(t, {
    storage: withConfig({}), widget: {},
    host: { token: 'tok', link: { request: async () => { throw 'The live link is not live.'; } } },
  });
  await hostEvent({ type: 'link', state: 'live' });
  await waitUntil(() => consoleLines.some((l) => l.includes('Could not read the conversation from the gateway')),
    { message: 'the console line' });
  assert.deepEqual(await listed(page), []);
});

// ---- Turns while the link is live ------------------------------------------------------------------------

// A run's events in the shapes the gateway (2026.9.6) sends them. Over chat.send: status phases, a tool as a
// `tool` stream, deltas carrying `deltaText` (with `message` the cumulative snapshot), then `final` with the whole
// message. An HTTP run (runId chatcmpl_...) has the same text events, and tells a tool as an `item` of kind tool.
const runEvents = {
  status: (runId, phase, seq = 1) => ({ event: 'chat', payload: { runId, sessionKey: 'agent:main:main', agentId: 'main', seq, state: 'status', phase } }),
  tool: (runId, name, seq = 3) => ({ event: 'agent', payload: { runId, stream: 'tool', data: { phase: 'start', name, toolCallId: 'call_1', args: { secret: 'x' } }, sessionKey: 'agent:main:main', seq } }),
  item: (runId, name, phase = 'start', seq = 4) => ({ event: 'agent', payload: { runId, stream: 'item', data: { itemId: 'tool:call_2', toolCallId: 'call_2',
    name, kind: 'tool', phase, title: 'Web Search', status: phase === 'start' ? 'running' : 'completed' }, sessionKey: 'agent:main:main', agentId: 'main', seq } }),
  assistant: (runId, text, seq = 6) => ({ event: 'agent', payload: { runId, stream: 'assistant', data: { text, delta: text }, sessionKey: 'agent:main:main', seq } }),
  delta: (runId, deltaText, soFar, seq = 5) => ({ event: 'chat', payload: { runId, sessionKey: 'agent:main:main', agentId: 'main', seq, state: 'delta', deltaText,
    message: { role: 'assistant', content: [{ type: 'text', text: soFar }], timestamp: Date.now() } } }),
  final: (runId, text, seq = 9) => ({ event: 'chat', payload: { runId, sessionKey: 'agent:main:main', agentId: 'main', seq, state: 'final', stopReason: 'stop',
    message: { role: 'assistant', content: [{ type: 'text', text }], timestamp: Date.now() } } }),
  sessionMessage: (role, text, meta) => ({ event: 'session.message', payload: { sessionKey: 'agent:main:main', agentId: 'main', messageId: 'm-' + Math.random(),
    message: { role, content: role === 'user' ? text : [{ type: 'text', text }], timestamp: Date.now(), ...meta } } }),
};
// The gateway's record of an HTTP turn's question: no run id, a key of its own.
const questionRecord = (text, id) => runEvents.sessionMessage('user', text, { idempotencyKey: 'u-' + id + ':user', __openclaw: { id } });

/*
 * A host whose link is live, and a gateway behind it: the link takes chat.send, the abort and rewind calls and the
 * subscription's pause; chat.history answers `options.history()` (no rows by default). The HTTP door is a fake
 * gateway (cross-origin requests admitted), whose answers the test queues. The test plays the link's events with
 * `play`.
 */
async function openLive(t, options = {}) {
  const gw = await startFakeGateway({ cors: true });
  t.after(() => gw.close());
  const sent = [];
  const link = {
    status: { state: 'live' },
    request: async (args) => {
      sent.push(args);
      if (args.method === 'chat.history') return { messages: options.history ? options.history() : [] };
      if (args.method === 'sessions.messages.subscribe') return { subscribed: true, key: args.params.key };
      if (args.method === 'sessions.messages.unsubscribe') return { subscribed: false, key: args.params.key };
      if (args.method === 'chat.send') {
        if (options.refuseSend) throw options.refuseSend;
        return { runId: args.params.idempotencyKey, status: 'started' };
      }
      if (args.method === 'chat.abort') return { ok: true, aborted: true, runIds: [args.params.runId] };
      if (args.method === 'sessions.abort') return { ok: true, abortedRunId: args.params.runId, status: 'aborted' };
      if (args.method === 'sessions.rewind') {
        const refusal = (options.rewindRefusals || []).shift();
        if (refusal) throw refusal;
        return { editorText: '' };
      }
      throw 'unexpected ' + args.method;
    },
  };
  const h = await suite.open(t, {
    storage: { ...ONBOARDED, 'mireo-config': JSON.stringify({ openclaw: gw.url, ...options.config }) },
    widget: {}, host: { token: 'tok', link },
  });
  await waitUntil(() => h.page.evaluate(() => mireoPage.avatarReady), { message: 'the avatar ready' });
  const play = async (...events) => {
    for (const e of events) await h.hostEvent({ type: 'link-event', event: e.event, payload: e.payload });
  };
  const sends = () => sent.filter((a) => a.method === 'chat.send');
  const runId = async () => {
    await waitUntil(() => sends().length > 0, { message: 'chat.send' });
    return sends().at(-1).params.idempotencyKey;
  };
  // The calls a turn makes besides reading and pausing the session's messages.
  const methods = () => sent.map((a) => a.method).filter((m) => m !== 'chat.history' && !m.startsWith('sessions.messages.'));
  return { ...h, gw, sent, sends, methods, play, runId };
}

const typed = (page, text) => page.evaluate((t) => mireoPage.sendMessage(t), text);
const activity = (page) => page.evaluate(() => document.querySelector('#messages .typing-activity')?.textContent ?? null);
const speaks = (widget) => widget.messages().filter((m) => m.type === 'speak').map((m) => m.text);
const turnEnded = (h, what = 'the turn to end') =>
  waitUntil(async () => !(await h.page.evaluate(() => mireoPage.processing)), { message: what });
const requested = (h, n) => waitUntil(() => h.gw.chatRequests().length >= n, { message: n + ' request(s) through the HTTP door' });

// Asks for a story over HTTP, lets its first sentence arrive and presses Stop; gives the stream's answer (its id
// is the run's). The gateway's record of the question is played by the caller, when its test wants it to come.
async function storyStopped(h, label = '') {
  const answer = sse(['Once upon a time. There', { until: gate().promise }]);
  h.gw.stream(answer);
  await typed(h.page, 'tell me a story');
  await waitUntil(async () => (await listed(h.page)).some(([type, text]) => type === 'agent' && text.startsWith('Once upon a time.')),
    { message: label + 'the growing bubble' });
  await h.page.evaluate(() => mireoPage.stopTurn());
  return answer;
}

test('a message while the link is live goes once through the HTTP door; the link adds the tool line, and its run shows once', async (t) => {
  const h = await openLive(t);
  const held = gate();
  const answer = sse(['First sentence here. And', { until: held.promise }, ' a second one.']);
  h.gw.stream(answer);
  await typed(h.page, 'hello link');
  await requested(h, 1);
  const request = h.gw.chatRequests()[0];
  assert.equal(request.headers['x-openclaw-session-key'], 'agent:main:main');
  assert.deepEqual(request.json.messages, [{ role: 'user', content: 'hello link' }]);

  // The gateway's events for this run: its question's record, and its text, which the stream carries already.
  await waitUntil(async () => speaks(h.widget).includes('First sentence here.'), { message: 'the first sentence spoken' });
  await h.play(questionRecord('hello link', 'q-1'), runEvents.assistant(answer.id, 'First sentence here. And'),
    runEvents.delta(answer.id, 'First sentence here. And', 'First sentence here. And'));
  held.open();
  await turnEnded(h);
  await h.play(runEvents.final(answer.id, 'First sentence here. And a second one.'),
    runEvents.sessionMessage('assistant', 'First sentence here. And a second one.', { __openclaw: { runId: answer.id } }));
  await h.flushHost();
  assert.deepEqual((await listed(h.page)).map(([type, text]) => [type, text]),
    [['user', 'hello link'], ['agent', 'First sentence here. And a second one.']]);
  await waitUntil(async () => speaks(h.widget).includes('And a second one.'), { message: 'the rest spoken' });
  assert.deepEqual(speaks(h.widget), ['First sentence here.', 'And a second one.'], 'each piece spoken once');
  assert.deepEqual(h.methods(), [], 'no chat.send, no abort');
  assert.equal(h.gw.chatRequests().length, 1);
  assert.deepEqual(await h.page.evaluate(() => mireoPage.conversationHistory), [
    { role: 'user', content: 'hello link' }, { role: 'assistant', content: 'First sentence here. And a second one.' }]);
});

test('the tool line of an HTTP run comes from the link, and only from its own run; a link lost mid-turn leaves the turn running', async (t) => {
  const h = await openLive(t);
  const held = gate();
  const answer = sse([{ until: held.promise }, 'Found it.']);
  h.gw.stream(answer);
  await typed(h.page, 'look it up');
  await requested(h, 1);
  await waitUntil(() => answer.written > 0, { message: 'the first chunk sent' });
  // Another client's run changes nothing here; this run's tool shows, in either shape the gateway uses.
  await h.play(runEvents.item('chatcmpl_other', 'other_tool'), runEvents.item(answer.id, 'web_search'));
  await waitUntil(async () => (await activity(h.page)) === 'Using web_search…', { message: 'the tool line' });
  await h.play(runEvents.tool(answer.id, 'browser'));
  await waitUntil(async () => (await activity(h.page)) === 'Using browser…', { message: 'the second tool line' });
  assert.doesNotMatch(await h.page.$eval('#messages', (el) => el.textContent), /secret|other_tool/, 'never the arguments, never another run');

  await h.hostEvent({ type: 'link', state: 'connecting' });
  held.open();
  await turnEnded(h);
  assert.deepEqual((await listed(h.page)).map(([type, text]) => [type, text]), [['user', 'look it up'], ['agent', 'Found it.']]);
});

test('Stop closes the stream, aborts the run on the gateway and takes the session back to before the question', async (t) => {
  const h = await openLive(t);
  const answer = await storyStopped(h);
  await waitUntil(() => answer.closed, { message: 'the stream closed' });
  await waitUntil(() => h.methods().includes('sessions.abort'), { message: 'sessions.abort' });
  assert.deepEqual(h.sent.find((a) => a.method === 'sessions.abort').params, { key: 'agent:main:main', runId: answer.id });
  // The question's record comes after the stop; then, and only after the abort, the session goes back before it.
  assert.equal(h.methods().includes('sessions.rewind'), false);
  await h.play(questionRecord('tell me a story', 'entry-7'));
  await waitUntil(() => h.methods().includes('sessions.rewind'), { message: 'sessions.rewind' });
  assert.deepEqual(h.methods(), ['sessions.abort', 'sessions.rewind']);
  assert.deepEqual(h.sent.at(-1).params, { sessionKey: 'agent:main:main', entryId: 'entry-7' });
  await turnEnded(h);
  const agent = await h.page.$eval('#messages .msg.agent', (el) => [el.firstChild.textContent, el.querySelector('.msg-note')?.textContent]);
  assert.deepEqual(agent, ['Once upon a time. There', 'Stopped.']);
  assert.equal(h.gw.chatRequests().length, 1, 'the stopped turn is not asked again');
  assert.equal((await listed(h.page)).filter(([type]) => type.includes('user')).length, 1, 'its question is not shown again');
});

test('a turn that ends without its whole answer takes its question back, whatever ended it; one refused takes nothing', async (t) => {
  // A stream that breaks off after its first sentence: the reply is cut off, and the run's question taken back.
  const h = await openLive(t);
  const broken = sse(['Once upon a time. There', { wait: 300 }, { breakOff: true }]);
  h.gw.stream(broken);
  await typed(h.page, 'tell me a story');
  await turnEnded(h);
  assert.match(await h.page.$eval('#messages .msg.agent .msg-note', (el) => el.textContent), /^⚠ The reply was cut off/);
  await waitUntil(() => h.methods().includes('sessions.abort'), { message: 'sessions.abort' });
  assert.deepEqual(h.sent.find((a) => a.method === 'sessions.abort').params, { key: 'agent:main:main', runId: broken.id });
  await h.play(questionRecord('tell me a story', 'entry-7'));
  await waitUntil(() => h.methods().includes('sessions.rewind'), { message: 'sessions.rewind' });
  assert.deepEqual(h.sent.at(-1).params, { sessionKey: 'agent:main:main', entryId: 'entry-7' });

  // Refused before any run: nothing to take back, and the next turn goes at once.
  h.gw.stream(status(503, 'busy'));
  await typed(h.page, 'are you there?');
  await turnEnded(h);
  h.gw.stream(sse(['Here.']));
  await typed(h.page, 'now?');
  await turnEnded(h);
  assert.deepEqual(h.methods(), ['sessions.abort', 'sessions.rewind'], 'nothing aborted or taken back for the refused turn');
  assert.deepEqual(h.gw.chatRequests().at(-1).json.messages.map((m) => m.content), ['now?']);

  // The link drops as the turn ends: the question is taken back once it is live again, and the next turn waits.
  const held = gate();
  h.gw.stream(sse(['Part one. Part', { until: held.promise }, { breakOff: true }]));
  await typed(h.page, 'and another');
  await waitUntil(async () => (await listed(h.page)).some(([type, text]) => type === 'agent' && text.startsWith('Part one.')),
    { message: 'the growing bubble' });
  await h.hostEvent({ type: 'link', state: 'connecting', reason: 'the link dropped' });
  held.open();
  await turnEnded(h);
  h.gw.stream(sse(['After.']));
  await typed(h.page, 'after the drop');
  await waitUntil(async () => (await activity(h.page)) === 'Finishing the stop…', { message: 'the next turn waiting' });
  assert.equal(h.gw.chatRequests().length, 4, 'the next turn waits for the question to be taken back');
  await h.hostEvent({ type: 'link', state: 'live' });
  await h.play(questionRecord('and another', 'entry-9'));
  await waitUntil(() => h.gw.chatRequests().length === 5, { message: 'the next turn sent' });
  assert.deepEqual(h.sent.filter((a) => a.method === 'sessions.rewind').map((a) => a.params.entryId), ['entry-7', 'entry-9']);
});

// A row of chat.history: its text, its record's id, and for a reply its run.
const historyRow = (role, text, id, runId) =>
  ({ role, content: [{ type: 'text', text }], timestamp: Date.now(), __openclaw: { id, ...(runId ? { runId } : {}) } });

test('Stop finds the question in the session\'s newest records when its record does not come as an event', async (t) => {
  // The same question asked before, answered already, is not the one taken back; this turn's comes after it.
  let rows = [historyRow('user', 'tell me a story', 'entry-old'), historyRow('assistant', 'An old story.', 'e-2', 'chatcmpl_old')];
  const h = await openLive(t, { history: () => rows });
  await storyStopped(h);
  await waitUntil(() => h.methods().includes('sessions.abort'), { message: 'sessions.abort' });
  // The stop looks among the newest records again and again until its question is there: once it has asked twice
  // more since the abort, one answer holding only the old question was read, and a rewind to it would have gone out.
  const looks = () => h.sent.filter((a) => a.method === 'chat.history').length;
  const looksAtAbort = looks();
  await waitUntil(() => looks() >= looksAtAbort + 2, { message: 'two more looks at the newest records' });
  assert.equal(h.methods().includes('sessions.rewind'), false, 'not back to an earlier question');
  rows = [...rows, historyRow('user', 'tell me a story', 'entry-8')];
  await waitUntil(() => h.methods().includes('sessions.rewind'), { message: 'sessions.rewind' });
  assert.deepEqual(h.sent.filter((a) => a.method === 'sessions.rewind').map((a) => a.params), [{ sessionKey: 'agent:main:main', entryId: 'entry-8' }]);
});

test('a turn pauses the session\'s messages until it ends; what another client wrote meanwhile is read back and shown once', async (t) => {
  let rows = [];
  const h = await openLive(t, { history: () => rows });
  const subscriptions = () => h.sent.map((a) => a.method).filter((m) => m.startsWith('sessions.messages.'));
  const historyReads = () => h.sent.filter((a) => a.method === 'chat.history').length;
  // A message from the phone before the turn.
  await h.play(runEvents.sessionMessage('user', 'before the turn', { __openclaw: { id: 'e-10' } }));
  await waitUntil(async () => (await listed(h.page)).length === 1, { message: 'the earlier message' });

  // A turn where no other client shows up: paused as it goes out, taken up again at its end, nothing read back.
  const firstHeld = gate();
  const first = sse(['Quiet', { until: firstHeld.promise }, '.']);
  h.gw.stream(first);
  const readsBefore = historyReads();
  await typed(h.page, 'quiet one');
  await requested(h, 1);
  assert.deepEqual(subscriptions(), ['sessions.messages.unsubscribe'], 'paused before the turn went out');
  assert.deepEqual(h.sent.find((a) => a.method === 'sessions.messages.unsubscribe').params, { key: 'agent:main:main' });
  await waitUntil(async () => (await listed(h.page)).some(([type, text]) => type === 'agent' && text === 'Quiet'), { message: 'the first text' });
  await h.flushHost();
  assert.deepEqual(subscriptions(), ['sessions.messages.unsubscribe'], 'still paused while the reply streams');
  firstHeld.open();
  await turnEnded(h);
  await waitUntil(() => subscriptions().length === 2, { message: 'taken up again' });
  assert.equal(subscriptions()[1], 'sessions.messages.subscribe');
  await h.flushHost();
  assert.equal(historyReads(), readsBefore, 'nothing read back');

  // Another client's run shows up while paused: its records of the time are read back at the turn's end.
  const held = gate();
  const answer = sse([{ until: held.promise }, 'Mine.']);
  h.gw.stream(answer);
  await typed(h.page, 'mine');
  await requested(h, 2);
  await h.play(runEvents.item('chatcmpl_phone', 'web_search'));
  rows = [historyRow('user', 'before the turn', 'e-10'), historyRow('user', 'mine', 'q-11'),
    historyRow('user', 'from the phone', 'e-12'), historyRow('assistant', 'Phone reply.', 'e-13', 'chatcmpl_phone')];
  held.open();
  await turnEnded(h);
  await waitUntil(async () => (await listed(h.page)).length === 7, { message: 'what was read back' });
  // The same record coming as an event as well shows once.
  await h.play(runEvents.sessionMessage('assistant', 'Phone reply.', { __openclaw: { id: 'e-13', runId: 'chatcmpl_phone' } }));
  await h.flushHost();
  assert.deepEqual((await listed(h.page)).map(([type, text]) => [type, text]), [
    ['user elsewhere', 'before the turn'], ['user', 'quiet one'], ['agent', 'Quiet.'], ['user', 'mine'], ['agent', 'Mine.'],
    ['user elsewhere', 'from the phone'], ['agent elsewhere', 'Phone reply.']]);
  assert.deepEqual(subscriptions(), ['sessions.messages.unsubscribe', 'sessions.messages.subscribe',
    'sessions.messages.unsubscribe', 'sessions.messages.subscribe']);
});

test('a rewind the gateway refuses for now is asked again, and a turn typed meanwhile is sent only after it', async (t) => {
  const busy = 'the gateway answered sessions.rewind with an error: Rewind is unavailable while the agent is working. (UNAVAILABLE)';
  const cases = [
    { name: 'busy twice, then taken', refusals: [busy, busy], rewinds: 3 },
    { name: 'refused for good', refusals: ['the gateway answered sessions.rewind with an error: session not found: agent:main:main (INVALID_REQUEST)'], rewinds: 1 },
  ];
  for (const c of cases) {
    const h = await openLive(t, { rewindRefusals: [...c.refusals] });
    await storyStopped(h, c.name + ': ');
    await turnEnded(h, c.name + ': the turn to end');
    h.gw.stream(sse(['Next answer.']));
    await typed(h.page, 'next question');
    if (c.rewinds > 1) {
      await waitUntil(async () => (await activity(h.page)) === 'Finishing the stop…', { message: c.name + ': the waiting line' });
    }
    assert.equal(h.gw.chatRequests().length, 1, c.name + ': the next turn waits');
    await h.play(questionRecord('tell me a story', 'entry-7'));
    await requested(h, 2);
    assert.deepEqual(h.methods(), ['sessions.abort', ...Array(c.rewinds).fill('sessions.rewind')], c.name);
    assert.deepEqual(h.gw.chatRequests()[1].json.messages, [{ role: 'user', content: 'next question' }], c.name);
    if (c.rewinds === 1) {
      assert.ok(h.consoleLines.some((l) => l.includes('The gateway keeps the stopped question') && l.includes('session not found')),
        c.name + ': the refusal is on the console');
    }
  }

  // Stop while the next turn waits for the rewind: that turn ends as stopped, and is never sent.
  const h = await openLive(t);
  await storyStopped(h);
  await turnEnded(h);
  await typed(h.page, 'never sent');
  await waitUntil(async () => (await activity(h.page)) === 'Finishing the stop…', { message: 'the waiting line' });
  await h.page.evaluate(() => mireoPage.stopTurn());
  await turnEnded(h, 'the waiting turn to end');
  const notes = await h.page.$$eval('#messages .msg.agent .msg-note', (els) => els.map((el) => el.textContent));
  assert.deepEqual(notes, ['Stopped.', 'Stopped.']);
  await h.play(questionRecord('tell me a story', 'entry-7'));
  await waitUntil(() => h.methods().includes('sessions.rewind'), { message: 'the rewind' });
  await h.flushHost();
  assert.equal(h.gw.chatRequests().length, 1, 'the stopped turn never went out');
});

test('a chat command goes over the link: one chat.send, phases and tools named, the bubble grows and is spoken while the run goes on', async (t) => {
  const h = await openLive(t);
  await typed(h.page, '/think high');
  const run = await h.runId();
  assert.deepEqual(h.sends()[0].params, { sessionKey: 'agent:main:main', message: '/think high', idempotencyKey: run });

  await h.play(runEvents.status(run, 'preparing_workspace'));
  await waitUntil(async () => (await activity(h.page)) === 'Preparing workspace…', { message: 'the phase line' });
  await h.play(runEvents.tool(run, 'web_search'));
  await waitUntil(async () => (await activity(h.page)) === 'Using web_search…', { message: 'the tool line' });
  assert.doesNotMatch(await h.page.$eval('#messages', (el) => el.textContent), /secret/, 'never the tool\'s arguments');

  await h.play(runEvents.delta(run, 'Thinking level set.', 'Thinking level set.'), runEvents.delta(run, ' It is hi', 'Thinking level set. It is hi', 6));
  await waitUntil(async () => speaks(h.widget).includes('Thinking level set.'), { message: 'the first sentence spoken before the run ends' });
  await waitUntil(async () => (await listed(h.page)).some(([type, text]) => type === 'agent' && text === 'Thinking level set. It is hi'),
    { message: 'the bubble grown before the run ends' });
  assert.equal(await activity(h.page), null, 'the activity line goes when text arrives');

  await h.play(runEvents.final(run, 'Thinking level set. It is high now.'));
  await turnEnded(h);
  assert.deepEqual((await listed(h.page)).map(([type, text]) => [type, text]),
    [['user', '/think high'], ['agent', 'Thinking level set. It is high now.']]);
  assert.equal(h.gw.chatRequests().length, 0, 'nothing through the HTTP door');

  // Stop of a command's run: chat.abort, and the session back to before it.
  await typed(h.page, '/status');
  const second = await waitUntil(() => h.sends().length === 2 && h.sends()[1].params.idempotencyKey);
  await h.play(runEvents.delta(second, 'Status:', 'Status:'));
  await waitUntil(async () => (await listed(h.page)).some(([type, text]) => type === 'agent' && text === 'Status:'), { message: 'the status bubble' });
  await h.page.evaluate(() => mireoPage.stopTurn());
  await h.play(runEvents.sessionMessage('user', '/status', { idempotencyKey: second + ':user', __openclaw: { id: 'entry-9' } }));
  await waitUntil(() => h.methods().includes('sessions.rewind'), { message: 'sessions.rewind' });
  assert.deepEqual(h.methods(), ['chat.send', 'chat.send', 'chat.abort', 'sessions.rewind']);
});

test('a command the link does not take goes through the HTTP door once; a link lost during a command ends it with the reason', async (t) => {
  const refused = await openLive(t, { refuseSend: 'The live link is not live.' });
  refused.gw.stream(sse(['Over HTTP.']));
  await typed(refused.page, '/status');
  await requested(refused, 1);
  await waitUntil(async () => (await listed(refused.page)).some(([type, text]) => type === 'agent' && text === 'Over HTTP.'), { message: 'the HTTP reply' });
  assert.equal(refused.sends().length, 1);

  const h = await openLive(t);
  await typed(h.page, '/status');
  const run = await h.runId();
  await h.hostEvent({ type: 'link', state: 'connecting' });
  await waitUntil(async () => (await listed(h.page)).some(([type]) => type === 'system'), { message: 'the error line' });
  assert.deepEqual((await listed(h.page)).at(-1), ['system', '⚠ The live link to the gateway was lost during the reply']);
  // The gateway has that turn: the next one (through the HTTP door while the link is down) does not carry it again.
  h.gw.stream(sse(['Third.']));
  await typed(h.page, 'third');
  await requested(h, 1);
  assert.deepEqual(h.gw.chatRequests()[0].json.messages, [{ role: 'user', content: 'third' }]);
  // Events of the lost run that still come are ignored.
  await h.play(runEvents.final(run, 'late'));
  await h.flushHost();
  assert.ok(!(await listed(h.page)).some(([, text]) => text === 'late'));
});

test('messages from elsewhere show with their source and are read out (or not); during a turn they wait for its end', async (t) => {
  const h = await openLive(t);
  const other = { __openclaw: { runId: 'other-run', transport: { clients: [{ id: 'openclaw-control-ui', mode: 'webchat' }] } } };
  await h.play(runEvents.sessionMessage('user', 'from the phone', { idempotencyKey: 'k1:user', __openclaw: { transport: { clients: [{ id: 'openclaw-ios' }] } } }),
    runEvents.sessionMessage('assistant', 'Reminder: stretch. Then drink water.', other));
  await waitUntil(async () => (await listed(h.page)).length === 2, { message: 'both bubbles' });
  assert.deepEqual(await h.page.$$eval('#messages .msg', (els) => els.map((el) => el.className)), ['msg user elsewhere', 'msg agent elsewhere']);
  assert.deepEqual(await h.page.$$eval('#messages .msg-source', (els) => els.map((el) => el.textContent)), ['from openclaw-ios', 'from openclaw-control-ui']);
  await waitUntil(async () => speaks(h.widget).join(' ') === 'Reminder: stretch. Then drink water.', { message: 'read out sentence by sentence' }).catch((e) => { throw new Error(e.message + ' ' + JSON.stringify(h.widget.messages())); });

  // While a turn of this page runs, they wait; its own entries (its question while its request is open, its reply
  // by the run's id) never show twice.
  const held = gate();
  const answer = sse([{ until: held.promise }, 'My reply.']);
  h.gw.stream(answer);
  await typed(h.page, 'mine');
  await requested(h, 1);
  await waitUntil(() => answer.written > 0, { message: 'the first chunk sent' });
  await h.play(questionRecord('mine', 'q-2'), runEvents.sessionMessage('assistant', 'Meanwhile elsewhere.', other));
  held.open();
  await h.play(runEvents.sessionMessage('assistant', 'My reply.', { __openclaw: { runId: answer.id } }));
  await turnEnded(h);
  await waitUntil(async () => (await listed(h.page)).at(-1)?.[1]?.endsWith('Meanwhile elsewhere.'), { message: 'shown after the turn' });
  assert.deepEqual((await listed(h.page)).slice(2).map(([type, text]) => [type.replace(' elsewhere', ''), text]),
    [['user', 'mine'], ['agent', 'My reply.'], ['agent', 'Meanwhile elsewhere.']]);

  // The held one is read out after the page's own reply.
  await waitUntil(() => speaks(h.widget).at(-1) === 'Meanwhile elsewhere.', { message: 'the held one read out' })
    .catch((e) => { throw new Error(e.message + ' ' + JSON.stringify(speaks(h.widget))); });

  // Another client asking the same while no request of this page is open: that is a message from elsewhere.
  await h.play(questionRecord('mine', 'q-3'));
  await waitUntil(async () => (await listed(h.page)).at(-1)?.[0] === 'user elsewhere', { message: 'the same words from elsewhere' });

  // With the setting off, they show and are not read out.
  await h.page.evaluate(() => mireoPage.updateConfig({ readElsewhere: false }));
  const before = speaks(h.widget).length;
  await h.play(runEvents.sessionMessage('assistant', 'Quiet one.', other));
  await waitUntil(async () => (await listed(h.page)).at(-1)?.[1]?.endsWith('Quiet one.'), { message: 'the quiet bubble' });
  await h.flushHost();
  assert.equal(speaks(h.widget).length, before, JSON.stringify(speaks(h.widget)));
});
