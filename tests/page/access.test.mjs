// What a screen reader gets (accessibility snapshots), text contrast on every screen, reduced motion and small
// windows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { PAGE_CONSTANTS, REPO_ROOT, usePageSuite, waitUntil } from './harness.mjs';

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
    mireoPage.addMessage('Hi! What can you do?', 'user');
    mireoPage.addMessage('I can **talk** with you:\n\n- use `code`\n- answer *questions*\n\nJust ask.', 'agent');
    mireoPage.addMessage('⚠ HTTP 401: unauthorized', 'system');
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
  await waitUntil(() => page.evaluate(() => mireoPage.avatarReady), { message: 'ready' });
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
    '- \'img "Status: Connected. Avatar ready. Live link off"\'',
    '- button "Max"',
    '- button "Chat" [pressed]',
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
  await page.evaluate(() => mireoPage.addMessage('⚠ HTTP 401: unauthorized', 'system'));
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

  // The status dot's state as text, with what its tooltip says.
  const labels = await page.evaluate(() => {
    const dot = document.getElementById('status-dot');
    return ['thinking', 'speaking', 'error', ''].map((s) => {
      mireoPage.setStatusDot(s);
      return [dot.className, dot.getAttribute('aria-label'), dot.title];
    });
  });
  assert.deepEqual(labels, [
    // The host's link is off here, and the label says so after the avatar's state.
    ['thinking', 'Status: Thinking. Avatar ready. Live link off', 'Thinking · Avatar ready · Live link off'],
    ['speaking', 'Status: Speaking. Avatar ready. Live link off', 'Speaking · Avatar ready · Live link off'],
    ['error', 'Status: Something went wrong. Avatar ready. Live link off', 'Something went wrong · Avatar ready · Live link off'],
    ['connected', 'Status: Connected. Avatar ready. Live link off', 'Connected · Avatar ready · Live link off'],
  ]);
});

// ---------------------------------------------------------------------------------------------------------------
// Contrast

// The checks the real window runs too (tests/e2e/looks_e2e_test.cpp), loaded into the page before use.
const LOOKS_CHECKS = fs.readFileSync(path.join(REPO_ROOT, 'tests/page/looks-checks.js'), 'utf8');

test('every screen: AA contrast for every text, controls drawn by the page, nothing overlapping or cut off', async (t) => {
  const screens = [];
  const check = async (name, page, minTexts) => {
    await page.evaluate(LOOKS_CHECKS);
    const r = await page.evaluate(() => {
      const contrast = mireoLooks.contrastFailures();
      const layout = mireoLooks.layoutFailures();
      return { checked: contrast.checked, failures: [...contrast.failures, ...layout.failures] };
    });
    screens.push({ name, ...r });
    assert.ok(r.checked >= minTexts, name + ': only ' + r.checked + ' texts found');
  };
  for (const viewport of [{ width: 360, height: 640 }, { width: 1024, height: 640 }]) {
    const tag = viewport.width + ' px: ';
    const first = await suite.open(t, { storage: {}, viewport, widget: { autoReady: false }, host: { token: '' } });
    await first.page.emulateMedia({ reducedMotion: 'reduce' });
    await check(tag + 'onboarding step 0', first.page, 8);
    await first.page.click('#ob-next-0');
    await first.page.fill('#ob-token', '');
    await check(tag + 'onboarding step 1', first.page, 10);
    await first.page.evaluate(() => mireoPage.showGatewayResult(mireoPage.gatewayForms.ob, 'No gateway answers at this address. Is OpenClaw running?', 'error'));
    await check(tag + 'onboarding step 1, a failed test', first.page, 11);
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
      mireoPage.addMessage('⚠ Could not reach OpenClaw', 'system', 'Is the gateway running?');
      const growing = mireoPage.createGrowingBubble();
      growing.show('A reply that was cut short');
      growing.finish('A reply that was cut short', 'Stopped.');
      mireoPage.showTypingIndicator();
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
    await page.evaluate(() => {
      mireoPage.showGatewayResult(mireoPage.gatewayForms.cfg, 'Connected. Agents: main, work.', 'ok');
      const body = document.querySelector('.settings-body');
      body.scrollTop = body.scrollHeight;
    });
    await check(tag + 'settings scrolled to the bottom', page, 8);
    await page.keyboard.press('Escape');
    await page.evaluate(() => mireoPage.showAvatarUnreachable(true));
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
    return { frames, pending: mireoPage.thinking.frame, pos: mireoPage.thinking.pos };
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
    mireoPage.addMessage('A reply', 'agent');
    mireoPage.showTypingIndicator();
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
  await waitUntil(() => page.evaluate(() => mireoPage.thinking.frame !== null && mireoPage.thinking.pos > 30), { message: 'the light sweeps' });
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
