// Settings dialog, first-run onboarding and the end of start-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE_CONSTANTS, storedConfig, usePageSuite, waitUntil } from './harness.mjs';

const suite = usePageSuite();
const ONBOARDED = { 'mireo-onboarded': '1' };
const DEFAULT_ID = PAGE_CONSTANTS.defaultAvatarId;

const onboarding = (page) => page.evaluate(() => {
  const ov = document.getElementById('onboarding-overlay');
  const active = (sel) => [...ov.querySelectorAll(sel)].map((el) => (el.classList.contains('active') ? 1 : 0)).join('');
  return {
    open: ov.classList.contains('open'),
    steps: active('.onboarding-step'),
    dots: active('.dot'),
    frame: document.getElementById('avatar-frame').getAttribute('src'),
    flag: localStorage.getItem('mireo-onboarded'),
  };
});

const field = (page, id) => page.inputValue('#' + id);
const loadedId = (url) => new URL(url).pathname.split('/')[2];

test('first start without a token: onboarding, and "Skip setup" on step 0 saves the defaults', async (t) => {
  const h = await suite.open(t, { host: true, storage: {} });
  const { page } = h;
  let o = await onboarding(page);
  assert.deepEqual(o, { open: true, steps: '100', dots: '100', frame: '', flag: null });
  assert.ok(await page.isVisible('#onboarding-overlay'));
  assert.deepEqual([await field(page, 'ob-avatar'), await field(page, 'ob-openclaw'), await field(page, 'ob-token')],
    [DEFAULT_ID, 'http://localhost:18789', '']);
  assert.equal(h.widget.loads.length, 0, 'the widget loads while onboarding shows');

  await page.fill('#ob-avatar', 'typedButNotConfirmed');
  await page.click('#ob-skip');
  o = await onboarding(page);
  assert.deepEqual([o.open, o.flag], [false, '1']);
  assert.deepEqual(await storedConfig(page),
    { avatar: DEFAULT_ID, openclaw: 'http://localhost:18789', displayName: '', alwaysOnTop: true, conversationMemory: 'gateway', readElsewhere: true, notifyElsewhere: true, firstPause: true, systemVoice: true, caFile: '',
      ttsSpeed: 1 });
  await waitUntil(() => h.widget.loads.length === 1, { message: 'default avatar loads' });
  assert.equal(loadedId(h.widget.loads[0]), DEFAULT_ID);
  await h.flushHost();
  assert.equal(h.host.commands('set_gateway_token').length, 0);

  // The next start goes straight to the avatar although the token is still empty.
  await h.reload();
  o = await onboarding(page);
  assert.equal(o.open, false);
  await waitUntil(() => h.widget.loads.length === 2, { message: 'avatar loads on the next start' });
});

test('steps, dots, Back keeping the typed fields, and Let\'s Go', async (t) => {
  const h = await suite.open(t, { host: true, storage: {} });
  const { page } = h;
  await page.fill('#ob-avatar', '  abcdefghijk ');
  await page.click('#ob-next-0');
  let o = await onboarding(page);
  assert.deepEqual([o.steps, o.dots], ['010', '110']);
  assert.equal(await page.evaluate(() => mireoPage.config.avatar), 'abcdefghijk');
  assert.equal(await storedConfig(page), null, 'step 0 saves nothing');

  await page.fill('#ob-openclaw', 'http://box:1');
  await page.fill('#ob-token', 'tok-typed');
  await page.click('#ob-back-1');
  o = await onboarding(page);
  assert.deepEqual([o.steps, o.dots], ['100', '100']);
  assert.equal(await field(page, 'ob-avatar'), '  abcdefghijk ');
  await page.click('#ob-next-0');
  assert.deepEqual([await field(page, 'ob-openclaw'), await field(page, 'ob-token')], ['http://box:1', 'tok-typed']);

  await page.fill('#ob-openclaw', ' http://gw.local:18789 ');
  await page.fill('#ob-token', ' tok-1 ');
  await page.click('#ob-next-1');
  // Next goes on once the credential store has answered.
  o = await waitUntil(async () => { const now = await onboarding(page); return now.steps === '001' && now; });
  assert.deepEqual([o.steps, o.dots, o.open, o.flag], ['001', '111', true, null]);
  assert.deepEqual(await storedConfig(page), {
    avatar: 'abcdefghijk', openclaw: 'http://gw.local:18789', displayName: '', alwaysOnTop: true,
    conversationMemory: 'gateway', readElsewhere: true, notifyElsewhere: true, firstPause: true, systemVoice: true, caFile: '', ttsSpeed: 1, gatewayTokenSet: true,
  });
  await waitUntil(() => h.host.token === 'tok-1', { message: 'token handed to the store' });
  assert.ok(await page.isVisible('text=You\'re all set!'));

  await page.click('#ob-finish');
  o = await onboarding(page);
  assert.deepEqual([o.open, o.flag], [false, '1']);
  await waitUntil(() => h.widget.loads.length === 1, { message: 'avatar loads' });
  assert.equal(loadedId(h.widget.loads[0]), 'abcdefghijk');
  await h.flushHost();
  assert.deepEqual(h.host.commands('set_gateway_token').map((c) => c.args), [{ token: 'tok-1' }]);
});

test('Next on step 0 then Skip keeps the avatar but not the gateway fields; empty fields fall back', async (t) => {
  const h = await suite.open(t, { host: true, storage: {} });
  const { page } = h;
  await page.fill('#ob-avatar', 'keptAvatar1');
  await page.click('#ob-next-0');
  await page.fill('#ob-openclaw', 'http://dropped:1');
  await page.fill('#ob-token', 'dropped-token');
  await page.click('#ob-skip');
  const saved = await storedConfig(page);
  assert.deepEqual([saved.avatar, saved.openclaw], ['keptAvatar1', 'http://localhost:18789']);
  assert.equal(await page.evaluate(() => mireoPage.config.token), '');
  await h.flushHost();
  assert.equal(h.host.commands('set_gateway_token').length, 0);

  const empty = await suite.open(t, { storage: {} });
  await empty.page.fill('#ob-avatar', '   ');
  await empty.page.click('#ob-next-0');
  await empty.page.fill('#ob-openclaw', '');
  await empty.page.click('#ob-next-1');
  const cfg = await storedConfig(empty.page);
  assert.deepEqual([cfg.avatar, cfg.openclaw], [DEFAULT_ID, 'http://localhost:18789']);
});

test('who sees onboarding at start', async (t) => {
  const cases = [
    { name: 'stored token, no flag (an earlier user)', host: { token: 't' }, storage: {}, shows: false },
    { name: 'flag set, no token', host: true, storage: ONBOARDED, shows: false },
    { name: 'no flag, no token, bridge', host: true, storage: {}, shows: true },
    { name: 'token in the stored record, no bridge', host: false, storage: { 'mireo-config': '{"token":"x"}' }, shows: false },
    // A keyring that could not be read (its unlock cancelled, say) may hold a token: no onboarding then.
    { name: 'token store unreadable', host: { failGetToken: 'locked' }, storage: {}, shows: false },
  ];
  for (const c of cases) {
    const h = await suite.open(t, { host: c.host, storage: c.storage });
    const o = await onboarding(h.page);
    assert.equal(o.open, c.shows, c.name);
    if (!c.shows) await waitUntil(() => h.widget.loads.length === 1, { message: c.name + ': avatar loads' });
  }
});

test('always on top at start: one "false" through the bridge, nothing for true, failures ignored', async (t) => {
  const cases = [
    { name: 'false', config: { alwaysOnTop: false }, want: [{ flag: false }] },
    { name: 'true', config: { alwaysOnTop: true }, want: [] },
    { name: 'absent', config: {}, want: [] },
    { name: 'false, refused', config: { alwaysOnTop: false }, fail: 'not allowed', want: [{ flag: false }] },
  ];
  for (const c of cases) {
    const h = await suite.open(t, {
      host: { failAlwaysOnTop: c.fail },
      storage: { ...ONBOARDED, 'mireo-config': JSON.stringify(c.config) },
    });
    await waitUntil(() => h.widget.loads.length === 1, { message: c.name + ': start-up done' });
    await h.flushHost();
    assert.deepEqual(h.host.commands('window.setAlwaysOnTop').map((x) => x.args), c.want, c.name);
    assert.deepEqual(h.pageErrors, [], c.name);
  }
  // Without the bridge nothing is attempted and nothing breaks.
  const plain = await suite.open(t, { storage: { ...ONBOARDED, 'mireo-config': '{"alwaysOnTop":false}' } });
  assert.deepEqual(plain.pageErrors, []);
});

test('a display name names the title, the document and the message box at start, before "ready"', async (t) => {
  const h = await suite.open(t, {
    storage: { ...ONBOARDED, 'mireo-config': JSON.stringify({ displayName: 'Max' }) },
    widget: { autoReady: false },
  });
  assert.deepEqual(await h.page.evaluate(() => [document.getElementById('msg-input').placeholder,
    document.getElementById('avatar-title').textContent, document.title]), ['Talk to Max...', 'Max', 'Max']);
});

const dialogFields = (page) => page.evaluate(() => ({
  name: document.getElementById('cfg-display-name').value,
  avatar: document.getElementById('cfg-avatar').value,
  openclaw: document.getElementById('cfg-openclaw').value,
  token: document.getElementById('cfg-token').value,
  top: document.getElementById('cfg-always-on-top').checked,
  memory: document.getElementById('cfg-memory').value,
}));
const dialogOpen = (page) => page.evaluate(() => document.getElementById('settings-overlay').classList.contains('open'));

test('the dialog opens from the gear and the title, fills from the settings, and closing drops edits', async (t) => {
  const stored = { avatar: 'abc', openclaw: '', displayName: 'Max', alwaysOnTop: false, conversationMemory: 'mireo' };
  const h = await suite.open(t, { host: { token: 'tk' }, storage: { ...ONBOARDED, 'mireo-config': JSON.stringify(stored) } });
  const { page } = h;
  await page.click('#settings-btn');
  assert.equal(await dialogOpen(page), true);
  assert.deepEqual(await dialogFields(page), { name: 'Max', avatar: 'abc', openclaw: 'http://localhost:18789', token: 'tk', top: false, memory: 'mireo' });

  await page.fill('#cfg-display-name', 'Edited');
  await page.fill('#cfg-avatar', 'other');
  await page.selectOption('#cfg-memory', 'gateway');
  await page.click('#settings-close');
  assert.equal(await dialogOpen(page), false);
  assert.equal(await page.evaluate(() => mireoPage.config.displayName), 'Max');

  await page.click('#avatar-title');
  assert.equal(await dialogOpen(page), true);
  assert.deepEqual((await dialogFields(page)).name, 'Max');
  // A click inside the panel keeps the dialog; one on the dimmed area closes it.
  await page.click('.settings-header h2');
  assert.equal(await dialogOpen(page), true);
  await page.fill('#cfg-display-name', 'Edited again');
  await page.mouse.click(5, 5);
  assert.equal(await dialogOpen(page), false);
  await page.click('#settings-btn');
  assert.deepEqual(await dialogFields(page), { name: 'Max', avatar: 'abc', openclaw: 'http://localhost:18789', token: 'tk', top: false, memory: 'mireo' });
  assert.equal(await page.evaluate(() => mireoPage.config.conversationMemory), 'mireo');

  // Left scrolled down, it opens again at its top, its first field whole in view with the label above it.
  await page.evaluate(() => { const body = document.querySelector('.settings-body'); body.scrollTop = body.scrollHeight; });
  await page.keyboard.press('Escape');
  await page.click('#settings-btn');
  assert.equal(await dialogOpen(page), true);
  assert.deepEqual(await page.evaluate(() => {
    const body = document.querySelector('.settings-body').getBoundingClientRect();
    const label = document.querySelector('label[for="cfg-display-name"]').getBoundingClientRect();
    return { scrollTop: document.querySelector('.settings-body').scrollTop, labelInView: label.top >= body.top };
  }), { scrollTop: 0, labelInView: true });
});

test('saving: trimming, fall-backs, title, widget reload only on a new avatar, always on top', async (t) => {
  const h = await suite.open(t, { host: true, storage: { ...ONBOARDED, 'mireo-config': JSON.stringify({ avatar: 'abc' }) } });
  const { page, widget, host } = h;
  await waitUntil(() => page.evaluate(() => mireoPage.avatarReady), { message: 'ready' });
  const save = async (fields) => {
    await page.click('#settings-btn');
    for (const [id, v] of Object.entries(fields)) {
      if (typeof v === 'boolean') await page.setChecked('#' + id, v);
      else if (id === 'cfg-memory') await page.selectOption('#' + id, v);
      else await page.fill('#' + id, v);
    }
    await page.click('#settings-save');
    // The dialog closes once the credential store has answered.
    await waitUntil(async () => !(await dialogOpen(page)), { message: 'dialog closed after Save' });
  };
  const title = () => page.evaluate(() => [document.getElementById('avatar-title').textContent, document.title,
    document.getElementById('msg-input').placeholder]);

  await save({ 'cfg-avatar': '  abc  ', 'cfg-display-name': ' Max ', 'cfg-openclaw': '', 'cfg-token': ' t1 ' });
  assert.deepEqual(await storedConfig(page),
    { avatar: 'abc', openclaw: 'http://localhost:18789', displayName: 'Max', alwaysOnTop: true,
      conversationMemory: 'gateway', readElsewhere: true, notifyElsewhere: true, firstPause: true, systemVoice: true, caFile: '', ttsSpeed: 1, gatewayTokenSet: true });
  assert.equal(widget.loads.length, 1, 'same avatar with spaces: no reload');
  assert.deepEqual(await title(), ['Max', 'Max', 'Talk to Max...']);
  await h.flushHost();
  assert.deepEqual(host.commands('window.setAlwaysOnTop').map((c) => c.args), [{ flag: true }]);
  await waitUntil(() => host.token === 't1');

  await save({ 'cfg-display-name': '', 'cfg-always-on-top': false });
  assert.deepEqual(await title(), ['Ava', 'Ava', 'Talk to Ava...'], 'an empty display name gives the widget\'s name back');
  await h.flushHost();
  assert.deepEqual(host.commands('window.setAlwaysOnTop').map((c) => c.args), [{ flag: true }, { flag: false }]);
  assert.equal((await storedConfig(page)).alwaysOnTop, false);

  // Who keeps the conversation is saved with the rest, and the next turn follows it.
  await save({ 'cfg-memory': 'mireo' });
  assert.equal((await storedConfig(page)).conversationMemory, 'mireo');
  assert.equal(await page.evaluate(() => mireoPage.config.conversationMemory), 'mireo');
  await save({ 'cfg-memory': 'gateway' });
  assert.equal((await storedConfig(page)).conversationMemory, 'gateway');

  // The label toggles the check box too.
  await page.click('#settings-btn');
  await page.click('label[for="cfg-always-on-top"]');
  assert.equal((await dialogFields(page)).top, true);
  await page.click('#settings-close');

  // The new widget stays silent, so the dot shows what the reload itself did.
  await widget.set({ autoReady: false });
  await save({ 'cfg-avatar': '' });
  assert.equal((await storedConfig(page)).avatar, DEFAULT_ID);
  await waitUntil(() => widget.loads.length === 2, { message: 'reload for the new avatar' });
  assert.equal(loadedId(widget.loads[1]), DEFAULT_ID);
  assert.equal(await page.evaluate(() => document.getElementById('status-dot').className), '');
  await save({ 'cfg-avatar': DEFAULT_ID });
  await widget.flush(page);
  assert.equal(widget.loads.length, 2, 'the same default again: no reload');
});

test('saving under Android falls back to the emulator gateway; a refused always-on-top is logged', async (t) => {
  const h = await suite.open(t, {
    host: { failAlwaysOnTop: 'window.set_always_on_top not allowed' },
    storage: ONBOARDED,
    userAgent: 'Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/120 Mobile Safari/537.36',
  });
  const { page } = h;
  await page.click('#settings-btn');
  await page.fill('#cfg-openclaw', '');
  await page.click('#settings-save');
  assert.equal((await storedConfig(page)).openclaw, 'http://10.0.2.2:18789');
  await waitUntil(() => h.consoleLines.includes('error: [Mireo] setAlwaysOnTop error: window.set_always_on_top not allowed'),
    { message: 'logged refusal' });
  assert.equal((await storedConfig(page)).alwaysOnTop, true);
});

test('texts and links of both overlays', async (t) => {
  const h = await suite.open(t, { storage: {} });
  const { page } = h;
  const links = await page.evaluate(() => [...document.querySelectorAll('#onboarding-overlay a, #settings-overlay a')]
    .map((a) => ({ href: a.href, target: a.getAttribute('target'), text: a.textContent })));
  const dashHost = new URL(PAGE_CONSTANTS.dashboardUrl).host;
  assert.deepEqual(links, [
    { href: PAGE_CONSTANTS.dashboardUrl, target: '_blank', text: dashHost },
    { href: PAGE_CONSTANTS.gatewayDocsUrl, target: '_blank', text: 'OpenClaw config' },
    { href: PAGE_CONSTANTS.dashboardUrl, target: '_blank', text: 'Semblanco dashboard' },
  ]);
  for (const l of links) assert.match(l.href, /^https:\/\/\w/);
  assert.equal(DEFAULT_ID.length, 11);
  const texts = await page.evaluate(() => ({
    obAvatar: document.getElementById('ob-avatar').placeholder,
    cfgAvatar: document.getElementById('cfg-avatar').placeholder,
    hint: document.querySelector('#cfg-avatar + .hint').textContent,
  }));
  assert.deepEqual(texts, {
    obAvatar: 'e.g. ' + DEFAULT_ID,
    cfgAvatar: DEFAULT_ID,
    hint: 'Find this in your Semblanco dashboard (e.g. ' + DEFAULT_ID + ')',
  });
});

test('the dialog closes only when both press and release are on the dimmed area', async (t) => {
  const h = await suite.open(t, { storage: { ...ONBOARDED, 'mireo-config': JSON.stringify({ displayName: 'Max' }) } });
  const { page } = h;
  const centre = async (selector) => {
    const b = await page.locator(selector).boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  const dimmed = { x: 4, y: 320 };
  const cases = [
    { name: 'press in a field, release on the dimmed area (selecting text)', from: '#cfg-token', to: dimmed, closes: false },
    { name: 'press on the dimmed area, release in the panel', from: dimmed, to: '#cfg-display-name', closes: false },
    { name: 'press in the panel\'s header, release on the dimmed area', from: '#settings-title', to: dimmed, closes: false },
    { name: 'press and release on the dimmed area', from: dimmed, to: { x: 6, y: 330 }, closes: true },
  ];
  for (const c of cases) {
    await page.click('#settings-btn');
    await page.fill('#cfg-token', 'pasted-token-1234');
    const from = typeof c.from === 'string' ? await centre(c.from) : c.from;
    const to = typeof c.to === 'string' ? await centre(c.to) : c.to;
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 5 });
    await page.mouse.up();
    assert.equal(await dialogOpen(page), !c.closes, c.name);
    if (!c.closes) {
      assert.equal(await page.inputValue('#cfg-token'), 'pasted-token-1234', c.name + ': what was typed is kept');
      await page.click('#settings-close');
    }
  }
  assert.equal(await page.evaluate(() => mireoPage.config.token), '', 'nothing was saved on the way');
});
