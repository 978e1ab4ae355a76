// Setting up the gateway: checked addresses, answers that are not chat replies, Test connection, the local
// configuration import, and a token that is kept or says why.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { storedConfig, usePageSuite, waitUntil } from './harness.mjs';
import { bubbles, openConversationPage, startConversationServers } from './conversation-kit.mjs';
import { json, sse, webPage, completion } from './fake-gateway.mjs';

const NOT_CHAT_HTML = '⚠ The gateway answered with text/html, not a chat reply. Is the address right?';
const HINT_TOKEN_REFUSED = 'The gateway refused the token. Check it in Settings.';
const HINT_NO_ENDPOINT = "This address has no chat completions endpoint. Is it enabled in the gateway's configuration?";
const HINT_NOT_LISTENING = 'No gateway answers at this address. Is OpenClaw running?';

let servers;
before(async () => { servers = await startConversationServers(); });
after(async () => { if (servers) await servers.close(); });
const openChat = (t, options = {}) => openConversationPage(servers, options, (fn) => t.after(fn));

const suite = usePageSuite();
const ONBOARDED = { 'mireo-onboarded': '1' };

const systemLines = async (page) => (await bubbles(page)).filter((b) => b.type === 'system').map((b) => b.text);
const resultLine = (page, prefix) => page.evaluate((id) => {
  const el = document.getElementById(id);
  return { text: el.textContent, ok: el.classList.contains('ok'), error: el.classList.contains('error') };
}, prefix + '-gateway-result');
const dialogOpen = (page) => page.evaluate(() => document.getElementById('settings-overlay').classList.contains('open'));

test('addresses as a table: what Save keeps or refuses, and no request ever reaches the page\'s own origin', async (t) => {
  const { page, gw } = await openChat(t);
  const pathsBefore = servers.pageServer.paths.length;
  const typed = [
    ['127.0.0.1:18789', 'http://127.0.0.1:18789'],
    ['localhost:18789', 'http://localhost:18789'],
    ['http://localhost:18789/', 'http://localhost:18789'],
    ['https://gw.example:443', 'https://gw.example'],
    ['  HTTP://Box.Local:8080/openclaw/ ', 'http://box.local:8080/openclaw'],
    ['mireo://localhost', /must start with http:\/\/ or https:\/\/, not mireo:/],
    ['javascript:alert(1)', /must start with http:\/\/ or https:\/\/, not javascript:/],
    ['ftp://x', /must start with http:\/\/ or https:\/\/, not ftp:/],
    ['http://a b', /"http:\/\/a b" is not a valid address/],
    ['18789', /"18789" is not a host name/],
    ['http://user:pw@gw.example', /must not hold a user name or password/],
  ];
  for (const [input, want] of typed) {
    const before = (await storedConfig(page)).openclaw;
    await page.click('#settings-btn');
    await page.fill('#cfg-openclaw', input);
    await page.click('#settings-save');
    if (typeof want === 'string') {
      await waitUntil(async () => !(await dialogOpen(page)), { message: input + ': dialog closes' });
      assert.equal((await storedConfig(page)).openclaw, want, input);
      assert.equal(await page.evaluate(() => mireoPage.config.openclaw), want, input);
    } else {
      const line = await waitUntil(async () => { const l = await resultLine(page, 'cfg'); return l.text && l; },
        { message: input + ': the reason in place' });
      assert.match(line.text, want, input);
      assert.equal(line.error, true, input);
      assert.equal(await dialogOpen(page), true, input + ': the dialog stays open');
      assert.equal((await storedConfig(page)).openclaw, before, input + ': nothing saved');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'cfg-openclaw', input);
      await page.click('#settings-close');
    }
  }

  // Addresses that never went through Save (set by an older version, or by hand): the turn ends with a line.
  const raw = ['127.0.0.1:18789', 'localhost:18789', 'mireo://localhost', 'javascript:alert(1)', 'ftp://x', 'http://a b', 5];
  for (const [i, value] of raw.entries()) {
    await page.evaluate((v) => { mireoPage.config.openclaw = v; mireoPage.sendMessage('hello'); }, value);
    const lines = await waitUntil(async () => { const l = await systemLines(page); return l.length === i + 1 && l; },
      { message: 'a line for ' + value });
    assert.match(lines[i], /^⚠ .*Fix the gateway address in Settings\.$/, String(value));
  }
  assert.equal(gw.chatRequests().length, 0, 'nothing reached the gateway either');
  assert.deepEqual(servers.pageServer.paths.slice(pathsBefore), [], 'no request reached the page\'s origin');
});

test('a 200 answer that is not a chat reply ends the turn with a line, directly and through the host', async (t) => {
  const cases = [
    { name: 'direct', options: {} },
    { name: 'through the host stream', options: { cors: false, host: { stream: true } } },
  ];
  for (const c of cases) {
    const { page, gw } = await openChat(t, c.options);
    gw.stream(webPage());
    await page.evaluate(() => mireoPage.sendMessage('hi'));
    const [line] = await waitUntil(() => systemLines(page).then((l) => l.length === 1 && l), { message: c.name });
    assert.equal(line, NOT_CHAT_HTML, c.name);
    assert.equal(gw.chatRequests().length, 1, c.name + ': not asked again without streaming');
    assert.equal((await bubbles(page)).filter((b) => b.type === 'agent').length, 0, c.name + ': no empty bubble');
    assert.deepEqual(await page.evaluate(() => mireoPage.conversationHistory.map((e) => e.role)), [],
      c.name + ': the question left without its answer is not sent again');

    // A gateway that answers a stream request with one whole JSON reply: shown and kept, asked once.
    gw.stream(completion('Whole answer. In two sentences.'));
    await page.evaluate(() => mireoPage.sendMessage('again'));
    await waitUntil(() => bubbles(page).then((b) => b.some((x) => x.type === 'agent')), { message: c.name + ' reply' });
    const agent = (await bubbles(page)).find((b) => b.type === 'agent');
    assert.equal(agent.text, 'Whole answer. In two sentences.', c.name);
    assert.equal(gw.chatRequests().length, 2, c.name);
  }
  // The fallback through http_post meets the same kind of answer: named by what it looks like.
  const { page, gw } = await openChat(t, { cors: false, host: { stream: false } });
  gw.plain(webPage('<html><body>portal</body></html>'));
  await page.evaluate(() => mireoPage.sendMessage('hi'));
  const [line] = await waitUntil(() => systemLines(page).then((l) => l.length === 1 && l));
  assert.equal(line, NOT_CHAT_HTML);
  // The host hands over the body only, so what it looks like names it.
  gw.plain(json('not json at all'));
  await page.evaluate(() => mireoPage.sendMessage('hi'));
  const lines = await waitUntil(() => systemLines(page).then((l) => l.length === 2 && l));
  assert.equal(lines[1], '⚠ The gateway answered with text/plain, not a chat reply. Is the address right?');
});

// What test_gateway_connection answers in the host, and the line each gives.
const HOST_ANSWERS = [
  { name: 'one agent and its aliases', answer: '["openclaw","openclaw/default","openclaw/main"]',
    line: 'Connected. Agent main answers.', ok: true },
  { name: 'two agents', answer: '["openclaw","openclaw/default","openclaw/main","openclaw/work"]',
    line: 'Connected. Agents: main, work.', ok: true },
  { name: 'aliases only', answer: '["openclaw","openclaw/default"]', line: 'Connected. The default agent answers.', ok: true },
  { name: 'another server\'s models', answer: '["llama3","qwen","llama3"]', line: 'Connected. Agents: llama3, qwen.', ok: true },
  { name: 'eight agents', answer: JSON.stringify(['openclaw', ...'abcdefgh'].map((n) => (n === 'openclaw' ? n : 'openclaw/' + n))),
    line: 'Connected. Agents: a, b, c, d, e, f and 2 more.', ok: true },
  { name: 'nothing listed', answer: '[]', line: 'Connected. The gateway lists no agents.', ok: true },
  { name: 'refused token', fail: 'HTTP 401: {"error":{"message":"Unauthorized","type":"unauthorized"}}',
    line: HINT_TOKEN_REFUSED + ' (HTTP 401: Unauthorized)' },
  { name: 'no endpoint', fail: 'HTTP 404: Not Found', line: HINT_NO_ENDPOINT + ' (HTTP 404: Not Found)' },
  { name: 'nothing listening', fail: 'Request failed: error sending request for url (http://127.0.0.1:9/v1/models)',
    line: HINT_NOT_LISTENING },
  { name: 'a web page', fail: 'The gateway answered with text/html, not a model list. Is the address right?',
    line: 'The gateway answered with text/html, not a model list. Is the address right?' },
];

test('Test connection in Settings and onboarding: the host\'s answer with the chat\'s hints, in place', async (t) => {
  let next = 0;
  const commands = {
    test_gateway_connection: async () => {
      const c = HOST_ANSWERS[next++ % HOST_ANSWERS.length];
      if (c.fail) throw c.fail;
      return c.answer;
    },
  };
  for (const where of ['cfg', 'ob']) {
    next = 0;
    const h = await suite.open(t, { host: { token: '', commands }, storage: where === 'cfg' ? ONBOARDED : {} });
    const { page } = h;
    if (where === 'cfg') await page.click('#settings-btn');
    else await page.click('#ob-next-0');
    await page.fill('#' + where + '-openclaw', '127.0.0.1:18789');
    await page.fill('#' + where + '-token', ' tok-1 ');
    for (const c of HOST_ANSWERS) {
      await page.click('#' + where + '-test-connection');
      const got = await waitUntil(async () => {
        const l = await resultLine(page, where);
        return l.text !== '' && l.text !== 'Asking the gateway…' && l;
      }, { message: where + ' ' + c.name });
      assert.deepEqual(got, { text: c.line, ok: !!c.ok, error: !c.ok }, where + ' ' + c.name);
      await page.evaluate((id) => { document.getElementById(id).textContent = ''; }, where + '-gateway-result');
    }
    // Settings tests with its CA file field as typed (empty here); the first-start steps have none.
    const asked = where === 'cfg' ? { openclawUrl: 'http://127.0.0.1:18789', token: 'tok-1', caFile: '' }
      : { openclawUrl: 'http://127.0.0.1:18789', token: 'tok-1' };
    assert.deepEqual(h.host.commands('test_gateway_connection').map((c) => c.args), HOST_ANSWERS.map(() => asked), where);

    // A refused address is answered in place, without asking anyone.
    await page.fill('#' + where + '-openclaw', 'ftp://x');
    await page.click('#' + where + '-test-connection');
    assert.match((await resultLine(page, where)).text, /not ftp:/);
    assert.equal(h.host.commands('test_gateway_connection').length, HOST_ANSWERS.length, where);
    assert.equal(await storedConfig(page), null, 'testing saves nothing');
  }
});

test('Test connection in a plain browser asks the gateway itself', async (t) => {
  const { page, gw } = await openChat(t, { token: 'right' });
  await page.click('#settings-btn');
  await page.fill('#cfg-openclaw', gw.url);
  for (const [token, want] of [['right', 'Connected. Agent main answers.'], ['wrong', HINT_TOKEN_REFUSED + ' (HTTP 401: Unauthorized)']]) {
    await page.fill('#cfg-token', token);
    await page.click('#cfg-test-connection');
    const got = await waitUntil(async () => {
      const l = await resultLine(page, 'cfg');
      return l.text !== 'Asking the gateway…' && l.text !== '' && l;
    });
    assert.equal(got.text, want, token);
    await page.evaluate(() => { document.getElementById('cfg-gateway-result').textContent = ''; });
  }
  assert.deepEqual(gw.requests.filter((r) => r.method === 'GET').map((r) => [r.path, r.headers.authorization]),
    [['/v1/models', 'Bearer right'], ['/v1/models', 'Bearer wrong']]);
  assert.equal(await page.isVisible('#cfg-use-local'), false, 'only the host can read a local file');
});

test('a result line that appears below the visible part of the dialog or the set-up step is scrolled into view', async (t) => {
  const commands = {
    test_gateway_connection: async () => '["openclaw","openclaw/default","openclaw/main"]',
    read_local_openclaw_config: async () => JSON.stringify({ openclawUrl: 'http://127.0.0.1:19001', token: 't' }),
  };
  // Inside the window and inside every scrolling box around it.
  const inView = (page, id) => page.evaluate((lineId) => {
    const line = document.getElementById(lineId).getBoundingClientRect();
    const boxes = [{ top: 0, bottom: innerHeight }];
    for (let el = document.getElementById(lineId).parentElement; el; el = el.parentElement) {
      if (/auto|scroll/.test(getComputedStyle(el).overflowY)) boxes.push(el.getBoundingClientRect());
    }
    return line.height > 0 && boxes.every((b) => line.top >= b.top - 0.5 && line.bottom <= b.bottom + 0.5);
  }, id);
  for (const where of ['cfg', 'ob']) {
    for (const button of ['test-connection', 'use-local']) {
      const h = await suite.open(t, { host: { token: '', commands }, storage: where === 'cfg' ? ONBOARDED : {},
        viewport: { width: 360, height: 420 } });
      const { page } = h;
      if (where === 'cfg') await page.click('#settings-btn');
      else await page.click('#ob-next-0');
      const id = where + '-gateway-result';
      // The button at the bottom edge of what shows, the line under it out of sight.
      await page.evaluate((b) => document.getElementById(b).scrollIntoView({ block: 'end' }), where + '-' + button);
      assert.equal(await inView(page, id), false, where + ' ' + button + ': the line starts out of sight');
      await page.evaluate((b) => document.getElementById(b).click(), where + '-' + button);
      await waitUntil(async () => (await resultLine(page, where)).ok, { message: where + ' ' + button + ' result' });
      assert.equal(await inView(page, id), true, where + ' ' + button + ': the line is in view');
    }
  }
});

test('Use this computer\'s OpenClaw fills both fields, saves only on Save, and the token never reaches web storage', async (t) => {
  const secret = 'local-secret-7f3a';
  let fail = null;
  const commands = {
    read_local_openclaw_config: async () => {
      if (fail) throw fail;
      return JSON.stringify({ openclawUrl: 'http://127.0.0.1:19001', token: secret });
    },
  };
  const h = await suite.open(t, { host: { token: '', commands }, storage: ONBOARDED });
  const { page } = h;
  const storageText = () => page.evaluate(() => JSON.stringify(Object.entries(localStorage)));

  await page.click('#settings-btn');
  await page.click('#cfg-use-local');
  await waitUntil(async () => (await resultLine(page, 'cfg')).ok);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('cfg-openclaw').value, document.getElementById('cfg-token').value]),
    ['http://127.0.0.1:19001', secret]);
  assert.equal((await resultLine(page, 'cfg')).text, "Filled in from this computer's OpenClaw. Save to keep it.");
  assert.equal(await storedConfig(page), null, 'nothing saved yet');
  assert.equal(h.host.commands('set_gateway_token').length, 0);

  await page.click('#settings-save');
  await waitUntil(async () => !(await dialogOpen(page)));
  assert.equal((await storedConfig(page)).openclaw, 'http://127.0.0.1:19001');
  assert.equal(h.host.token, secret, 'the token went to the credential store');
  assert.ok(!(await storageText()).includes(secret), 'the token is nowhere in web storage');

  fail = "Could not use OpenClaw's configuration: there is no file /home/u/.openclaw/openclaw.json (is OpenClaw set up on this computer?)";
  await page.click('#settings-btn');
  await page.click('#cfg-use-local');
  const line = await waitUntil(async () => { const l = await resultLine(page, 'cfg'); return l.error && l; });
  assert.equal(line.text, fail);
  assert.equal(await page.evaluate(() => document.getElementById('cfg-token').value), secret, 'the fields stay as they were');
  await h.reload();
  assert.ok(!(await storageText()).includes(secret), 'not after a restart either');
});

test('a token the keyring cannot keep: the line when saving, the session goes on, the next start asks for it', async (t) => {
  const reason = 'no keyring service (Secret Service) is running on this desktop';
  const h = await suite.open(t, { host: { token: '', failSetToken: reason }, storage: ONBOARDED });
  const { page } = h;
  await page.click('#settings-btn');
  await page.fill('#cfg-token', 'tok-session');
  await page.click('#settings-save');
  const line = await waitUntil(async () => { const l = await resultLine(page, 'cfg'); return l.error && l; });
  assert.equal(line.text, 'Your gateway token could not be saved in the keyring: ' + reason + '. It is kept for this session only.');
  assert.equal(await dialogOpen(page), true, 'the dialog stays open with the line');
  assert.equal(await page.evaluate(() => mireoPage.config.token), 'tok-session', 'kept for this session');
  await page.click('#settings-close');

  await h.reload();
  await waitUntil(() => dialogOpen(page), { message: 'Settings open at start' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cfg-token');
  assert.equal((await resultLine(page, 'cfg')).text, 'Your gateway token was not kept. Enter it again in Settings.');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#messages .msg.system')].map((e) => e.textContent)),
    ['⚠ Your gateway token was not kept. Enter it again in Settings.']);
  assert.equal(await page.evaluate(() => document.getElementById('onboarding-overlay').classList.contains('open')), false);
});

test('a keyring read that fails: a line in the chat, Settings at the token field, never onboarding', async (t) => {
  const reason = 'the keyring is locked and was not unlocked';
  for (const storage of [{}, ONBOARDED]) {
    const { page } = await suite.open(t, { host: { token: 'stored', failGetToken: reason }, storage });
    const want = '⚠ Your gateway token could not be read from the keyring: ' + reason + '. Enter it again in Settings.';
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#messages .msg.system')].map((e) => e.textContent)), [want]);
    assert.equal(await page.evaluate(() => document.getElementById('onboarding-overlay').classList.contains('open')), false);
    assert.equal(await dialogOpen(page), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cfg-token');
  }
  // A configured gateway that has never had a token (setup skipped) starts as before: nothing opens.
  const skipped = await suite.open(t, { host: { token: '' }, storage: { ...ONBOARDED, 'mireo-config': '{"openclaw":"http://127.0.0.1:1"}' } });
  assert.equal(await dialogOpen(skipped.page), false);
  assert.equal(await skipped.page.locator('#messages .msg.system').count(), 0);
});

test('web storage that refuses writes: one line says the settings will not be kept', async (t) => {
  const refuse = () => {
    const original = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key, value) {
      if (key === 'mireo-config' || key === 'mireo-onboarded') throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      return original.call(this, key, value);
    };
  };
  const { page } = await suite.open(t, { host: { token: '' }, storage: ONBOARDED, initScript: refuse });
  for (const name of ['Max', 'Moritz']) {
    await page.click('#settings-btn');
    await page.fill('#cfg-display-name', name);
    await page.click('#settings-save');
    await waitUntil(async () => !(await dialogOpen(page)));
  }
  const lines = await waitUntil(async () => {
    const l = await page.evaluate(() => [...document.querySelectorAll('#messages .msg.system')].map((e) => e.textContent));
    return l.length > 0 && l;
  });
  assert.deepEqual(lines, ['⚠ Your settings could not be stored on this computer, so they will not be kept after Mireo closes.']);
  assert.equal(await page.evaluate(() => mireoPage.config.displayName), 'Moritz', 'the session keeps them');
});
