// What a screen reader gets (accessibility snapshots), text contrast on every screen, reduced motion and small
// windows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE_CONSTANTS, usePageSuite, waitUntil } from './harness.mjs';

const suite = usePageSuite();

/*
 * The snapshot holds every expected line, in this order. Lines may stand between them: rows and buttons that
 * other features add to these screens do not make the check fail, a missing or renamed one does.
 */
function assertSnapshotHolds(snapshot, expected, what) {
  const lines = snapshot.split('\n');
  let at = 0;
  for (const line of expected) {
    const found = lines.indexOf(line, at);
    assert.ok(found !== -1, what + ': "' + line + '" missing or out of order in\n' + snapshot);
    at = found + 1;
  }
}
const ONBOARDED = { 'mireo-onboarded': '1' };
const DEFAULT_ID = PAGE_CONSTANTS.defaultAvatarId;

/* A short conversation built by the page's own message list: a reply with a list and code, a system line. */
async function converse(page) {
  await page.evaluate(() => {
    addMessage('Hi! What can you do?', 'user');
    addMessage('I can **talk** with you:\n\n- use `code`\n- answer *questions*\n\nJust ask.', 'agent');
    addMessage('⚠ HTTP 401: unauthorized', 'system');
    document.getElementById('status-dot').className = 'connected';
  });
}

test('the dialog, onboarding and a conversation as a screen reader gets them', async (t) => {
  const first = await suite.open(t, { storage: {} });
  assertSnapshotHolds(await first.page.locator('#onboarding-overlay').ariaSnapshot(), [
    '- dialog "Welcome to Mireo":',
    '  - heading "Welcome to Mireo" [level=1]',
    '  - paragraph: Your AI avatar companion. Let\'s set you up.',
    '  - heading "Your Avatar" [level=2]',
    '  - paragraph: Enter your Semblanco avatar Short ID. You can find this in your dashboard.',
    '  - text: Avatar Short ID',
    '  - textbox "Avatar Short ID":',
    '    - /placeholder: e.g. ' + DEFAULT_ID,
    '    - text: ' + DEFAULT_ID,
    '  - paragraph:',
    '    - text: Get one free at',
    '    - link "' + new URL(PAGE_CONSTANTS.dashboardUrl).host + '":',
    '      - /url: ' + PAGE_CONSTANTS.dashboardUrl,
    '  - button "Next"',
    '  - button "Skip setup"',
  ], 'onboarding');
  // While onboarding shows, nothing behind it is reachable.
  assert.equal(await first.page.evaluate(() => document.getElementById('app').inert), true);

  const h = await suite.open(t, {
    storage: { ...ONBOARDED, 'mireo-config': JSON.stringify({ avatar: 'abc', displayName: 'Max', volume: 40 }) },
    host: { token: 'tk' },
  });
  const { page } = h;
  await waitUntil(() => page.evaluate(() => avatarReady), { message: 'ready' });
  await page.click('#settings-btn');
  assertSnapshotHolds(await page.locator('#settings-overlay').ariaSnapshot(), [
    '- dialog "Settings":',
    '  - heading "Settings" [level=2]',
    '  - button "Close"',
    '  - heading "Avatar" [level=3]',
    '  - text: Display Name',
    '  - textbox "Display Name":',
    '    - /placeholder: e.g. Max',
    '    - text: Max',
    '  - paragraph: Shown in the title bar. Defaults to the avatar\'s name.',
    '  - text: Semblanco Avatar ID',
    '  - textbox "Semblanco Avatar ID":',
    '    - /placeholder: ' + DEFAULT_ID,
    '    - text: abc',
    '  - paragraph:',
    '    - text: Find this in your',
    '    - link "Semblanco dashboard":',
    '      - /url: ' + PAGE_CONSTANTS.dashboardUrl,
    '    - text: (e.g. ' + DEFAULT_ID + ')',
    '  - heading "OpenClaw (AI Brain)" [level=3]',
    '  - text: Gateway URL (localhost/Tailscale)',
    '  - textbox "Gateway URL (localhost/Tailscale)":',
    '    - /placeholder: http://localhost:18789',
    '    - text: http://localhost:18789',
    '  - text: Gateway Token',
    '  - textbox "Gateway Token":',
    '    - /placeholder: From ~/.openclaw/openclaw.json',
    '    - text: tk',
    '  - heading "Window" [level=3]',
    '  - checkbox "Always on Top" [checked]',
    '  - text: Always on Top',
    '  - button "Save"',
  ], 'settings');
  await page.click('#settings-close');

  await converse(page);
  // The reply's actions are there for a screen reader once the reply has the focus, as they are for the eye.
  await page.click('#volume-btn');
  await page.focus('#messages .msg.agent');
  assertSnapshotHolds(await page.locator('#app').ariaSnapshot(), [
    '- \'img "Status: connected"\'',
    '- button "Max"',
    '- button "Toggle chat"',
    '- button "Toggle video"',
    '- button "Volume" [expanded]',
    '- button "Settings"',
    '- dialog "Volume":',
    '  - text: Volume',
    '  - button "Reset"',
    '  - slider "Volume": "40"',
    '  - text: 40%',
    '  - button "Mute"',
    '- iframe',
    '- log "Conversation":',
    '  - text: Hi! What can you do?',
    '  - paragraph:',
    '    - text: I can',
    '    - strong: talk',
    '    - text: "with you:"',
    '  - paragraph',
    '  - list:',
    '    - listitem:',
    '      - text: use',
    '      - code: code',
    '    - listitem:',
    '      - text: answer',
    '      - emphasis: questions',
    '  - text: Just ask.',
    '  - paragraph',
    '  - button "Copy"',
    '  - button "Speak"',
    '  - text: "⚠ HTTP 401: unauthorized"',
    '- textbox "Message":',
    '  - /placeholder: Talk to Max...',
    '- button "Send"',
    '- button "Voice mode"',
  ], 'conversation');
  assert.equal(await page.getAttribute('#volume-slider', 'aria-valuetext'), '40%');

  // Finished replies and system lines reach the polite live region, each as a line of its own; a text sent
  // twice is read twice.
  await page.evaluate(() => addMessage('⚠ HTTP 401: unauthorized', 'system'));
  const announced = await page.evaluate(() => {
    const region = document.getElementById('announcer');
    return { live: region.getAttribute('aria-live'), lines: [...region.children].map((p) => p.textContent) };
  });
  assert.deepEqual(announced, {
    live: 'polite',
    lines: ['I can talk with you:use codeanswer questionsJust ask.', '⚠ HTTP 401: unauthorized', '⚠ HTTP 401: unauthorized'],
  });
  // The user's own message and the typing bubble are not announced; the list itself is not a live region.
  assert.equal(await page.getAttribute('#messages', 'aria-live'), 'off');

  // The status dot's state as text.
  const labels = await page.evaluate(async () => {
    const dot = document.getElementById('status-dot');
    const out = [];
    for (const s of ['', 'thinking', 'speaking', 'error', 'connected']) {
      dot.className = s;
      await new Promise((r) => setTimeout(r, 0));
      out.push(dot.getAttribute('aria-label'));
    }
    return out;
  });
  assert.deepEqual(labels, ['Status: not connected', 'Status: thinking', 'Status: speaking', 'Status: error',
    'Status: connected']);
});

// ---------------------------------------------------------------------------------------------------------------
// Contrast

/*
 * Runs in the page: for every element that shows text (its own text nodes, an input's value or its placeholder),
 * the text colour is laid over the background it is drawn on, composed from the page's base colour up through
 * every ancestor's background colour. A gradient counts with the colour at its middle, where a centred text sits.
 * Opacity of ancestors is taken into the text colour. The result lists the texts below WCAG AA: 4.5:1, or 3:1
 * for large text (24 px, or 18.66 px bold).
 */
function contrastFailures() {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c || '');
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, bottom) => ({
    r: top.r * top.a + bottom.r * (1 - top.a),
    g: top.g * top.a + bottom.g * (1 - top.a),
    b: top.b * top.a + bottom.b * (1 - top.a),
    a: 1,
  });
  const mix = (x, y) => ({ r: (x.r + y.r) / 2, g: (x.g + y.g) / 2, b: (x.b + y.b) / 2, a: (x.a + y.a) / 2 });
  const lum = ({ r, g, b }) => {
    const ch = (v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
  };
  const ratio = (x, y) => { const [a, b] = [lum(x), lum(y)].sort((p, q) => q - p); return (a + 0.05) / (b + 0.05); };
  const hex = ({ r, g, b }) => '#' + [r, g, b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');

  const ownBackground = (el) => {
    const cs = getComputedStyle(el);
    const image = cs.backgroundImage;
    if (image && image.includes('gradient')) {
      const stops = image.match(/rgba?\([^)]+\)/g) || [];
      if (stops.length >= 2) return mix(parse(stops[0]), parse(stops[stops.length - 1]));
    }
    return parse(cs.backgroundColor);
  };
  const backgroundOf = (el) => {
    const chain = [];
    for (let e = el; e; e = e.parentElement) chain.unshift(e);
    let bg = parse(getComputedStyle(document.documentElement).backgroundColor);
    for (const e of chain) {
      const c = ownBackground(e);
      if (c && c.a > 0) bg = over(c, bg);
    }
    return bg;
  };
  const opacityOf = (el) => {
    let o = 1;
    for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  };
  const shown = (el) => {
    if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) return false;
    const r = el.getBoundingClientRect();
    // A box of a pixel or less is text kept for screen readers only.
    return r.width > 1 && r.height > 1 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
  };
  const onlyEmoji = (s) => /^[\p{Extended_Pictographic}\u200d\ufe0f\s]+$/u.test(s);

  const texts = [];
  for (const el of document.body.querySelectorAll('*')) {
    if (el.closest('script, style, svg') || !shown(el)) continue;
    if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) {
      if (['checkbox', 'range', 'radio', 'hidden'].includes(el.type)) continue;
      if (el.value) texts.push({ el, text: el.value, color: getComputedStyle(el).color });
      else if (el.placeholder) texts.push({ el, text: el.placeholder, color: getComputedStyle(el, '::placeholder').color });
      continue;
    }
    const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim();
    if (own && !onlyEmoji(own)) texts.push({ el, text: own, color: getComputedStyle(el).color });
  }
  const failures = [];
  for (const { el, text, color } of texts) {
    const cs = getComputedStyle(el);
    const size = parseFloat(cs.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
    const bg = backgroundOf(el);
    const fg = parse(color);
    fg.a *= opacityOf(el);
    const value = ratio(over(fg, bg), bg);
    const needed = large ? 3 : 4.5;
    if (value < needed) {
      const name = el.id ? '#' + el.id : el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
      failures.push(name + ' "' + text.slice(0, 40) + '": ' + hex(over(fg, bg)) + ' on ' + hex(bg) + ' = ' + value.toFixed(2) + ' < ' + needed);
    }
  }
  return { checked: texts.length, failures };
}

test('every text meets AA contrast against what it is drawn on, on every screen', async (t) => {
  const screens = [];
  const check = async (name, page, minTexts) => {
    const r = await page.evaluate(contrastFailures);
    screens.push({ name, ...r });
    assert.ok(r.checked >= minTexts, name + ': only ' + r.checked + ' texts found');
  };
  for (const viewport of [{ width: 360, height: 640 }, { width: 1024, height: 640 }]) {
    const tag = viewport.width + ' px: ';
    const first = await suite.open(t, { storage: {}, viewport, widget: { autoReady: false } });
    await first.page.emulateMedia({ reducedMotion: 'reduce' });
    await check(tag + 'onboarding step 0', first.page, 8);
    await first.page.click('#ob-next-0');
    await first.page.fill('#ob-token', '');
    await check(tag + 'onboarding step 1', first.page, 10);
    await first.page.click('#ob-next-1');
    await check(tag + 'onboarding step 2', first.page, 6);

    const h = await suite.open(t, {
      storage: { ...ONBOARDED, 'mireo-config': JSON.stringify({ ttsSpeed: 1.25 }) },
      viewport,
      widget: { provider: 'elevenlabs' },
    });
    const { page } = h;
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await waitUntil(() => page.isVisible('#speed-btn'), { message: 'speed button' });
    await converse(page);
    await page.evaluate(() => {
      // The lines that come with some replies and errors.
      addMessage('⚠ Could not reach OpenClaw', 'system', 'Is the gateway running?');
      const growing = createGrowingBubble();
      growing.show('A reply that was cut short');
      growing.finish('A reply that was cut short', 'Stopped.');
      showTypingIndicator();
    });
    await page.focus('#messages .msg.agent');
    await check(tag + 'conversation', page, 8);
    await page.click('#volume-btn');
    await page.click('#mute-btn');
    await check(tag + 'volume popover, muted', page, 10);
    await page.keyboard.press('Escape');
    await page.click('#speed-btn');
    await check(tag + 'speed popover', page, 10);
    await page.keyboard.press('Escape');
    await page.click('#settings-btn');
    await page.fill('#cfg-display-name', '');
    await check(tag + 'settings', page, 12);
    await page.keyboard.press('Escape');
    await page.evaluate(() => showAvatarUnreachable(true));
    await check(tag + 'avatar unreachable', page, 3);
  }
  const failing = screens.filter((s) => s.failures.length).map((s) => s.name + ':\n  ' + s.failures.join('\n  '));
  assert.deepEqual(failing, []);
});

// ---------------------------------------------------------------------------------------------------------------
// Reduced motion

test('reduced motion: the light glows without sweeping; nothing slides, scales or fades in', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: false });
  const { page } = h;
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.evaluate(() => document.dispatchEvent(new Event('thinking:start')));
  const glow = await page.evaluate(async () => {
    const frames = [];
    const sample = () => {
      const c = document.getElementById('thinking-loader');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let lit = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) lit++;
      return { lit, left: d[(7 * c.width + 5) * 4 + 3], right: d[(7 * c.width + c.width - 5) * 4 + 3] };
    };
    frames.push(sample());
    for (let i = 0; i < 5; i++) await new Promise((r) => requestAnimationFrame(r));
    frames.push(sample());
    return { frames, pending: thinking.frame, pos: thinking.pos };
  });
  // Lit across the whole width at once and the same five frames later: a steady glow, no frame request pending.
  assert.ok(glow.frames[0].left > 0 && glow.frames[0].right > 0, JSON.stringify(glow.frames[0]));
  assert.deepEqual(glow.frames[1], glow.frames[0]);
  assert.equal(glow.pending, null);
  // A resize clears the canvas; the glow is drawn again.
  await page.setViewportSize({ width: 400, height: 640 });
  await waitUntil(() => page.evaluate(() => {
    const c = document.getElementById('thinking-loader');
    return c.width === 400 && c.getContext('2d').getImageData(395, 7, 1, 1).data[3] > 0;
  }), { message: 'glow redrawn at the new width' });

  const looks = await page.evaluate(() => {
    addMessage('A reply', 'agent');
    showTypingIndicator();
    const mic = document.getElementById('mic-btn');
    mic.classList.add('recording');
    const cs = (el) => getComputedStyle(el);
    return {
      bubble: cs(document.querySelector('.msg.agent')).animationName,
      dot: cs(document.querySelector('.typing-dots span')).animationName,
      mic: cs(mic).animationName,
      transitions: ['send-btn', 'mute-btn', 'speed-reset', 'thinking-loader'].map((id) => cs(document.getElementById(id)).transitionDuration),
    };
  });
  assert.deepEqual(looks, { bubble: 'none', dot: 'typing-fade', mic: 'none', transitions: ['0s', '0s', '0s', '0s'] });
  await page.hover('#send-btn');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('send-btn')).transform), 'none');

  // Without the preference the light sweeps again, from the next start.
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await page.evaluate(() => {
    document.dispatchEvent(new Event('thinking:stop'));
    document.dispatchEvent(new Event('thinking:start'));
  });
  await waitUntil(() => page.evaluate(() => thinking.frame !== null && thinking.pos > 30), { message: 'the light sweeps' });
  await page.hover('#send-btn');
  await waitUntil(() => page.evaluate(() => getComputedStyle(document.getElementById('send-btn')).transform !== 'none'),
    { message: 'hover scaling back' });
});

// ---------------------------------------------------------------------------------------------------------------
// Small windows

test('small windows: Save stays inside the window, onboarding scrolls from its heading', async (t) => {
  const inside = (box, vp) => box && box.y >= 0 && box.x >= 0 && box.y + box.height <= vp.height && box.x + box.width <= vp.width;
  for (const viewport of [{ width: 320, height: 380 }, { width: 360, height: 640 }, { width: 360, height: 380 }]) {
    const tag = viewport.width + 'x' + viewport.height;
    const first = await suite.open(t, { storage: {}, viewport, widget: false });
    const { page } = first;
    await page.click('#ob-next-0');
    // The panel may be taller than the window; scrolled to the top its heading shows, at the bottom the last button.
    await page.evaluate(() => { document.getElementById('onboarding-overlay').scrollTop = 0; });
    const heading = await page.locator('#onboarding-title').boundingBox();
    assert.ok(inside(heading, viewport), tag + ': onboarding heading at ' + JSON.stringify(heading));
    await page.evaluate(() => { const o = document.getElementById('onboarding-overlay'); o.scrollTop = o.scrollHeight; });
    const skip = await page.locator('#ob-skip').boundingBox();
    assert.ok(inside(skip, viewport), tag + ': Skip setup at ' + JSON.stringify(skip));
    await page.click('#ob-skip');

    // Fields added to the dialog make its body longer; the footer with Save stays where it is.
    await page.click('#settings-btn');
    for (const extra of [0, 12]) {
      await page.evaluate((n) => {
        const body = document.querySelector('.settings-body');
        for (let i = 0; i < n; i++) {
          const f = document.createElement('div');
          f.className = 'field';
          f.innerHTML = '<label>Extra ' + i + '</label><input type="text">';
          body.appendChild(f);
        }
      }, extra);
      const save = await page.locator('#settings-save').boundingBox();
      const panel = await page.locator('.settings-panel').boundingBox();
      assert.ok(inside(save, viewport), tag + ' +' + extra + ' rows: Save at ' + JSON.stringify(save));
      assert.ok(save.y + save.height <= panel.y + panel.height, tag + ': Save below the panel\'s edge');
      assert.ok(await page.isVisible('#settings-close'), tag + ': the close button');
    }
    // The body scrolls to its last field.
    await page.evaluate(() => { const b = document.querySelector('.settings-body'); b.scrollTop = b.scrollHeight; });
    const lastField = await page.locator('.settings-body .field:last-child input').boundingBox();
    const footer = await page.locator('.settings-footer').boundingBox();
    assert.ok(lastField.y + lastField.height <= footer.y, tag + ': the last field scrolls clear of the footer');
  }
});
