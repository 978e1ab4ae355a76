// Video toggle with the round thumbnail, and the sweeping thinking light.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageSuite, waitUntil } from './harness.mjs';

const suite = usePageSuite();
const ONBOARDED = { 'mireo-onboarded': '1' };
const THUMB = 'data:image/svg+xml,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="60" height="60"><rect width="60" height="60" fill="#c8a"/></svg>');
const THUMB2 = 'data:image/svg+xml,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="60" height="60"><rect width="60" height="60" fill="#8ac"/></svg>');

const video = (page) => page.evaluate(() => {
  const probe = document.createElement('div');
  const btn = document.getElementById('video-toggle-btn');
  const shows = (name) => { probe.innerHTML = mireoPage.icon(name); return btn.innerHTML === probe.innerHTML; };
  return {
    on: mireoPage.videoOn,
    overlay: document.getElementById('video-off-overlay').classList.contains('visible'),
    frameShown: getComputedStyle(document.getElementById('avatar-frame')).display !== 'none',
    thumb: document.getElementById('video-off-thumb').getAttribute('src'),
    icon: shows('video') ? 'video' : shows('videoOff') ? 'videoOff' : '?',
    tooltip: btn.title,
  };
});

test('video off before any thumbnail shows the empty round holder; play turns it back on', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: { autoReady: false } });
  const { page } = h;
  assert.deepEqual(await video(page), { on: true, overlay: false, frameShown: true, thumb: '', icon: 'video', tooltip: 'Toggle video' });
  await page.click('#video-toggle-btn');
  // The pointer still rests on the button: it shows the new state's icon all the same.
  assert.deepEqual(await video(page), { on: false, overlay: true, frameShown: false, thumb: '', icon: 'videoOff', tooltip: 'Turn video on' });
  assert.ok(await page.isVisible('#video-off-thumb-wrap'));
  await page.hover('#video-off-thumb-wrap');
  assert.ok(await page.isVisible('#video-off-play'));
  await page.click('#video-off-play');
  assert.deepEqual(await video(page), { on: true, overlay: false, frameShown: true, thumb: '', icon: 'video', tooltip: 'Turn video off' });
});

test('hovering the toggle previews the other icon', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: { autoReady: false } });
  const { page } = h;
  await page.hover('#video-toggle-btn');
  assert.equal((await video(page)).icon, 'videoOff');
  await page.hover('#avatar-title');
  assert.equal((await video(page)).icon, 'video');
});

test('the thumbnail of the last "ready" is taken at switch-off; a new one waits for the next', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: { thumbnail: THUMB } });
  const { page, widget } = h;
  await waitUntil(() => page.evaluate(() => mireoPage.avatarThumbnail !== ''), { message: 'thumbnail received' });
  await page.click('#video-toggle-btn');
  assert.equal((await video(page)).thumb, THUMB);
  // The widget keeps running while hidden.
  await widget.emit({ event: 'ready', thumbnail: THUMB2 });
  await waitUntil(() => page.evaluate((x) => mireoPage.avatarThumbnail === x, THUMB2), { message: 'second thumbnail' });
  assert.equal((await video(page)).thumb, THUMB);
  await page.evaluate(() => mireoPage.setVideoOn(true));
  await page.evaluate(() => mireoPage.setVideoOn(false));
  assert.equal((await video(page)).thumb, THUMB2);
  assert.equal(widget.loads.length, 1, 'the widget was reloaded');
});

// The light's frame state, and whether the spark is drawn where the light's centre was.
const light = (page) => page.evaluate(() => ({
  pos: mireoPage.thinking.pos,
  dir: mireoPage.thinking.dir,
  running: mireoPage.thinking.frame !== null,
  active: mireoPage.thinking.canvas.classList.contains('active'),
  width: mireoPage.thinking.canvas.width,
  blank: !mireoPage.thinking.ctx.getImageData(0, 0, mireoPage.thinking.canvas.width, mireoPage.thinking.canvas.height).data.some((v) => v !== 0),
}));
const sparkAt = (page, x) => page.evaluate((x) => {
  const px = mireoPage.thinking.ctx.getImageData(x, 7, 1, 1).data;
  return px[0] === 255 && px[1] === 255 && px[2] === 255 && px[3] === 255;
}, x);

test('the light sweeps 10 px per frame and turns beyond the window edges', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: false, clock: true });
  const { page } = h;
  await page.evaluate(() => document.dispatchEvent(new Event('thinking:start')));
  // `pos` between frames is where the next frame draws; the start draws at 0 at once.
  const drawn = [0];
  for (let i = 0; i < 120; i++) {
    const x = (await light(page)).pos;
    drawn.push(x);
    await page.clock.runFor(16);
    if (i % 10 === 0 && x > 0 && x < 360) assert.ok(await sparkAt(page, x), 'spark drawn at ' + x);
  }
  const want = [];
  for (let x = 0; x <= 510; x += 10) want.push(x);
  for (let x = 500; x >= -150; x -= 10) want.push(x);
  for (let x = -140; want.length < drawn.length; x += 10) want.push(x);
  assert.deepEqual(drawn, want);
  assert.equal((await light(page)).width, 360);
});

test('starting twice runs one light; stopping clears the strip and requests no frame', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: false, clock: true });
  const { page } = h;
  // Stopping while nothing runs only clears.
  await page.evaluate(() => document.dispatchEvent(new Event('thinking:stop')));
  let s = await light(page);
  assert.deepEqual([s.active, s.running, s.blank], [false, false, true]);

  await page.evaluate(() => document.dispatchEvent(new Event('thinking:start')));
  await page.clock.runFor(16 * 5);
  assert.equal((await light(page)).pos, 60);
  await page.evaluate(() => document.dispatchEvent(new Event('thinking:start')));
  s = await light(page);
  assert.equal(s.pos, 60, 'a second start restarted the light');
  await page.clock.runFor(16 * 5);
  s = await light(page);
  assert.deepEqual([s.pos, s.active, s.running, s.blank], [110, true, true, false], 'one light, 10 px per frame');

  await page.evaluate(() => document.dispatchEvent(new Event('thinking:stop')));
  s = await light(page);
  assert.deepEqual([s.active, s.running, s.blank], [false, false, true]);
  await page.clock.runFor(16 * 10);
  s = await light(page);
  assert.deepEqual([s.pos, s.blank], [110, true], 'frames still drawn after stop');

  // A new start after a stop begins at x 0 again.
  await page.evaluate(() => document.dispatchEvent(new Event('thinking:start')));
  assert.equal((await light(page)).pos, 10);
  assert.ok(await sparkAt(page, 0));
});

test('a resize while the light runs moves the base line and the turning point', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: false, clock: true });
  const { page } = h;
  await page.evaluate(() => mireoPage.startThinking());
  await page.setViewportSize({ width: 200, height: 640 });
  await page.clock.runFor(16);
  let s = await light(page);
  assert.equal(s.width, 200);
  for (let i = 0; i < 40 && s.dir === 1; i++) {
    await page.clock.runFor(16);
    s = await light(page);
  }
  assert.equal(s.dir, -1);
  assert.equal(s.pos, 350, 'turns at the first position beyond 200 + 140');
});
