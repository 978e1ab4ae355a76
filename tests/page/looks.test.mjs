// Page skeleton and looks: markup under the host's content policy, initial states, both layouts, the
// page-wide input rules; screenshots for the eye go to out/page-shots/ (not committed).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { PAGE_PATH, REPO_ROOT, usePageSuite, waitUntil } from './harness.mjs';

const suite = usePageSuite();
const ONBOARDED = { 'mireo-onboarded': '1' };
const SHOTS = path.join(REPO_ROOT, 'out/page-shots');

test('the markup holds no style attributes and loads cleanly under the content policy', async (t) => {
  const src = fs.readFileSync(PAGE_PATH, 'utf8');
  const markup = src.replace(/<style[\s\S]*?<\/style>/, '').replace(/<script>[\s\S]*?<\/script>/, '');
  assert.deepEqual(markup.match(/<[^>]*\sstyle\s*=/g), null);
  assert.equal((src.match(/<style/g) || []).length, 1);
  // One script that runs, and the catalog's data block, which never does.
  assert.equal((src.match(/<script>/g) || []).length, 1);
  assert.deepEqual(src.match(/<script[^>]*>/g), ['<script type="application/json" id="page-catalog">', '<script>']);
  assert.doesNotMatch(src, /^@include /m, 'every include of the template is resolved');
  assert.match(src, /<style nonce="__HOST_STYLE_NONCE__">/);
  assert.ok(src.trimEnd().endsWith('</script>\n</body>\n</html>'), 'the script is last in the body');

  const h = await suite.open(t, { storage: ONBOARDED, host: true });
  await waitUntil(() => h.page.evaluate(() => mireoPage.avatarReady), { message: 'ready' });
  const violations = h.consoleLines.filter((l) => /Content Security Policy|Refused/.test(l));
  assert.deepEqual(violations, []);
  assert.deepEqual(h.pageErrors, []);
});

test('initial states come from the style sheet', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: { autoReady: false } });
  const got = await h.page.evaluate(() => {
    const cs = (id) => getComputedStyle(document.getElementById(id));
    const hidden = ['speed-btn', 'stop-btn', 'speed-popover', 'speed-backdrop', 'volume-popover', 'volume-backdrop',
      'video-off-overlay', 'settings-overlay', 'onboarding-overlay'].filter((id) => cs(id).display !== 'none');
    return {
      notHidden: hidden,
      dot: [document.getElementById('status-dot').className, cs('status-dot').backgroundColor],
      loader: [cs('thinking-loader').opacity, cs('thinking-loader').pointerEvents],
      font: getComputedStyle(document.body).fontFamily,
      bg: getComputedStyle(document.body).backgroundColor,
      steps: [...document.querySelectorAll('.onboarding-step')].map((s) => getComputedStyle(s).display),
      frameSrc: document.getElementById('avatar-frame').getAttribute('src') !== '',
      thumbSrc: document.getElementById('video-off-thumb').getAttribute('src'),
      messages: document.getElementById('messages').children.length,
    };
  });
  assert.deepEqual(got.notHidden, []);
  assert.deepEqual(got.dot, ['', 'rgb(85, 85, 85)']);
  assert.deepEqual(got.loader, ['0', 'none']);
  assert.match(got.font, /^-apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, .*sans-serif$/);
  assert.equal(got.bg, 'rgb(10, 10, 15)');
  assert.deepEqual(got.steps, ['block', 'none', 'none']);
  assert.equal(got.thumbSrc, '');
  assert.equal(got.messages, 0);
});

test('status dot, mic states and stop button looks follow their classes', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: false });
  const dot = await h.page.evaluate(() => {
    const el = document.getElementById('status-dot');
    el.style.transition = 'none';
    return ['', 'connected', 'thinking', 'speaking', 'error'].map((c) => {
      el.className = c;
      const cs = getComputedStyle(el);
      return [c, cs.backgroundColor, cs.animationName, cs.animationDuration];
    });
  });
  assert.deepEqual(dot, [
    ['', 'rgb(85, 85, 85)', 'none', '0s'],
    ['connected', 'rgb(74, 222, 128)', 'none', '0s'],
    ['thinking', 'rgb(234, 179, 8)', 'pulse', '0.8s'],
    ['speaking', 'rgb(99, 102, 241)', 'pulse', '1.2s'],
    ['error', 'rgb(248, 113, 113)', 'none', '0s'],
  ]);
  const mic = await h.page.evaluate(() => {
    const el = document.getElementById('mic-btn');
    return ['listening', 'recording', 'processing', 'speaking'].map((c) => {
      el.className = 'input-btn inline-mic-btn ' + c;
      const cs = getComputedStyle(el);
      return [c, /linear-gradient/.test(cs.backgroundImage), cs.animationName];
    });
  });
  assert.deepEqual(mic, [['listening', true, 'none'], ['recording', true, 'voice-pulse-fast'],
    ['processing', true, 'none'], ['speaking', true, 'none']]);
  const stop = await h.page.evaluate(() => {
    const el = document.getElementById('stop-btn');
    el.classList.add('visible');
    return getComputedStyle(el).display;
  });
  assert.equal(stop, 'flex');
});

test('narrow layout up to 767 px, avatar and chat column side by side from 768 px; away, the chat takes the rest', async (t) => {
  const rects = async (width, away = false) => {
    const h = await suite.open(t, { storage: ONBOARDED, widget: away ? false : {}, viewport: { width, height: 640 } });
    await waitUntil(() => h.page.evaluate((a) => (a ? mireoPage.avatarAway : mireoPage.avatarReady), away),
      { message: away ? 'avatar away' : 'avatar ready' });
    await h.page.evaluate(() => mireoPage.setVideoOn(false));
    return h.page.evaluate(() => {
      const r = (id) => {
        const b = document.getElementById(id).getBoundingClientRect();
        return [Math.round(b.left), Math.round(b.top), Math.round(b.right), Math.round(b.bottom)];
      };
      return {
        avatar: r('avatar-container'),
        chat: r('chat-area'),
        overlay: r('video-off-overlay'),
        chatPointer: getComputedStyle(document.getElementById('chat-area')).pointerEvents,
      };
    });
  };
  const narrow = await rects(767);
  assert.deepEqual(narrow.avatar, [0, 0, 767, 640]);
  assert.deepEqual(narrow.overlay, [0, 0, 767, 640]);
  assert.equal(narrow.chat[0], 0);
  assert.equal(narrow.chat[2], 767);
  assert.equal(narrow.chat[3], 640);
  assert.ok(narrow.chat[1] >= 320, 'the chat area takes at most half the height: ' + narrow.chat);
  assert.equal(narrow.chatPointer, 'none');

  const wide = await rects(768);
  assert.deepEqual(wide.avatar, [0, 0, 512, 640]);
  assert.deepEqual(wide.overlay, [0, 0, 512, 640]);
  assert.deepEqual(wide.chat, [512, 40, 768, 640]);
  assert.equal(wide.chatPointer, 'auto');

  // Away, the avatar's area is a band under the top bar across the window, the chat below it down to the bottom,
  // and the video-off picture is not there to cover the bubbles.
  for (const width of [360, 1024]) {
    const away = await rects(width, true);
    assert.deepEqual(away.avatar, [0, 44, width, 120], 'band at ' + width);
    assert.deepEqual(away.chat, [0, 120, width, 640], 'chat at ' + width);
    assert.deepEqual(away.overlay, [0, 0, 0, 0], 'no overlay at ' + width);
  }
});

test('context menu only in bubbles and the message box; gestures never zoom', async (t) => {
  const h = await suite.open(t, { storage: ONBOARDED, widget: false });
  const got = await h.page.evaluate(() => {
    const bubble = document.createElement('div');
    bubble.className = 'msg agent';
    bubble.innerHTML = '<p>Hi <strong>there</strong></p>';
    document.getElementById('messages').appendChild(bubble);
    const prevented = (el, type = 'contextmenu') => {
      const e = new MouseEvent(type, { bubbles: true, cancelable: true });
      el.dispatchEvent(e);
      return e.defaultPrevented;
    };
    const result = {
      topbar: prevented(document.getElementById('topbar')),
      title: prevented(document.getElementById('avatar-title')),
      list: prevented(document.getElementById('messages')),
      bubbleText: prevented(bubble.querySelector('strong')),
      input: prevented(document.getElementById('msg-input')),
      settingsField: prevented(document.getElementById('cfg-avatar')),
      gestures: ['gesturestart', 'gesturechange', 'gestureend'].map((g) => {
        const e = new Event(g, { bubbles: true, cancelable: true });
        document.getElementById('chat-area').dispatchEvent(e);
        return e.defaultPrevented;
      }),
    };
    bubble.remove();
    return result;
  });
  assert.deepEqual(got, {
    topbar: true, title: true, list: true, bubbleText: false, input: false, settingsField: true, gestures: [true, true, true],
  });
});

test('screenshots of both window sizes', async (t) => {
  fs.mkdirSync(SHOTS, { recursive: true });
  const THUMB = 'data:image/svg+xml,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="90" height="90">'
    + '<rect width="90" height="90" fill="#e8d5c4"/><circle cx="45" cy="30" r="14" fill="#8b5e3c"/></svg>');
  for (const [w, hgt] of [[360, 640], [1024, 640]]) {
    const tag = w + 'x' + hgt;
    const viewport = { width: w, height: hgt };

    const first = await suite.open(t, { storage: {}, viewport });
    await first.page.screenshot({ path: path.join(SHOTS, tag + '-onboarding.png') });
    await first.page.click('#ob-next-0');
    await first.page.screenshot({ path: path.join(SHOTS, tag + '-onboarding-step1.png') });

    const h = await suite.open(t, {
      storage: { ...ONBOARDED, 'mireo-config': JSON.stringify({ ttsSpeed: 1.25, volume: 40 }) },
      viewport,
      widget: { provider: 'elevenlabs', thumbnail: THUMB },
    });
    const { page } = h;
    await waitUntil(() => page.isVisible('#speed-btn'), { message: 'speed button' });
    await waitUntil(() => page.evaluate(() => mireoPage.avatarReady), { message: 'ready' });
    // Sample chat content drawn with the page's own classes.
    await page.evaluate(() => {
      const list = document.getElementById('messages');
      const add = (cls, html) => {
        const el = document.createElement('div');
        el.className = 'msg ' + cls;
        el.innerHTML = html;
        list.appendChild(el);
        return el;
      };
      add('user', 'Hi! What can you do?');
      const agent = add('agent', '<p>I can <strong>talk</strong> with you and <em>answer</em> questions:</p><ul><li>use <code>code</code></li><li>lists</li></ul>');
      agent.insertAdjacentHTML('beforeend', '<div class="msg-actions"><button class="msg-action-btn">' + mireoPage.icon('copy') +
        '</button><button class="msg-action-btn">' + mireoPage.icon('speak') + '</button></div>');
      add('system', '⚠ HTTP 401');
      add('typing', '<div class="typing-dots"><span></span><span></span><span></span></div>');
      document.getElementById('chat-toggle-btn').classList.add('active');
      document.getElementById('status-dot').className = 'connected';
    });
    await page.screenshot({ path: path.join(SHOTS, tag + '-main.png') });
    await page.hover('.msg.agent');
    await page.screenshot({ path: path.join(SHOTS, tag + '-bubble-hover.png') });
    await page.click('#volume-btn');
    await page.screenshot({ path: path.join(SHOTS, tag + '-volume-popover.png') });
    await page.mouse.click(w / 2, hgt / 2);
    await page.click('#speed-btn');
    await page.screenshot({ path: path.join(SHOTS, tag + '-speed-popover.png') });
    await page.mouse.click(w / 2, hgt / 2);
    await page.click('#settings-btn');
    await page.screenshot({ path: path.join(SHOTS, tag + '-settings.png') });
    await page.click('#settings-close');
    await page.click('#video-toggle-btn');
    await page.evaluate(() => { document.dispatchEvent(new Event('thinking:start')); });
    await page.hover('#video-off-thumb-wrap');
    await page.screenshot({ path: path.join(SHOTS, tag + '-video-off.png') });
  }
  assert.ok(fs.readdirSync(SHOTS).filter((f) => f.endsWith('.png')).length >= 16);
});
