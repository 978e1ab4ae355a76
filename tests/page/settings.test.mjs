// Settings record: loading, migrating, saving, and the gateway token kept in the credential store only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE_CONSTANTS, setSlider, storedConfig, usePageSuite, waitUntil } from './harness.mjs';

const suite = usePageSuite();
const ONBOARDED = { 'mireo-onboarded': '1' };
const DEFAULT_ID = PAGE_CONSTANTS.defaultAvatarId;

// Runs loadConfig() against a freshly written storage; returns the record and what storage holds afterwards.
async function loadWith(page, storage) {
  return page.evaluate((storage) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    const cfg = mireoPage.loadConfig();
    const after = {};
    for (let i = 0; i < localStorage.length; i++) after[localStorage.key(i)] = localStorage.getItem(localStorage.key(i));
    return { cfg, after };
  }, storage);
}

test('loading and migrating the stored record', async (t) => {
  const { page } = await suite.open(t, { storage: ONBOARDED, widget: false });
  const defaults = {
    avatar: DEFAULT_ID, openclaw: 'http://localhost:18789', token: '', displayName: '', alwaysOnTop: true,
    conversationMemory: 'gateway', readElsewhere: true, notifyElsewhere: true, firstPause: true, systemVoice: true, caFile: '', ttsSpeed: 1,
  };
  const full = (id) => 'https://widget.example/a/' + id + '/voice?t=1712345678901';
  const cases = [
    { name: 'no record', storage: {}, want: defaults },
    { name: 'empty record text', storage: { 'mireo-config': '' }, want: defaults },
    { name: 'text that is not JSON', storage: { 'mireo-config': '{oops' }, want: defaults, keeps: { 'mireo-config': '{oops' } },
    { name: 'JSON that is not a record', storage: { 'mireo-config': '[1,2]' }, want: defaults },
    { name: 'avatar of the wrong kind: only the avatar falls back', storage: { 'mireo-config': '{"avatar":42,"displayName":"X"}' }, want: { ...defaults, displayName: 'X' } },
    {
      name: 'stored values win, unknown fields stay, volume 0 and alwaysOnTop false kept',
      storage: { 'mireo-config': JSON.stringify({ displayName: 'Max', alwaysOnTop: false, volume: 0, ttsSpeed: 1.25, extra: { a: 1 } }) },
      want: { ...defaults, displayName: 'Max', alwaysOnTop: false, volume: 0, ttsSpeed: 1.25, extra: { a: 1 } },
    },
    { name: 'full widget address', storage: { 'mireo-config': JSON.stringify({ avatar: full('abc') }) }, want: { ...defaults, avatar: 'abc' } },
    { name: 'plain short ID', storage: { 'mireo-config': JSON.stringify({ avatar: 'abc' }) }, want: { ...defaults, avatar: 'abc' } },
    { name: 'address ending in /a/', storage: { 'mireo-config': JSON.stringify({ avatar: 'https://w.example/a/' }) }, want: { ...defaults, avatar: 'https://w.example/a/' } },
    { name: 'first /a/ followed by an ID wins', storage: { 'mireo-config': JSON.stringify({ avatar: 'x/a//a/id2/a/id3' }) }, want: { ...defaults, avatar: 'id2' } },
    {
      name: 'legacy record replaces the current one and moves away',
      storage: {
        'pelta-config': JSON.stringify({ avatar: full('old11charID'), openclaw: 'http://10.1.1.1:1', token: 'legacy-tok' }),
        'mireo-config': JSON.stringify({ avatar: 'newer', displayName: 'Gone' }),
      },
      want: { ...defaults, avatar: 'old11charID', openclaw: 'http://10.1.1.1:1', token: 'legacy-tok' },
      gone: ['pelta-config'],
    },
    { name: 'stored empty token is dropped', storage: { 'mireo-config': '{"token":""}' }, want: defaults },
    // Records from before the memory setting, or with a value it does not know, load as the gateway keeping it.
    { name: 'Mireo keeps the conversation', storage: { 'mireo-config': '{"conversationMemory":"mireo"}' },
      want: { ...defaults, conversationMemory: 'mireo' } },
    { name: 'an unknown memory value', storage: { 'mireo-config': '{"conversationMemory":"client"}' }, want: defaults },
    { name: 'memory of the wrong kind', storage: { 'mireo-config': '{"conversationMemory":1}' }, want: defaults },
  ];
  for (const c of cases) {
    const { cfg, after } = await loadWith(page, c.storage);
    assert.deepEqual(cfg, c.want, c.name);
    assert.ok(!('volume' in cfg) || 'volume' in c.want, c.name + ': volume stays absent');
    for (const [k, v] of Object.entries(c.keeps || {})) assert.equal(after[k], v, c.name + ': storage keeps ' + k);
    for (const k of c.gone || []) assert.equal(after[k], undefined, c.name + ': ' + k + ' removed');
  }
});

test('an Android user agent zooms the page and uses the emulator gateway address', async (t) => {
  const { page } = await suite.open(t, {
    storage: ONBOARDED,
    widget: false,
    userAgent: 'Mozilla/5.0 (Linux; android 14; sdk_gphone64) AppleWebKit/537.36 Chrome/120 Mobile Safari/537.36',
  });
  const got = await page.evaluate(() => ({ zoom: document.body.style.zoom, openclaw: mireoPage.config.openclaw, def: mireoPage.DEFAULTS.openclaw }));
  assert.deepEqual(got, { zoom: '1.15', openclaw: 'http://10.0.2.2:18789', def: 'http://10.0.2.2:18789' });

  const desktop = await suite.open(t, { storage: ONBOARDED, widget: false });
  assert.deepEqual(await desktop.page.evaluate(() => [document.body.style.zoom, mireoPage.config.openclaw]), ['', 'http://localhost:18789']);
});

test('a legacy record with a token: the token moves to the credential store, never into the saved record', async (t) => {
  const legacy = { avatar: 'https://w.example/a/abc/voice?t=5', openclaw: 'http://127.0.0.1:9', token: 'sekrit-1' };
  const h = await suite.open(t, { host: { token: '' }, storage: { 'pelta-config': JSON.stringify(legacy) } });
  assert.deepEqual(h.host.commands('set_gateway_token').map((c) => c.args), [{ token: 'sekrit-1' }]);
  assert.equal(h.host.commands('get_gateway_token').length, 0, 'a token from the record is not read back');
  assert.equal(h.host.token, 'sekrit-1');
  const saved = await storedConfig(h.page);
  assert.deepEqual(saved, { avatar: 'abc', openclaw: 'http://127.0.0.1:9', displayName: '', alwaysOnTop: true,
    conversationMemory: 'gateway', readElsewhere: true, notifyElsewhere: true, firstPause: true, systemVoice: true, caFile: '', ttsSpeed: 1, gatewayTokenSet: true });
  assert.equal(await h.page.evaluate(() => localStorage.getItem('pelta-config')), null);
  // The stored token counts as set up: no onboarding, the migrated avatar loads.
  assert.equal(await h.page.evaluate(() => document.getElementById('onboarding-overlay').classList.contains('open')), false);
  await waitUntil(() => h.widget.loads.length === 1, { message: 'widget load' });
  assert.match(h.widget.loads[0], /\/a\/abc\/voice\?t=\d+$/);
});

test('without the bridge a stored token stays in memory only', async (t) => {
  const { page } = await suite.open(t, { storage: { ...ONBOARDED, 'mireo-config': JSON.stringify({ token: 'mem-only' }) } });
  assert.equal(await page.evaluate(() => mireoPage.config.token), 'mem-only');
  const all = await page.evaluate(() => Object.values({ ...localStorage }).join('\n'));
  assert.ok(!all.includes('mem-only'), 'token found in localStorage: ' + all);
});

test('the token is read from the credential store at start and handed back only when it changes', async (t) => {
  const h = await suite.open(t, { host: { token: 'stored-tok' }, storage: ONBOARDED });
  const { page, host } = h;
  assert.equal(await page.evaluate(() => mireoPage.config.token), 'stored-tok');
  // The commands of the start (the link and the conversation file have their own calls).
  assert.deepEqual(host.calls.map((c) => c.cmd).filter((cmd) => !/^(link|transcript)\./.test(cmd)).sort(),
    ['check_data_folder', 'get_gateway_token']);

  for (const v of [40, 55, 0, 100, 35]) await setSlider(page, 'volume-slider', v);
  await setSlider(page, 'speed-slider', 1.2);
  assert.equal((await storedConfig(page)).volume, 35);
  await h.flushHost();
  assert.equal(host.commands('set_gateway_token').length, 0, 'slider moves handed the token over');

  await page.click('#settings-btn');
  await page.fill('#cfg-token', '  new-tok  ');
  await page.click('#settings-save');
  await waitUntil(() => host.token === 'new-tok', { message: 'token handed over' });
  await setSlider(page, 'volume-slider', 20);
  await page.click('#settings-btn');
  await page.click('#settings-save');
  await h.flushHost();
  assert.deepEqual(host.commands('set_gateway_token').map((c) => c.args), [{ token: 'new-tok' }]);

  // Clearing the token clears the stored one.
  await page.click('#settings-btn');
  await page.fill('#cfg-token', '');
  await page.click('#settings-save');
  await waitUntil(() => host.commands('set_gateway_token').length === 2, { message: 'empty token handed over' });
  assert.equal(host.token, '');

  const all = await page.evaluate(() => Object.values({ ...localStorage }).join('\n'));
  assert.ok(!all.includes('tok'), 'a token reached localStorage: ' + all);
});

test('credential store failures leave the token in memory, are logged, and a failed read never clears the store', async (t) => {
  const readFails = await suite.open(t, { host: { token: 'x', failGetToken: 'Keychain error -25308' }, storage: ONBOARDED });
  assert.equal(await readFails.page.evaluate(() => mireoPage.config.token), '');
  await setSlider(readFails.page, 'volume-slider', 50);
  await readFails.flushHost();
  assert.equal(readFails.host.commands('set_gateway_token').length, 0, 'an unreadable store must not be cleared');
  assert.ok(readFails.consoleLines.some((l) => l.includes('Keychain error -25308')));

  const writeFails = await suite.open(t, { host: { failSetToken: 'Keychain error -61' }, storage: ONBOARDED });
  await writeFails.page.click('#settings-btn');
  await writeFails.page.fill('#cfg-token', 'kept');
  await writeFails.page.click('#settings-save');
  await waitUntil(() => writeFails.consoleLines.some((l) => l.startsWith('error:') && l.includes('Keychain error -61')),
    { message: 'logged store failure' });
  assert.equal(await writeFails.page.evaluate(() => mireoPage.config.token), 'kept');
  assert.equal(await writeFails.page.evaluate(() => document.querySelectorAll('#messages .msg').length), 0);
  assert.deepEqual(writeFails.pageErrors, []);
});

test('settings records as a table: each field broken on its own falls back, the others stay, the mended record is stored', async (t) => {
  const { page } = await suite.open(t, { storage: ONBOARDED, widget: false });
  const good = {
    avatar: 'abcdefghijk', openclaw: 'http://gw.local:18789', displayName: 'Max', alwaysOnTop: false, ttsSpeed: 1.25,
    volume: 40, conversationMemory: 'gateway', readElsewhere: false, notifyElsewhere: false, firstPause: false,
    systemVoice: false, caFile: '/etc/home-ca.pem', extra: { kept: true },
  };
  const cases = [
    ['avatar', 5, DEFAULT_ID],
    ['avatar', '', DEFAULT_ID],
    ['avatar', { id: 'x' }, DEFAULT_ID],
    ['openclaw', 5, 'http://localhost:18789'],
    ['openclaw', 'mireo://localhost', 'http://localhost:18789'],
    ['openclaw', 'javascript:alert(1)', 'http://localhost:18789'],
    ['openclaw', '127.0.0.1:9', 'http://127.0.0.1:9'],
    ['openclaw', 'http://gw.local:18789/', 'http://gw.local:18789'],
    ['displayName', { name: 'x' }, ''],
    ['displayName', 7, ''],
    ['alwaysOnTop', 'yes', true],
    ['readElsewhere', 'no', true],
    ['notifyElsewhere', 0, true],
    ['firstPause', 1, true],
    ['systemVoice', 'off', true],
    ['caFile', 5, ''],
    ['caFile', ' /home/me/ca.pem ', '/home/me/ca.pem'],
    ['ttsSpeed', 'fast', 1],
    ['ttsSpeed', 9, 1.5],
    ['ttsSpeed', 0.1, 0.5],
    ['ttsSpeed', null, 1],
    ['volume', -50, 0],
    ['volume', 150, 100],
    ['volume', 33.6, 34],
    ['volume', 'NaN', undefined],
    ['volume', null, undefined],
  ];
  for (const [field, bad, fixed] of cases) {
    const name = field + ' = ' + JSON.stringify(bad);
    const { cfg, after } = await loadWith(page, { 'mireo-config': JSON.stringify({ ...good, [field]: bad }) });
    const want = { ...good, token: '', [field]: fixed };
    if (fixed === undefined) delete want[field];
    assert.deepEqual(cfg, want, name);
    const { token, ...stored } = want;
    assert.deepEqual(JSON.parse(after['mireo-config']), stored, name + ': the mended record is written back');
  }
  // A good record is left as it is, byte for byte.
  const text = JSON.stringify(good);
  const { after } = await loadWith(page, { 'mireo-config': text });
  assert.equal(after['mireo-config'], text);

  // What the user sees of a mended record: the volume label and the message box name nothing odd.
  const shown = await suite.open(t, {
    storage: { ...ONBOARDED, 'mireo-config': JSON.stringify({ volume: -50, displayName: { a: 1 } }) }, widget: false,
  });
  assert.equal(await shown.page.evaluate(() => document.getElementById('msg-input').placeholder.includes('[object')), false);
  assert.equal(await shown.page.evaluate(() => mireoPage.config.volume), 0);
});
