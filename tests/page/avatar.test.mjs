// Avatar widget: the origin rule, "ready" and its timers, voice mode, stop and interrupt, provider reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE_CONSTANTS, usePageSuite, waitUntil } from './harness.mjs';
import { startFakeWidgetServer } from './fake-widget.mjs';

const suite = usePageSuite();
const ONBOARDED = { 'mireo-onboarded': '1' };

const state = (page) => page.evaluate(() => ({
  ready: mireoPage.avatarReady,
  dot: document.getElementById('status-dot').className,
  voice: mireoPage.widgetVoiceActive,
  mic: document.getElementById('mic-btn').className,
  stopShown: document.getElementById('stop-btn').classList.contains('visible'),
  stopTitle: document.getElementById('stop-btn').title,
  title: document.getElementById('avatar-title').textContent,
  docTitle: document.title,
  placeholder: document.getElementById('msg-input').placeholder,
}));

// Whether the element shows the page's named icon (compared as the browser serialises both).
const showsIcon = (page, id, name) => page.evaluate(([id, name]) => {
  const probe = document.createElement('div');
  probe.innerHTML = mireoPage.icon(name);
  return document.getElementById(id).innerHTML === probe.innerHTML;
}, [id, name]);

async function openReady(t, options = {}) {
  const h = await suite.open(t, { storage: ONBOARDED, ...options });
  await waitUntil(() => h.page.evaluate(() => mireoPage.avatarReady), { message: 'widget ready' });
  // The pair sent 500 ms after "ready" must not land among what a test looks at.
  await h.widget.waitFor((d) => d.type === 'resumeAudio');
  return h;
}

test('the widget loads at its address for the configured avatar', async (t) => {
  const h = await openReady(t, { storage: { ...ONBOARDED, 'mireo-config': JSON.stringify({ avatar: 'abcDEF12345' }) } });
  assert.equal(h.widget.loads.length, 1);
  assert.match(h.widget.loads[0], new RegExp('^' + PAGE_CONSTANTS.widgetBase + '/a/abcDEF12345/voice\\?t=\\d+$'));
  assert.deepEqual(h.widget.settingsRequests, [PAGE_CONSTANTS.apiBase + '/v1/consumer/avatars/abcDEF12345/public']);
  assert.equal(await h.page.evaluate(() => document.getElementById('avatar-frame').getAttribute('allow')),
    'autoplay; microphone; camera; web-share');
  // An ID typed with path characters stays one path segment.
  const url = await h.page.evaluate(() => mireoPage.getAvatarUrl('x/../y?z'));
  assert.match(url, new RegExp('^' + PAGE_CONSTANTS.widgetBase + '/a/x%2F..%2Fy%3Fz/voice\\?t=\\d+$'));
});

test('messages from another window, another origin or with another tag are ignored', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: { autoReady: false } });
  const { page } = h;
  await h.widget.frame();
  await h.context.route('https://other.example/**', (r) => r.fulfill({
    contentType: 'text/html',
    body: "<script>parent.postMessage({ source: 'semblanco-voice', event: 'ready', avatar: 'Evil' }, '*');</script>",
  }));
  // Sees every message after the page's own handler did.
  await page.evaluate(() => {
    window.__seen = [];
    window.addEventListener('message', (e) => window.__seen.push(e.origin + ' ' + (e.data && e.data.avatar)));
  });
  const seen = (entry) => waitUntil(() => page.evaluate((x) => window.__seen.includes(x), entry), { message: entry });

  await page.evaluate(() => window.postMessage({ source: 'semblanco-voice', event: 'ready', avatar: 'Self' }, '*'));
  await seen(new URL(page.url()).origin + ' Self');
  await page.evaluate(() => {
    const f = document.createElement('iframe');
    f.src = 'https://other.example/a/x/voice';
    document.body.appendChild(f);
  });
  await seen('https://other.example Evil');
  await h.widget.emit({ source: 'not-semblanco', event: 'ready', avatar: 'Tag' });
  await h.widget.emit({ source: undefined, event: 'ready', avatar: 'NoTag' });
  await seen(PAGE_CONSTANTS.widgetBase + ' NoTag');
  // The avatar frame's own window, but showing another origin.
  await page.evaluate(() => { document.getElementById('avatar-frame').src = 'https://other.example/a/y/voice'; });
  await waitUntil(() => page.evaluate(() => window.__seen.filter((x) => x === 'https://other.example Evil').length === 2),
    { message: 'foreign page in the avatar frame posted' });
  let s = await state(page);
  assert.deepEqual([s.ready, s.title, s.dot], [false, 'Mireo', ''], 'a foreign "ready" was taken');

  // The real widget with the older tag is accepted.
  await page.evaluate(() => mireoPage.initAvatar());
  await h.widget.emit({ source: 'semblanco', event: 'ready', avatar: 'Real' });
  await waitUntil(() => page.evaluate(() => mireoPage.avatarReady), { message: 'ready with the older tag' });
  s = await state(page);
  assert.deepEqual([s.title, s.dot], ['Real', 'connected']);
});

test('"ready" names the avatar and starts the 500 ms and 2000 ms timers', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: { autoReady: false }, clock: true });
  const { page, widget } = h;
  await widget.frame();
  const cases = [
    { name: 'no display name, no widget name', config: {}, widgetName: '', want: 'Mireo', volume: null },
    { name: 'widget name, volume 40', config: { volume: 40 }, widgetName: 'Ava', want: 'Ava', volume: 0.4 },
    { name: 'display name wins, volume 100', config: { displayName: 'Max', volume: 100 }, widgetName: 'Ava', want: 'Max', volume: null },
    { name: 'volume 0', config: { volume: 0 }, widgetName: 'Ava', want: 'Ava', volume: 0 },
  ];
  for (const c of cases) {
    await page.evaluate((c) => {
      mireoPage.config.displayName = c.displayName || '';
      if (c.volume === undefined) delete mireoPage.config.volume;
      else mireoPage.config.volume = c.volume;
      mireoPage.setStatusDot('');
    }, c.config);
    await widget.flush(page);
    const from = widget.messages().length;
    const since = () => widget.messages().slice(from);
    await widget.emit(c.widgetName ? { event: 'ready', avatar: c.widgetName } : { event: 'ready' });
    await waitUntil(async () => (await state(page)).dot === 'connected', { message: c.name + ': ready handled' });
    const s = await state(page);
    assert.deepEqual([s.title, s.docTitle, s.placeholder], [c.want, c.want, 'Talk to ' + c.want + '...'], c.name);

    await page.clock.runFor(499);
    await widget.flush(page);
    assert.deepEqual(since(), [], c.name + ': nothing before 500 ms');
    await page.clock.runFor(1);
    await widget.flush(page);
    assert.deepEqual(since(), [{ type: 'getState' }, { type: 'resumeAudio' }], c.name + ': at 500 ms');
    await page.clock.runFor(1499);
    await widget.flush(page);
    assert.equal(since().length, 2, c.name + ': no volume before 2000 ms');
    await page.clock.runFor(1);
    await page.clock.runFor(3000);
    await widget.flush(page);
    assert.deepEqual(since().slice(2), c.volume === null ? [] : [{ type: 'setVolume', volume: c.volume }], c.name);
  }

  // The delayed volume takes the value saved when the timer fires.
  await page.evaluate(() => { mireoPage.config.volume = 40; });
  await widget.emit({ event: 'ready' });
  await page.clock.runFor(1000);
  await page.evaluate(() => { mireoPage.config.volume = 65; });
  await page.clock.runFor(1000);
  await widget.waitFor((d) => d.type === 'setVolume' && d.volume === 0.65);
});

test('state changes in and out of voice mode', async (t) => {
  const h = await openReady(t);
  const { page, widget } = h;
  // A marker event after each state report, so the report has surely been handled.
  const report = async (st) => {
    await page.evaluate(() => { window.__seen = false; window.addEventListener('message', () => { window.__seen = true; }, { once: true }); });
    await widget.emit({ event: 'stateChanged', state: st });
    await waitUntil(() => page.evaluate(() => window.__seen), { message: 'state ' + st + ' delivered' });
    return state(page);
  };

  let s = await report('RECORDING');
  assert.deepEqual([s.dot, s.mic, s.stopShown, s.voice], ['connected', 'input-btn inline-mic-btn', false, false], 'RECORDING, voice off');

  await page.click('#mic-btn');
  await widget.waitFor((d) => d.type === 'startVoice' && d.mode === 'continuous');
  s = await state(page);
  assert.deepEqual([s.voice, s.mic, s.stopShown], [true, 'input-btn inline-mic-btn listening', true]);

  const table = [
    ['LISTENING', 'connected', 'listening'],
    ['RECORDING', 'connected', 'recording'],
    ['PROCESSING', 'thinking', 'processing'],
    ['SPEAKING', 'speaking', 'speaking'],
    ['SOMETHING', 'speaking', null],
    // Names of Object's own properties are unknown states like any other.
    ['toString', 'speaking', null],
    ['__proto__', 'speaking', null],
    ['hasOwnProperty', 'speaking', null],
  ];
  for (const [st, dot, cls] of table) {
    s = await report(st);
    assert.equal(s.dot, dot, st + ' dot');
    assert.equal(s.mic, 'input-btn inline-mic-btn' + (cls ? ' ' + cls : ''), st + ' mic');
    assert.equal(s.stopShown, true, st + ' stop shown');
  }

  s = await report('IDLE');
  assert.deepEqual([s.voice, s.mic, s.stopShown, s.dot], [false, 'input-btn inline-mic-btn', false, 'speaking'], 'IDLE ends voice mode');

  // Mic toggles voice mode off again.
  await page.click('#mic-btn');
  await page.click('#mic-btn');
  await widget.waitFor((d) => d.type === 'stopVoice');
  s = await state(page);
  assert.deepEqual([s.voice, s.mic, s.stopShown], [false, 'input-btn inline-mic-btn', false]);
  assert.deepEqual(h.pageErrors, []);
});

test('an avatar site that cannot be reached, or a widget silent for 15 s, gets the page\'s own panel', async (t) => {
  const TEXT = 'The avatar could not be loaded. Check your internet connection.';
  const panelShown = (page) => page.isVisible('#avatar-unreachable');

  // The site cannot be reached: the panel shows at once, is announced, and the chat goes on working.
  const down = await suite.open(t, { storage: ONBOARDED, widget: false });
  await waitUntil(() => panelShown(down.page), { message: 'panel for an unreachable site' });
  assert.equal(await down.page.textContent('#avatar-unreachable p'), TEXT);
  assert.equal(await down.page.textContent('#avatar-retry'), 'Retry');
  assert.ok(await down.page.evaluate((x) => [...document.getElementById('announcer').children].some((p) => p.textContent === x), TEXT));
  await down.page.fill('#msg-input', 'still here');
  await down.page.press('#msg-input', 'Enter');
  await waitUntil(() => down.page.isVisible('#messages .msg.user'), { message: 'the message is sent' });

  // The site answers but the widget never says "ready": the panel comes after 15 s and not before.
  const h = await suite.open(t, { storage: ONBOARDED, widget: { autoReady: false }, clock: true });
  const { page, widget } = h;
  await waitUntil(() => widget.loads.length === 1, { message: 'widget loaded' });
  await page.clock.runFor(14000);
  assert.equal(await panelShown(page), false, 'panel before 15 s');
  await page.clock.runFor(1500);
  await waitUntil(() => panelShown(page), { message: 'panel after 15 s' });

  // A late "ready" takes the panel away.
  await widget.emit({ event: 'ready', avatar: 'Ava' });
  await waitUntil(async () => !(await panelShown(page)), { message: 'panel gone on ready' });

  // Retry reloads the frame and says that it tries until the widget answers; the earlier load's timer does not
  // bring the panel back over the new one.
  await page.evaluate(() => mireoPage.showAvatarUnreachable(true));
  await page.click('#avatar-retry');
  await waitUntil(() => widget.loads.length === 2, { message: 'reload on Retry' });
  assert.deepEqual(await page.evaluate(() => [document.getElementById('avatar-retry').textContent,
    document.getElementById('avatar-retry').getAttribute('aria-busy'),
    document.getElementById('avatar-away-status').textContent]), ['Trying…', 'true', 'Trying to reach the avatar…']);
  await widget.emit({ event: 'ready', avatar: 'Ava' });
  await waitUntil(async () => !(await panelShown(page)), { message: 'panel gone when the retried widget is ready' });
  assert.equal(await page.textContent('#avatar-retry'), 'Retry');
  await page.clock.runFor(20000);
  assert.equal(await panelShown(page), false, 'a widget that said ready keeps its frame');
  assert.deepEqual(h.pageErrors, []);
});

test('stop interrupts speech but leaves voice mode when nothing is spoken', async (t) => {
  const h = await openReady(t);
  const { page, widget } = h;
  await page.click('#mic-btn');
  await widget.waitFor((d) => d.type === 'startVoice');
  await widget.flush(page);
  const before = widget.received.length;

  await widget.emit({ event: 'speakStart' });
  await waitUntil(async () => (await state(page)).stopTitle === 'Interrupt', { message: 'pause icon' });
  // One piece is being spoken (the widget of this test never ends it by itself), two wait behind it.
  await widget.set({ autoSpeak: false });
  await page.evaluate(() => ['one', 'two', 'three'].forEach((piece) => mireoPage.queueSpeak(piece)));
  assert.deepEqual(await page.evaluate(() => [mireoPage.speakQueue.length, mireoPage.currentlySpeaking]), [2, true]);
  await widget.flush(page);
  const spoken = widget.received.length;
  await page.click('#stop-btn');
  await widget.flush(page);
  assert.deepEqual(widget.received.slice(before, spoken).map((e) => e.data.type).filter((x) => !x.startsWith('__')), ['speak']);
  assert.deepEqual(widget.received.slice(spoken).map((e) => e.data.type).filter((x) => !x.startsWith('__')), ['stopSpeaking']);
  let s = await state(page);
  assert.deepEqual([s.voice, s.stopShown, s.mic.includes('listening')], [true, true, true], 'interrupt keeps voice mode');
  assert.deepEqual(await page.evaluate(() => [mireoPage.speakQueue.length, mireoPage.currentlySpeaking]), [0, false]);

  await widget.emit({ event: 'speakEnd' });
  await waitUntil(async () => (await state(page)).stopTitle === 'Stop', { message: 'close icon' });
  const mid = widget.received.length;
  await page.click('#stop-btn');
  await widget.flush(page);
  assert.deepEqual(widget.received.slice(mid).map((e) => e.data.type).filter((x) => !x.startsWith('__')), ['stopSpeaking', 'stopVoice']);
  s = await state(page);
  assert.deepEqual([s.voice, s.stopShown, s.mic, s.stopTitle], [false, false, 'input-btn inline-mic-btn', 'Stop']);
  assert.ok(await showsIcon(page, 'stop-btn', 'close'));
});

test('mic and stop do nothing before the widget is ready', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: { autoReady: false } });
  await h.widget.frame();
  await h.page.evaluate(() => {
    // The stop button is hidden until voice mode; click it through the DOM to prove the guard.
    document.getElementById('mic-btn').click();
    document.getElementById('stop-btn').click();
  });
  await h.widget.flush(h.page);
  assert.deepEqual(h.widget.messages(), []);
  assert.equal(await h.page.evaluate(() => mireoPage.widgetVoiceActive), false);
});

test('speak start and end drive the dot, the stop icon and the speech queue', async (t) => {
  const h = await openReady(t);
  const { page, widget } = h;
  // The widget of this test says nothing by itself: each start and end below is emitted by the test.
  await widget.set({ autoSpeak: false });
  await page.evaluate(() => ['one', 'two'].forEach((piece) => mireoPage.queueSpeak(piece)));
  await widget.emit({ event: 'speakStart' });
  await waitUntil(async () => (await state(page)).dot === 'speaking');
  assert.equal((await state(page)).stopTitle, 'Interrupt');
  assert.ok(await showsIcon(page, 'stop-btn', 'pause'));
  // The end of the first piece sends the one that waits.
  await widget.emit({ event: 'speakEnd' });
  await widget.waitFor((d) => d.type === 'speak' && d.text === 'two', 'the waiting piece, sent on speakEnd');
  assert.deepEqual(await page.evaluate(() => [mireoPage.speakQueue.length, mireoPage.currentlySpeaking]), [0, true]);
  await widget.emit({ event: 'speakEnd' });
  await waitUntil(() => page.evaluate(() => !mireoPage.currentlySpeaking), { message: 'the last piece ended' });
  assert.equal((await state(page)).dot, 'connected');
  assert.deepEqual(widget.messages('speak').map((d) => d.text), ['one', 'two']);
});

test('provider reports decide the speed button, case-sensitively', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: { autoReady: false, settingsStatus: 404 } });
  const { page, widget } = h;
  const visible = () => page.evaluate(() => getComputedStyle(document.getElementById('speed-btn')).display !== 'none');
  const provider = () => page.evaluate(() => mireoPage.avatarTtsProvider);

  // The public-settings answer; each case starts from a known provider to show what changed.
  const cases = [
    { name: 'data.ttsProvider elevenlabs', from: '', answer: { provider: 'elevenlabs' }, want: 'elevenlabs' },
    { name: 'data.ttsProvider ElevenLabs', from: 'elevenlabs', answer: { provider: 'ElevenLabs' }, want: 'ElevenLabs' },
    { name: 'top-level ttsProvider', from: '', answer: { settingsBody: { ttsProvider: 'elevenlabs' } }, want: 'elevenlabs' },
    { name: 'no provider in the answer', from: 'elevenlabs', answer: { settingsBody: { data: {} } }, want: '' },
    { name: 'status 404 changes nothing', from: 'elevenlabs', answer: { settingsStatus: 404, settingsBody: { ttsProvider: 'x' } }, want: 'elevenlabs', silent: true },
    { name: 'answer not JSON', from: 'elevenlabs', answer: { settingsBody: 'not json' }, want: 'elevenlabs', logged: true },
  ];
  for (const c of cases) {
    await widget.set({ settingsStatus: 200, settingsBody: undefined, provider: '', ...c.answer });
    const lines = h.consoleLines.length;
    await page.evaluate(async (from) => {
      mireoPage.showSpeedIfSupported(from);
      await mireoPage.fetchAvatarSettings('abc');
    }, c.from);
    assert.equal(await provider(), c.want, c.name);
    assert.equal(await visible(), c.want === 'elevenlabs', c.name);
    const logged = h.consoleLines.slice(lines).filter((l) => l.includes('[Mireo]'));
    if (c.logged) assert.match(logged.join('\n'), /\[Mireo\] Could not fetch avatar settings:/, c.name);
    else assert.deepEqual(logged, [], c.name);
  }
  assert.ok(widget.settingsRequests.length >= cases.length);

  // Reports from the widget itself.
  const steps = [
    [{ event: 'state', provider: 'elevenlabs' }, true, 'elevenlabs'],
    [{ event: 'state', provider: '' }, true, 'elevenlabs'],
    [{ event: 'ttsConfigChanged' }, true, 'elevenlabs'],
    [{ event: 'ttsConfigChanged', provider: 'ElevenLabs' }, false, 'ElevenLabs'],
    [{ type: 'state', provider: 'elevenlabs' }, true, 'elevenlabs'],
  ];
  for (const [msg, shown, want] of steps) {
    await widget.emit(msg);
    await widget.emit({ event: 'speakStart' });
    await waitUntil(() => page.evaluate(() => document.getElementById('status-dot').className === 'speaking'));
    assert.equal(await visible(), shown, JSON.stringify(msg));
    assert.equal(await provider(), want, JSON.stringify(msg));
    await page.evaluate(() => mireoPage.setStatusDot(''));
  }
});

test('a widget error shows for 3000 ms, then the dot returns to the ready state', async (t) => {
  for (const ready of [true, false]) {
    const h = await suite.open(t, { storage: ONBOARDED, widget: { autoReady: ready }, clock: true });
    await h.widget.frame();
    if (ready) await waitUntil(() => h.page.evaluate(() => mireoPage.avatarReady));
    await h.widget.emit({ event: 'error', message: 'mic blocked' });
    await waitUntil(async () => (await state(h.page)).dot === 'error', { message: 'error dot' });
    await h.page.clock.runFor(2999);
    assert.equal((await state(h.page)).dot, 'error');
    await h.page.clock.runFor(1);
    assert.equal((await state(h.page)).dot, ready ? 'connected' : '');
    assert.ok(h.consoleLines.includes('error: [Mireo] Widget error: mic blocked'), h.consoleLines.join(' | '));
  }
});

test('a loopback widget and API set in localStorage replace the real services', async (t) => {
  const server = await startFakeWidgetServer({ provider: 'elevenlabs', name: 'Loop' });
  t.after(() => server.close());
  const h = await suite.open(t, {
    storage: { ...ONBOARDED, 'mireo-test-widget-base': server.widgetBase, 'mireo-test-api-base': server.apiBase },
    widget: false,
  });
  const { page } = h;
  await waitUntil(() => page.evaluate(() => mireoPage.avatarReady), { message: 'loopback widget ready' });
  assert.equal(await page.evaluate(() => document.getElementById('avatar-title').textContent), 'Loop');
  await waitUntil(() => server.received.some((e) => e.data.type === 'resumeAudio'), { message: 'messages reach the loopback widget' });
  await waitUntil(() => page.evaluate(() => mireoPage.avatarTtsProvider === 'elevenlabs'), { message: 'settings from the loopback API' });
  assert.equal(server.loads.length, 1);
  assert.equal(server.settingsRequests.length, 1);
});
