// Audio controls: volume and mute, speed and its badge, the popovers, and what reaches the widget.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setSlider, storedConfig, usePageSuite, waitUntil } from './harness.mjs';

const suite = usePageSuite();
const ONBOARDED = { 'mireo-onboarded': '1' };

const audio = (page) => page.evaluate(() => {
  const probe = document.createElement('div');
  const shows = (id, name, size) => {
    probe.innerHTML = mireoPage.icon(name, size);
    return document.getElementById(id).innerHTML.startsWith(probe.innerHTML);
  };
  const topIcon = ['volume', 'volumeLow', 'volumeMute'].find((n) => shows('volume-btn', n, 16));
  return {
    slider: Number(document.getElementById('volume-slider').value),
    text: document.getElementById('volume-value').textContent,
    topIcon,
    mute: document.getElementById('mute-btn').textContent,
    muteIcon: ['volume', 'volumeMute'].find((n) => shows('mute-btn', n, 14)),
    mutedLook: document.getElementById('mute-btn').classList.contains('muted'),
    isMuted: mireoPage.isMuted,
    preMuteVolume: mireoPage.preMuteVolume,
  };
});

async function openReady(t, storage = {}) {
  const h = await suite.open(t, { storage: { ...ONBOARDED, ...storage }, widget: { provider: 'elevenlabs' } });
  await waitUntil(() => h.page.evaluate(() => mireoPage.avatarReady), { message: 'widget ready' });
  // The getState/resumeAudio pair after "ready" is not what these tests look at.
  await h.widget.waitFor((d) => d.type === 'resumeAudio');
  return h;
}

// Index of the next message the widget will receive, once everything posted so far has arrived.
async function mark(h) {
  await h.widget.flush(h.page);
  return h.widget.messages().length;
}

const posted = (widget, from) => widget.messages().slice(from)
  .filter((d) => !['getState', 'resumeAudio'].includes(d.type));

test('volume 70, mute, un-mute: back at 70, and the stored volume never becomes 0', async (t) => {
  const h = await openReady(t);
  const { page, widget } = h;
  await setSlider(page, 'volume-slider', 70);
  assert.equal((await storedConfig(page)).volume, 70);

  await page.click('#volume-btn');
  await page.click('#mute-btn');
  let a = await audio(page);
  assert.deepEqual(a, { slider: 0, text: '0%', topIcon: 'volumeMute', mute: ' Unmute', muteIcon: 'volume', mutedLook: true, isMuted: true, preMuteVolume: 70 });
  assert.equal((await storedConfig(page)).volume, 70, 'muting must not store 0');

  await page.click('#mute-btn');
  a = await audio(page);
  assert.deepEqual(a, { slider: 70, text: '70%', topIcon: 'volume', mute: ' Mute', muteIcon: 'volumeMute', mutedLook: false, isMuted: false, preMuteVolume: 70 });
  assert.equal((await storedConfig(page)).volume, 70);

  await widget.flush(page);
  assert.deepEqual(posted(widget, 0), [
    { type: 'setVolume', volume: 0.7 },
    { type: 'stopSpeaking' },
    { type: 'setVolume', volume: 0 },
    { type: 'setVolume', volume: 0.7 },
  ]);

  // A reload after muting starts un-muted at the volume chosen before.
  await page.click('#mute-btn');
  await h.reload();
  a = await audio(page);
  assert.deepEqual([a.slider, a.text, a.isMuted, a.mute], [70, '70%', false, ' Mute']);
});

test('the slider at 0 mutes; the mute button then un-mutes to the volume before the last mute', async (t) => {
  const h = await openReady(t);
  const { page, widget } = h;
  await setSlider(page, 'volume-slider', 40);
  await setSlider(page, 'volume-slider', 0);
  let a = await audio(page);
  assert.deepEqual([a.isMuted, a.mute, a.mutedLook, a.topIcon, a.preMuteVolume], [true, ' Unmute', true, 'volumeMute', 100]);
  assert.equal((await storedConfig(page)).volume, 0);

  await page.click('#volume-btn');
  await page.click('#mute-btn');
  a = await audio(page);
  assert.deepEqual([a.slider, a.isMuted, a.mute], [100, false, ' Mute'], 'un-mutes to 100, not to 40');
  assert.equal((await storedConfig(page)).volume, 100);

  // Moving the slider off 0 un-mutes too, without a stopSpeaking.
  await setSlider(page, 'volume-slider', 0);
  const from = await mark(h);
  await setSlider(page, 'volume-slider', 25);
  a = await audio(page);
  assert.deepEqual([a.isMuted, a.mute, a.topIcon], [false, ' Mute', 'volumeLow']);
  await widget.flush(page);
  assert.deepEqual(posted(widget, from), [{ type: 'setVolume', volume: 0.25 }]);
});

test('a stored volume of 0 starts un-muted at 0 and the mute button mutes with 100 to return to', async (t) => {
  const h = await openReady(t, { 'mireo-config': JSON.stringify({ volume: 0 }) });
  const { page } = h;
  let a = await audio(page);
  assert.deepEqual([a.slider, a.text, a.topIcon, a.mute, a.isMuted], [0, '0%', 'volumeMute', ' Mute', false]);
  await page.click('#volume-btn');
  await page.click('#mute-btn');
  a = await audio(page);
  assert.deepEqual([a.isMuted, a.preMuteVolume], [true, 100]);
  await page.click('#mute-btn');
  assert.equal((await audio(page)).slider, 100);
  assert.equal((await storedConfig(page)).volume, 100);
});

test('volume icon thresholds and the volume reset', async (t) => {
  const h = await openReady(t);
  const { page, widget } = h;
  for (const [v, want] of [[0, 'volumeMute'], [5, 'volumeLow'], [50, 'volumeLow'], [55, 'volume'], [100, 'volume']]) {
    await setSlider(page, 'volume-slider', v);
    assert.equal((await audio(page)).topIcon, want, 'volume ' + v);
  }
  await page.click('#volume-btn');
  await page.click('#mute-btn');
  const from = await mark(h);
  await page.click('#volume-reset');
  const a = await audio(page);
  assert.deepEqual([a.slider, a.text, a.isMuted, a.mute, a.mutedLook, a.topIcon, a.preMuteVolume],
    [100, '100%', false, ' Mute', false, 'volume', 100]);
  assert.equal((await storedConfig(page)).volume, 100);
  await widget.flush(page);
  assert.deepEqual(posted(widget, from), [{ type: 'setVolume', volume: 1 }]);
});

test('speed slider, badge rounding and reset', async (t) => {
  const h = await openReady(t);
  const { page, widget } = h;
  const speed = () => page.evaluate(() => [document.getElementById('speed-value').textContent, document.getElementById('speed-badge').textContent]);
  const cases = [
    [0.95, '0.95x', '0.9x'],
    [1.05, '1.05x', '1.1x'],
    [1.25, '1.25x', '1.3x'],
    [0.75, '0.75x', '0.8x'],
    [0.5, '0.50x', '0.5x'],
    [1.5, '1.50x', '1.5x'],
    [1, '1.00x', ''],
  ];
  for (const [v, text, badge] of cases) {
    await setSlider(page, 'speed-slider', v);
    assert.deepEqual(await speed(), [text, badge], 'speed ' + v);
    assert.equal((await storedConfig(page)).ttsSpeed, v);
  }
  await setSlider(page, 'speed-slider', 1.2);
  const from = await mark(h);
  await page.click('#speed-btn');
  await page.click('#speed-reset');
  assert.deepEqual(await speed(), ['1.00x', '']);
  assert.equal((await storedConfig(page)).ttsSpeed, 1);
  await widget.flush(page);
  assert.deepEqual(posted(widget, from), [{ type: 'setSpeed', speed: 1 }]);
  assert.deepEqual(posted(widget, 0).filter((d) => d.type === 'setSpeed').map((d) => d.speed),
    [0.95, 1.05, 1.25, 0.75, 0.5, 1.5, 1, 1.2, 1]);

  // A stored speed is shown at start.
  await setSlider(page, 'speed-slider', 0.95);
  await h.reload();
  assert.deepEqual(await speed(), ['0.95x', '0.9x']);
});

test('popovers toggle, replace each other and close on the backdrop', async (t) => {
  const h = await openReady(t);
  const { page } = h;
  await waitUntil(() => page.isVisible('#speed-btn'), { message: 'speed button shown' });
  const open = () => page.evaluate(() => ['volume-popover', 'volume-backdrop', 'speed-popover', 'speed-backdrop']
    .filter((id) => document.getElementById(id).classList.contains('open')));

  // While a popover is open its backdrop lies over the top bar, so a pointer click there lands on the
  // backdrop; the buttons' own clicks (keyboard, assistive tools) reach them through element.click().
  const press = (id) => page.evaluate((id) => document.getElementById(id).click(), id);

  await page.click('#volume-btn');
  assert.deepEqual(await open(), ['volume-popover', 'volume-backdrop']);
  assert.ok(await page.isVisible('#volume-popover'));
  await press('speed-btn');
  assert.deepEqual(await open(), ['speed-popover', 'speed-backdrop']);
  assert.ok(await page.isVisible('#speed-popover'));
  await press('speed-btn');
  assert.deepEqual(await open(), []);
  assert.ok(!(await page.isVisible('#speed-popover')));

  await page.click('#volume-btn');
  await page.mouse.click(30, 400);
  assert.deepEqual(await open(), [], 'a click outside closes the popover');
  await page.click('#speed-btn');
  const box = await page.locator('#speed-btn').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  assert.deepEqual(await open(), [], 'a pointer click on the top bar closes the open popover');
});

test('before "ready" slider moves and mute are saved but nothing is posted', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: { autoReady: false } });
  const { page, widget } = h;
  await widget.frame();
  await setSlider(page, 'volume-slider', 30);
  await setSlider(page, 'speed-slider', 1.3);
  await page.click('#volume-btn');
  await page.click('#mute-btn');
  await page.click('#mute-btn');
  await widget.flush(page);
  assert.deepEqual(widget.messages(), []);
  const saved = await storedConfig(page);
  assert.deepEqual([saved.volume, saved.ttsSpeed], [30, 1.3]);
});
