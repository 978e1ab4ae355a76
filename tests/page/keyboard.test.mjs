// Keyboard use: Escape, Enter, focus into and back out of the dialog and onboarding, Tab kept inside them, the
// reply actions reached without a pointer, and a visible focus ring on every control.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { storedConfig, usePageSuite, waitUntil } from './harness.mjs';

const suite = usePageSuite();
const ONBOARDED = { 'mireo-onboarded': '1' };

const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (el === document.body) return 'body';
  return el.id ? '#' + el.id : el.tagName.toLowerCase() + '.' + [...el.classList].join('.');
});
const isOpen = (page, id) => page.evaluate((x) => document.getElementById(x).classList.contains('open'), id);

/* The visible controls inside `selector` in document order, named as focused() names them. */
const controlsIn = (page, selector) => page.evaluate((sel) => [...document.querySelector(sel)
  .querySelectorAll('a[href], button, input, select, textarea')]
  .filter((el) => !el.disabled && el.getClientRects().length > 0)
  .map((el) => (el.id ? '#' + el.id : el.tagName.toLowerCase() + '.' + [...el.classList].join('.'))), selector);

/* Presses Tab `n` times (Shift+Tab with `back`) and lists what had the focus after each press. */
async function tabs(page, n, back = false) {
  const seen = [];
  for (let i = 0; i < n; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    seen.push(await focused(page));
  }
  return seen;
}

test('the dialog by keyboard: focus in, Tab round inside, Escape drops edits, Enter saves, focus back', async (t) => {
  const h = await suite.open(t, {
    storage: { ...ONBOARDED, 'mireo-config': JSON.stringify({ avatar: 'abc', displayName: 'Max' }) },
    host: { token: 'tk' },
  });
  const { page } = h;
  await waitUntil(() => page.evaluate(() => mireoPage.avatarReady), { message: 'ready' });

  // Opened from the gear by keyboard, the first field has the focus, its text selected so typing replaces it.
  await page.focus('#settings-btn');
  await page.keyboard.press('Enter');
  assert.equal(await isOpen(page, 'settings-overlay'), true);
  assert.equal(await focused(page), '#cfg-display-name');
  assert.equal(await page.evaluate(() => document.getElementById('app').inert), true);
  await page.keyboard.type('Typed');
  assert.equal(await page.inputValue('#cfg-display-name'), 'Typed');

  // Tab goes round every control of the dialog (rows added later included) and never leaves it, both ways.
  const controls = await controlsIn(page, '.settings-panel');
  for (const id of ['#settings-close', '#cfg-display-name', '#cfg-avatar', '#cfg-openclaw', '#cfg-token', '#cfg-always-on-top',
    '#settings-save']) assert.ok(controls.includes(id), id + ' in ' + controls);
  const from = controls.indexOf('#cfg-display-name');
  const ring = [...controls.slice(from + 1), ...controls.slice(0, from + 1)];
  assert.deepEqual(await tabs(page, ring.length * 2), [...ring, ...ring]);
  const back = (k) => controls[(from - k + controls.length) % controls.length];
  assert.deepEqual(await tabs(page, 3, true), [back(1), back(2), back(3)]);
  // WebKitGTK gives Shift+Tab the key "Unidentified" (only its key code says Tab): it goes round all the same.
  await page.focus(controls[0]);
  await page.evaluate(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown',
    { key: 'Unidentified', code: 'Tab', keyCode: 9, shiftKey: true, bubbles: true, cancelable: true })));
  assert.equal(await focused(page), controls.at(-1));

  // Escape closes like the cross: the edit is dropped and the focus is back on the gear.
  await page.keyboard.press('Escape');
  assert.equal(await isOpen(page, 'settings-overlay'), false);
  assert.equal(await focused(page), '#settings-btn');
  assert.equal(await page.evaluate(() => mireoPage.config.displayName), 'Max');
  assert.equal(await page.evaluate(() => document.getElementById('app').inert), false);

  // Enter in any field saves, the check box included; the title opens the dialog by keyboard too.
  await page.focus('#avatar-title');
  await page.keyboard.press('Enter');
  assert.equal(await focused(page), '#cfg-display-name');
  await page.keyboard.type('Nova');
  await page.focus('#cfg-token');
  await page.keyboard.press('Enter');
  assert.equal(await isOpen(page, 'settings-overlay'), false);
  assert.equal((await storedConfig(page)).displayName, 'Nova');
  assert.equal(await focused(page), '#avatar-title');

  // Space on the title opens it as well; Enter on the check box saves its new state.
  await page.keyboard.press('Space');
  assert.equal(await isOpen(page, 'settings-overlay'), true);
  await page.focus('#cfg-always-on-top');
  await page.keyboard.press('Space');
  await page.keyboard.press('Enter');
  assert.equal(await isOpen(page, 'settings-overlay'), false);
  assert.equal((await storedConfig(page)).alwaysOnTop, false);
  assert.deepEqual(h.pageErrors, []);
});

test('onboarding by keyboard: Enter advances, focus follows each step, Tab stays inside', async (t) => {
  const h = await suite.open(t, { host: true, storage: {} });
  const { page } = h;
  assert.equal(await focused(page), '#ob-avatar');
  await page.keyboard.type('keyAvatar01');
  await page.keyboard.press('Enter');
  assert.equal(await focused(page), '#ob-openclaw');
  assert.equal(await page.evaluate(() => mireoPage.config.avatar), 'keyAvatar01');

  // Step 1: round trip with Tab, never into the page behind.
  const controls = await controlsIn(page, '.onboarding-panel');
  for (const id of ['#ob-openclaw', '#ob-token', '#ob-back-1', '#ob-next-1', '#ob-skip']) assert.ok(controls.includes(id), id);
  const from = controls.indexOf('#ob-openclaw');
  const ring = [...controls.slice(from + 1), ...controls.slice(0, from + 1)];
  assert.deepEqual(await tabs(page, ring.length + 1), [...ring, ring[0]]);
  await page.focus('#ob-token');

  // Back by keyboard keeps what was typed and the focus goes with the step.
  await page.keyboard.type('tok-key');
  await page.focus('#ob-back-1');
  await page.keyboard.press('Enter');
  assert.equal(await focused(page), '#ob-avatar');
  await page.keyboard.press('Enter');
  assert.equal(await focused(page), '#ob-openclaw');
  await page.keyboard.type('http://127.0.0.1:9');
  await page.keyboard.press('Tab');
  assert.equal(await page.inputValue('#ob-token'), 'tok-key');
  await page.keyboard.press('Enter');
  assert.equal(await focused(page), '#ob-finish');
  // All is set up at the last step: nothing is left to skip, and Tab stays on its one button. Its words name the
  // voice button as the window names it.
  assert.deepEqual(await tabs(page, 2), ['#ob-finish', '#ob-finish']);
  const [said, voice] = await page.evaluate(() => [document.querySelector('.onboarding-step[data-step="2"]').textContent,
    document.getElementById('mic-btn').title]);
  assert.ok(said.includes(voice) && !/microphone/i.test(said), said);
  await page.keyboard.press('Enter');
  assert.equal(await isOpen(page, 'onboarding-overlay'), false);
  const saved = await storedConfig(page);
  assert.deepEqual([saved.avatar, saved.openclaw, saved.token], ['keyAvatar01', 'http://127.0.0.1:9', undefined]);
  await waitUntil(() => h.host.token === 'tok-key', { message: 'token stored' });
  // Onboarding over, the conversation has the focus.
  assert.equal(await focused(page), '#msg-input');
  // Escape does not end onboarding on the way (only its buttons do): checked on a fresh start.
  const again = await suite.open(t, { storage: {} });
  await again.page.keyboard.press('Escape');
  assert.equal(await isOpen(again.page, 'onboarding-overlay'), true);
});

test('a button that works for a while keeps the keyboard focus, so Tab goes on from it', async (t) => {
  // Answers that take a moment, as a real gateway's and a real file's do: the button is busy meanwhile.
  const slowly = (answer) => () => new Promise((resolve) => setTimeout(() => resolve(answer), 150));
  const commands = {
    test_gateway_connection: slowly('["openclaw","openclaw/main"]'),
    read_local_openclaw_config: slowly(JSON.stringify({ openclawUrl: 'http://127.0.0.1:19001', token: 't' })),
  };
  for (const where of ['cfg', 'ob']) {
    const h = await suite.open(t, { host: { token: '', commands }, storage: where === 'cfg' ? ONBOARDED : {} });
    const { page } = h;
    await page.click(where === 'cfg' ? '#settings-btn' : '#ob-next-0');
    for (const [button, after] of [['test-connection', 'use-local'], ['use-local', where === 'cfg' ? 'memory' : 'back-1']]) {
      const name = where + ' ' + button;
      await page.evaluate((id) => { document.getElementById(id).textContent = ''; }, where + '-gateway-result');
      await page.focus('#' + where + '-' + button);
      await page.keyboard.press('Enter');
      await waitUntil(() => page.evaluate((id) => document.getElementById(id).classList.contains('ok'), where + '-gateway-result'),
        { message: name + ': the result' });
      assert.equal(await focused(page), '#' + where + '-' + button, name + ': the focus stays');
      assert.deepEqual(await tabs(page, 1), ['#' + where + '-' + after], name + ': Tab goes on from it');
    }
  }
});

test('popovers: Escape closes, focus goes to the slider and back to the button; the state is told', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: { provider: 'elevenlabs' } });
  const { page } = h;
  await waitUntil(() => page.isVisible('#speed-btn'), { message: 'speed button' });
  for (const [button, popover, slider] of [['volume-btn', 'volume-popover', 'volume-slider'],
    ['speed-btn', 'speed-popover', 'speed-slider']]) {
    await page.focus('#' + button);
    await page.keyboard.press('Enter');
    assert.equal(await isOpen(page, popover), true, popover);
    assert.equal(await page.getAttribute('#' + button, 'aria-expanded'), 'true');
    assert.equal(await focused(page), '#' + slider);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(page, popover), false, popover + ' after Escape');
    assert.equal(await page.getAttribute('#' + button, 'aria-expanded'), 'false');
    assert.equal(await focused(page), '#' + button);
  }
  const saved = await storedConfig(page);
  assert.deepEqual([saved.volume, saved.ttsSpeed], [95, 0.95]);
});

test('reply actions show while the reply has the focus, and always on touch screens', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: false });
  const { page } = h;
  await page.evaluate(() => { mireoPage.addMessage('One', 'user'); mireoPage.addMessage('Two', 'agent'); mireoPage.addMessage('Three', 'agent'); });
  const shown = () => page.$$eval('#messages .msg-actions', (bars) => bars.map((b) => getComputedStyle(b).visibility));
  assert.deepEqual(await shown(), ['hidden', 'hidden']);
  await page.focus('#msg-input');
  // Backwards from the message box: each reply in turn, its actions shown while it has the focus.
  const reply = () => page.evaluate(() => document.activeElement.firstChild.textContent);
  await page.keyboard.press('Shift+Tab');
  assert.deepEqual([await reply(), await shown()], ['Three', ['hidden', 'visible']]);
  await page.keyboard.press('Shift+Tab');
  assert.deepEqual([await reply(), await shown()], ['Two', ['visible', 'hidden']]);
  // Tab forward from a reply reaches its actions, then the next reply.
  const title = () => page.evaluate(() => document.activeElement.title);
  await page.keyboard.press('Tab');
  assert.deepEqual([await title(), await shown()], ['Copy', ['visible', 'hidden']]);
  await page.keyboard.press('Tab');
  assert.deepEqual([await title(), await shown()], ['Speak', ['visible', 'hidden']]);
  await page.keyboard.press('Tab');
  assert.deepEqual([await reply(), await shown()], ['Three', ['hidden', 'visible']]);

  const touch = await suite.open(t, { storage: ONBOARDED, widget: false, hasTouch: true });
  assert.equal(await touch.page.evaluate(() => matchMedia('(hover: none)').matches), true);
  await touch.page.evaluate(() => { mireoPage.addMessage('Two', 'agent'); mireoPage.addMessage('Three', 'agent'); });
  assert.deepEqual(await touch.page.$$eval('#messages .msg-actions', (bars) => bars.map((b) => getComputedStyle(b).visibility)),
    ['visible', 'visible']);
});

test('every control shows a focus ring when reached by keyboard', async (t) => {
  const ringOf = (page) => page.evaluate(() => {
    const el = document.activeElement;
    const visible = (x) => {
      const cs = getComputedStyle(x);
      return cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2;
    };
    // The message box draws its ring around its whole row.
    const target = el.id === 'msg-input' ? el.closest('.input-wrapper') : el;
    return { name: el.id || el.title || el.textContent.trim().slice(0, 20) || el.tagName, ring: visible(target) };
  });
  // The avatar frame's inside is the widget's own page; the body has no ring to show.
  const walk = async (page, n, key = 'Tab') => {
    const out = [];
    for (let i = 0; i < n; i++) {
      await page.keyboard.press(key);
      if (await page.evaluate(() => ['BODY', 'IFRAME'].includes(document.activeElement.tagName))) continue;
      out.push(await ringOf(page));
    }
    return out;
  };
  // Tab until `name` has the focus (how many presses the avatar frame takes depends on how far the widget's page
  // has loaded), at most `max` times.
  const walkTo = async (page, name, max = 40) => {
    const out = [];
    for (let i = 0; i < max && out.at(-1)?.name !== name; i++) out.push(...await walk(page, 1));
    return out;
  };
  const first = await suite.open(t, { storage: {}, widget: false });
  let rows = [await ringOf(first.page)].concat(await walk(first.page, 3));
  await first.page.focus('#ob-avatar');
  await first.page.keyboard.press('Enter');
  rows = rows.concat(await walk(first.page, (await controlsIn(first.page, '.onboarding-panel')).length));

  const h = await suite.open(t, { storage: ONBOARDED, widget: { provider: 'elevenlabs' } });
  const { page } = h;
  await waitUntil(() => page.isVisible('#speed-btn'), { message: 'speed button' });
  await page.evaluate(() => { mireoPage.addMessage('Hello', 'agent'); });
  await page.evaluate(() => document.activeElement.blur());
  rows = rows.concat(await walkTo(page, 'mic-btn'));
  await page.focus('#volume-btn');
  await page.keyboard.press('Enter');
  rows = rows.concat([await ringOf(page)], await walk(page, 1, 'Shift+Tab'), await walk(page, 2));
  await page.keyboard.press('Escape');
  await page.focus('#settings-btn');
  await page.keyboard.press('Enter');
  rows = rows.concat([await ringOf(page)], await walk(page, (await controlsIn(page, '.settings-panel')).length));

  const names = new Set(rows.map((r) => r.name));
  for (const required of ['ob-avatar', 'ob-next-0', 'ob-skip', 'ob-token', 'ob-back-1', 'avatar-title', 'chat-toggle-btn',
    'video-toggle-btn', 'volume-btn', 'speed-btn', 'settings-btn', 'Copy', 'Speak', 'msg-input', 'send-btn', 'mic-btn',
    'volume-slider', 'volume-reset', 'mute-btn', 'cfg-display-name', 'cfg-always-on-top', 'settings-save', 'settings-close']) {
    assert.ok(names.has(required), required + ' was not reached by Tab: ' + [...names].join(', '));
  }
  assert.deepEqual(rows.filter((r) => !r.ring).map((r) => r.name), []);
});

test('Tab through Settings: each control with its row wholly in the dialog\'s body, clear of the Save bar', async (t) => {
  // A short window, so that the body scrolls and the Save bar stands under it.
  const h = await suite.open(t, { storage: ONBOARDED, host: true, viewport: { width: 360, height: 480 } });
  const { page } = h;
  await page.click('#settings-btn');
  const clearOf = () => page.evaluate(() => {
    const el = document.activeElement;
    const body = document.querySelector('.settings-body').getBoundingClientRect();
    const row = (el.closest('.field, .checkbox-row, .gateway-tools, .link-pairing, .clear-confirm') || el).getBoundingClientRect();
    const save = document.getElementById('settings-save').getBoundingClientRect();
    return { name: el.id || el.textContent.trim(), inBody: !el.closest('.settings-body') ||
      (row.top >= body.top + 4 && row.bottom <= body.bottom - 4 && row.bottom <= save.top) };
  });
  const stops = [];
  for (let i = 0; i < (await controlsIn(page, '.settings-panel')).length; i++) {
    await page.keyboard.press('Tab');
    stops.push(await clearOf());
  }
  assert.ok(stops.some((s) => s.name === 'cfg-read-elsewhere'), 'the walk reached the lower part of the body');
  assert.deepEqual(stops.filter((s) => !s.inBody).map((s) => s.name), []);

  // A press of the pointer does not scroll: the pressed checkbox stays under it and takes the click.
  await page.evaluate(() => { document.querySelector('.settings-body').scrollTop = 0; });
  const box = await page.locator('#cfg-first-pause').boundingBox();
  const before = await page.isChecked('#cfg-first-pause');
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  assert.equal(await page.isChecked('#cfg-first-pause'), !before);
});
