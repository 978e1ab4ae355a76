// The live link as the page sees it: what it tells the host, the link's state in Settings and on the status
// dot, and the conversation the gateway keeps shown above this run's bubbles. The host is a fake that answers
// link.request like the gateway does (chat.history rows as the gateway sends them) and pushes 'mireo:host' events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageSuite, waitUntil } from './harness.mjs';

const suite = usePageSuite();
const ONBOARDED = { 'mireo-onboarded': '1' };
const withConfig = (fields) => ({
  ...ONBOARDED,
  'mireo-config': JSON.stringify({ openclaw: 'http://127.0.0.1:18789', ...fields }),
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
  const own = [...el.childNodes].filter((n) => !(n.classList && n.classList.contains('msg-actions')));
  return [[...el.classList].filter((c) => c !== 'msg').join(' '), own.map((n) => n.textContent).join('')];
}));

test('the host is told where the gateway is; the history mode, a new address or token reconfigures it', async (t) => {
  const { page, host, flushHost } = await suite.open(t, { storage: withConfig({}), host: { token: 'tok', link: {} }, widget: {} });
  const configures = () => host.commands('link.configure').map((c) => c.args);
  await waitUntil(() => configures().length === 1, { message: 'link.configure at start' });
  assert.deepEqual(configures(), [{ url: 'http://127.0.0.1:18789', token: 'tok', enabled: true }]);

  // Saving Settings unchanged leaves the link alone; each change reconfigures it once.
  const save = (fill) => page.evaluate(async (fill) => {
    openSettings();
    if (fill.memory) ui.cfgMemory.value = fill.memory;
    if (fill.token) ui.cfgToken.value = fill.token;
    await saveSettings();
  }, fill);
  await save({});
  await save({ token: 'other' });
  await save({ memory: 'mireo' });
  await save({ memory: 'gateway' });
  await flushHost();
  assert.deepEqual(configures(), [
    { url: 'http://127.0.0.1:18789', token: 'tok', enabled: true },
    { url: 'http://127.0.0.1:18789', token: 'other', enabled: true },
    { url: '', token: '', enabled: false },
    { url: 'http://127.0.0.1:18789', token: 'other', enabled: true },
  ]);
});

test('without the host link (plain browser, or a host without it) nothing of the link shows', async (t) => {
  for (const host of [false, { token: 'tok' }]) {
    const { page } = await suite.open(t, { storage: withConfig({}), host, widget: {} });
    assert.equal(await page.evaluate(() => ui.cfgLink.classList.contains('hidden')), true);
    assert.equal(await page.evaluate(() => ui.statusDot.title), '');
  }
});

test('each state of the link shows in Settings and on the status dot; waiting for approval shows the command', async (t) => {
  const h = await suite.open(t, { storage: withConfig({}), host: { token: 'tok', link: {} }, widget: {} });
  const page = h.page;
  const shown = () => page.evaluate(() => ({
    text: ui.cfgLinkText.textContent,
    command: ui.cfgLinkPairing.classList.contains('hidden') ? null : ui.cfgLinkCommand.textContent,
    title: ui.statusDot.title,
    label: ui.statusDot.getAttribute('aria-label'),
  }));
  const cases = [
    [{ state: 'connecting' }, { text: 'Live link: connecting…', command: null, title: 'Live link connecting' }],
    [{ state: 'pairing', requestId: 'req-7', command: 'openclaw devices approve req-7' },
      { text: 'Live link: waiting for approval. Run this on the gateway\'s computer:', command: 'openclaw devices approve req-7',
        title: 'Live link waiting for approval' }],
    [{ state: 'refused', reason: 'unauthorized: gateway token mismatch' },
      { text: 'Live link: refused: unauthorized: gateway token mismatch Messages go over HTTP.', command: null, title: 'Live link refused' }],
    [{ state: 'unavailable', reason: 'the gateway speaks protocol 5, Mireo speaks 4' },
      { text: 'Live link: not available: the gateway speaks protocol 5, Mireo speaks 4 Messages go over HTTP.', command: null,
        title: 'Live link not available' }],
    [{ state: 'off' }, { text: 'Live link: off. Messages go over HTTP.', command: null, title: 'Live link off' }],
    // A state the page does not know changes nothing.
    [{ state: 'bogus' }, { text: 'Live link: off. Messages go over HTTP.', command: null, title: 'Live link off' }],
  ];
  for (const [detail, want] of cases) {
    await h.hostEvent({ type: 'link', ...detail });
    const got = await shown();
    assert.deepEqual({ text: got.text, command: got.command, title: got.title }, want, detail.state);
    assert.ok(got.label.endsWith('. ' + want.title), 'the dot is read with the link state: ' + got.label);
  }
});

test('when the link comes up, the conversation before this run shows above it: last 50, never spoken or announced', async (t) => {
  const rows = [];
  for (let i = 1; i <= 40; i++) rows.push(row('user', 'question ' + i), toolRow, row('assistant', '**answer** ' + i));
  rows.push(row('assistant', ''));  // a row without text is not shown
  const fake = historyHost(rows);
  const { page, widget, hostEvent, flushHost } = await suite.open(t, { storage: withConfig({}), host: fake.host, widget: {} });
  // This run's own line is there before the link comes up.
  await page.evaluate(() => addMessage('a line of this run', 'system'));
  await page.evaluate(() => { ui.announcer.textContent = ''; });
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
  assert.equal(await page.evaluate(() => ui.announcer.textContent), '', 'nothing announced');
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
  await page.evaluate(() => addMessage('hello from this run', 'user'));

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
