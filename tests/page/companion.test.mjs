// The avatar alone and the ghost as the page shows them: the top bar's switch (only where the host offers a
// desktop), the layout without the chat, the caption line under the avatar (the sentence being spoken, the line of
// what the agent does, kept until the next), the voice and back buttons that show on keyboard focus, the chat whole
// again on return, and Settings' rows for both shortcuts, which say what this desktop cannot do. The host's desktop
// is a fake that keeps the modes as the host would and answers with its facts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useConversationSuite, waitUntil } from './conversation-kit.mjs';
import { gate, sse } from './fake-gateway.mjs';

const suite = useConversationSuite();

/* Runs before the page's scripts: the host's desktop, its facts laid over by window.__factsOver (initArg). */
function fakeDesktop(over) {
  if (window !== window.top || !window.__HOST__) return;
  const facts = { tray: true, startAtLogin: false, screenCapture: 'x11', summonShortcut: 'Ctrl+Alt+M',
    summonProblem: '', captureShortcut: 'Ctrl+Alt+Shift+S', captureProblem: '', talkShortcut: 'Ctrl+Alt+Shift+T',
    talkProblem: '', compact: false, compactShortcut: 'Ctrl+Alt+Shift+A', compactProblem: '', compactEdge: 10,
    ghost: false, ghostShortcut: 'Ctrl+Alt+Shift+G', ghostProblem: '', ghostUnavailable: '', composited: true,
    ...over };
  window.__compactCalls = [];
  const answer = async () => ({ ...facts });
  window.__harnessDesktop = {
    facts: answer, setMuted: answer, setStartAtLogin: answer,
    setSummonShortcut: answer, setCaptureShortcut: answer, setTalkShortcut: answer,
    setCompactShortcut: answer, setGhostShortcut: answer,
    async setCompact(on) {
      window.__compactCalls.push(on);
      facts.compact = on;
      return { ...facts };
    },
    captureScreen: () => Promise.reject('no pictures here'),
  };
}

const open = (t, facts = {}, options = {}) =>
  suite.open(t, { cors: false, host: true, initScript: fakeDesktop, initArg: facts, ...options });

const hostEvent = (page, detail) =>
  page.evaluate((d) => window.dispatchEvent(new CustomEvent('mireo:host', { detail: d })), detail);
const display = (page, id) => page.$eval('#' + id, (e) => getComputedStyle(e).display);
const caption = (page) => page.evaluate(() => ({
  text: mireoPage.ui.captionText.textContent,
  shown: getComputedStyle(mireoPage.ui.caption).visibility === 'visible',
}));
const waitCaption = (page, text) => waitUntil(async () => {
  const c = await caption(page);
  return c.shown && c.text === text;
}, { message: 'the caption "' + text + '" (shows ' + JSON.stringify(text) + ')' });
const announced = (page) => page.$$eval('#announcer p', (ps) => ps.map((p) => p.textContent));

test('the top bar\'s switch is there only with the host\'s desktop, and is named', async (t) => {
  const plain = await suite.open(t, { cors: true });
  assert.equal(await display(plain.page, 'compact-btn'), 'none');

  const { page } = await open(t);
  await waitUntil(async () => (await display(page, 'compact-btn')) !== 'none', { message: 'the switch offered' });
  assert.match(await page.$eval('#compact-btn', (b) => b.getAttribute('aria-label')), /^Avatar alone/);
  assert.equal(await page.evaluate(() => document.body.classList.contains('compact')), false);
});

test('the avatar alone: no chat, the caption follows what is spoken and done, the buttons come with the keyboard, and the chat is whole on return', async (t) => {
  const { page, gw, widget } = await open(t);
  await waitUntil(async () => (await display(page, 'compact-btn')) !== 'none', { message: 'the switch offered' });
  // Entered from the keyboard, with the pointer outside the window (over it, it would show the buttons too).
  await page.mouse.move(-1, -1);
  await page.focus('#compact-btn');
  await page.keyboard.press('Enter');
  await waitUntil(() => page.evaluate(() => mireoPage.compactMode && document.body.classList.contains('compact')),
    { message: 'the avatar alone' });
  assert.deepEqual(await page.evaluate(() => window.__compactCalls), [true]);
  assert.deepEqual([await display(page, 'topbar'), await display(page, 'chat-area')], ['none', 'none']);
  assert.deepEqual(await page.$eval('#caption', (c) => [c.getAttribute('role'), c.getAttribute('aria-live')]),
    ['status', 'polite']);
  assert.ok((await announced(page)).some((a) => a.startsWith('Avatar alone.')));

  // A reply: each sentence is the caption while it is spoken, and the last one stays once the avatar is silent.
  gw.stream(sse(['The first sentence. ', 'And the second one.']));
  await page.evaluate(() => mireoPage.sendMessage('hello'));
  const spoken = await widget.waitForSpeaks(2);
  assert.deepEqual(spoken, ['The first sentence.', 'And the second one.']);
  await waitCaption(page, 'And the second one.');
  await waitUntil(() => page.evaluate(() => !mireoPage.processing), { message: 'the turn over' });
  await waitCaption(page, 'And the second one.');
  // The line of what the agent does while it works takes its place, and stays after the work is done.
  await page.evaluate(() => {
    mireoPage.showTypingIndicator();
    mireoPage.showActivity('Reading notes.md');
    mireoPage.hideTypingIndicator();
  });
  await waitCaption(page, 'Reading notes.md');

  // The switch that had the focus is gone: the way back has it, and with it the buttons show; both are named.
  const focused = () => page.evaluate(() => document.activeElement && document.activeElement.id);
  const opacity = () => page.$eval('#compact-controls', (c) => getComputedStyle(c).opacity);
  assert.equal(await focused(), 'compact-full-btn');
  await waitUntil(async () => (await opacity()) === '1', { message: 'the buttons shown on keyboard focus' });
  assert.deepEqual(await page.$$eval('#compact-controls button', (bs) => bs.filter((b) => !b.hidden)
    .map((b) => b.getAttribute('aria-label'))), ['Type a message', 'Voice mode', 'Back to the full window']);
  // Without the focus (and without the pointer) they are out of sight.
  await page.evaluate(() => document.activeElement.blur());
  await waitUntil(async () => (await opacity()) === '0', { message: 'the buttons hidden again' });
  await page.focus('#compact-full-btn');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'compact-mic-btn');
  await page.keyboard.press('Tab');

  // Back: the chat shows the whole turn, its reply in view, and the focus goes to the switch that took its place.
  await page.keyboard.press('Enter');
  await waitUntil(() => page.evaluate(() => !document.body.classList.contains('compact')), { message: 'the full window' });
  assert.deepEqual(await page.evaluate(() => window.__compactCalls), [true, false]);
  assert.deepEqual(await page.$$eval('#messages .msg.user, #messages .msg.agent', (ms) => ms.map((m) => m.firstChild.textContent)),
    ['hello', 'The first sentence. And the second one.']);
  assert.equal(await focused(), 'compact-btn');
  await waitUntil(() => page.evaluate(() => {
    const list = mireoPage.ui.messages.getBoundingClientRect();
    const reply = document.querySelector('#messages .msg.agent').getBoundingClientRect();
    return reply.bottom <= list.bottom + 1 && reply.top >= list.top;
  }), { message: 'the reply in view' });
});

test('the avatar alone is typed to: a key opens its message box, Enter sends, Stop and Escape end the reply', async (t) => {
  const { page, gw } = await open(t, { compact: true });
  await waitUntil(() => page.evaluate(() => mireoPage.compactMode), { message: 'the avatar alone from the start' });
  const state = () => page.evaluate(() => ({
    typing: document.body.classList.contains('compact-typing'),
    box: getComputedStyle(mireoPage.ui.msgInput).display !== 'none' && mireoPage.ui.msgInput.getClientRects().length > 0,
    list: mireoPage.ui.messages.getClientRects().length > 0,
    stop: !mireoPage.ui.compactStopBtn.hidden,
    focused: document.activeElement && document.activeElement.id,
  }));
  assert.deepEqual(await state(), { typing: false, box: false, list: false, stop: false, focused: '' });

  // A key typed with the way back focused opens the box, with the key's character in it.
  await page.focus('#compact-full-btn');
  await page.keyboard.type('Hi');
  assert.deepEqual(await state(), { typing: true, box: true, list: false, stop: false, focused: 'msg-input' });
  assert.equal(await page.inputValue('#msg-input'), 'Hi');

  // Enter sends as from the full window; while the reply runs, Stop shows, and Escape in the box stops it.
  const held = gate();
  gw.stream(sse(['Part one. ', { until: held.promise }, 'never shown']));
  await page.keyboard.press('Enter');
  await waitUntil(async () => (await state()).stop, { message: 'Stop shown while the reply runs' });
  await waitUntil(() => page.evaluate(() => [...document.querySelectorAll('#messages .msg.agent')]
    .some((m) => m.textContent.includes('Part one.'))), { message: 'the reply begun' });
  await page.keyboard.press('Escape');
  await waitUntil(() => page.evaluate(() => !mireoPage.processing), { message: 'stopped by Escape' });
  assert.deepEqual(await state(), { typing: true, box: true, list: false, stop: false, focused: 'msg-input' });
  assert.equal(gw.chatRequests().at(-1).json.messages.at(-1).content, 'Hi');
  held.open();

  // Stop by the keyboard, from the buttons: Tab to it and press it.
  const again = gate();
  gw.stream(sse(['Second. ', { until: again.promise }, 'never shown']));
  await page.keyboard.type('More');
  await page.keyboard.press('Enter');
  await waitUntil(async () => (await state()).stop, { message: 'Stop shown again' });
  await page.focus('#compact-stop-btn');
  await page.keyboard.press('Enter');
  await waitUntil(() => page.evaluate(() => !mireoPage.processing), { message: 'stopped by its button' });
  again.open();
  assert.deepEqual(await page.$$eval('#messages .msg.agent .msg-note', (ns) => ns.map((n) => n.textContent)),
    ['Stopped.', 'Stopped.']);

  // Escape with no reply running closes the box; its button opens it again, and the full window has its own.
  await page.focus('#msg-input');
  await page.keyboard.press('Escape');
  assert.deepEqual(await state(), { typing: false, box: false, list: false, stop: false, focused: 'compact-type-btn' });
  await page.keyboard.press('Enter');
  assert.equal((await state()).typing, true);
  await page.evaluate(() => mireoPage.setCompact(false));
  await waitUntil(() => page.evaluate(() => !document.body.classList.contains('compact')), { message: 'the full window' });
  assert.equal((await state()).typing, false);
});

test('Settings brings the full window back; a long caption moves on a line at a time', async (t) => {
  const { page } = await open(t, { compact: true }, { clock: true });
  await waitUntil(() => page.evaluate(() => mireoPage.compactMode), { message: 'the avatar alone from the start' });

  const long = Array.from({ length: 12 }, (_, i) => 'Word' + i + ' of a sentence that goes on.').join(' ');
  await page.evaluate((text) => mireoPage.showCaption(text), long);
  await waitCaption(page, long);
  const top = () => page.$eval('#caption-text', (c) => c.scrollTop);
  assert.equal(await top(), 0, 'it starts at its first line');
  await page.clock.runFor(60000);
  assert.ok((await top()) > 0, 'it moved on');
  assert.equal(await page.$eval('#caption-text', (c) => c.scrollTop + c.clientHeight >= c.scrollHeight - 1), true,
    'it ends at its last line');

  await page.evaluate(() => mireoPage.openSettings());
  await waitUntil(() => page.evaluate(() => !mireoPage.compactMode), { message: 'the full window for Settings' });
  assert.deepEqual(await page.evaluate(() => window.__compactCalls), [false]);
});

test('the ghost shows on the window and is said to screen readers; a refusal is said in the chat and the caption', async (t) => {
  const { page } = await open(t, { compact: true });
  await waitUntil(() => page.evaluate(() => mireoPage.compactMode), { message: 'the avatar alone' });
  const sign = () => page.evaluate(() => [document.body.classList.contains('ghost'),
    getComputedStyle(mireoPage.ui.ghostBadge).display, getComputedStyle(document.body, '::after').borderTopStyle,
    getComputedStyle(mireoPage.ui.compactControls).display]);
  assert.deepEqual(await sign(), [false, 'none', 'none', 'flex']);
  await hostEvent(page, { type: 'window-mode', compact: true, ghost: true });
  await waitUntil(() => page.evaluate(() => mireoPage.ghostMode), { message: 'the ghost' });
  // A badge and a dashed frame, without a compositor too; the buttons that could not be pressed are gone.
  assert.deepEqual(await sign(), [true, 'flex', 'dashed', 'none']);
  assert.ok((await announced(page)).some((a) => a.startsWith('Ghost on')));
  await hostEvent(page, { type: 'window-mode', compact: true, ghost: false, reason: 'Ghost stays off: no way back.' });
  await waitUntil(() => page.evaluate(() => !mireoPage.ghostMode), { message: 'no ghost' });
  assert.deepEqual(await sign(), [false, 'none', 'none', 'flex']);
  await waitCaption(page, '⚠ Ghost stays off: no way back.');
  assert.ok((await page.$$eval('#messages .msg.system', (ms) => ms.map((m) => m.firstChild.textContent)))
    .includes('⚠ Ghost stays off: no way back.'));
});

test('Settings › Desktop: the two shortcuts\' rows show what the host has and what this desktop cannot do', async (t) => {
  const cases = [
    { what: 'both working', facts: {},
      compact: { value: 'Ctrl+Alt+Shift+A', disabled: false, status: /^Shows the avatar alone/ },
      ghost: { value: 'Ctrl+Alt+Shift+G', disabled: false, status: /^Lets clicks pass through/ } },
    { what: 'no input shapes', facts: { ghostUnavailable: 'This desktop cannot let clicks pass through a window.' },
      compact: { value: 'Ctrl+Alt+Shift+A', disabled: false, status: /^Shows the avatar alone/ },
      ghost: { value: 'Ctrl+Alt+Shift+G', disabled: true, status: /^⚠ This desktop cannot let clicks pass through/ } },
    { what: 'no tray, no ghost shortcut', facts: { tray: false, ghostShortcut: '', compactShortcut: '' },
      compact: { value: '', disabled: false, status: /^Off\. Type a shortcut/ },
      ghost: { value: '', disabled: false, status: /Without a tray, ghost needs this shortcut/ } },
    { what: 'no compositor', facts: { composited: false },
      compact: { value: 'Ctrl+Alt+Shift+A', disabled: false, status: /^Shows the avatar alone/ },
      ghost: { value: 'Ctrl+Alt+Shift+G', disabled: false, status: /the window does not fade\.$/ } },
    { what: 'a shortcut another program holds', facts: { compactProblem: 'Another program holds Ctrl+Alt+Shift+A.' },
      compact: { value: 'Ctrl+Alt+Shift+A', disabled: false, status: /^⚠ Another program holds/ },
      ghost: { value: 'Ctrl+Alt+Shift+G', disabled: false, status: /^Lets clicks pass through/ } },
    // Which sure ways back out of a ghost this desktop has, as the host counts them.
    { what: 'ways back: the tray and the shortcut', facts: { ghostWaysBack: ['shortcut', 'tray'] },
      compact: { value: 'Ctrl+Alt+Shift+A', disabled: false, status: /^Shows the avatar alone/ },
      ghost: { value: 'Ctrl+Alt+Shift+G', disabled: false,
        status: /^Lets clicks pass through.* Ways back out of ghost on this desktop: the tray's menu and this shortcut\.$/ } },
    { what: 'ways back on Wayland: the tray only', facts: { ghostWaysBack: ['tray'], shortcutsThroughXwayland: true },
      compact: { value: 'Ctrl+Alt+Shift+A', disabled: false, status: /^Shows the avatar alone/ },
      ghost: { value: 'Ctrl+Alt+Shift+G', disabled: false,
        status: /Ways back out of ghost on this desktop: the tray's menu\. On this Wayland desktop Mireo's shortcuts reach it only while an X11 window has the focus, so none of them counts as a way back\.$/ } },
    { what: 'no way back on Wayland without a tray', facts: { tray: false, ghostWaysBack: [], shortcutsThroughXwayland: true },
      compact: { value: 'Ctrl+Alt+Shift+A', disabled: false, status: /^Shows the avatar alone/ },
      ghost: { value: 'Ctrl+Alt+Shift+G', disabled: false,
        status: /This desktop has no sure way back out of ghost right now, so ghost stays off\. On this Wayland/ } },
    { what: 'the shortcut alone', facts: { tray: false, ghostWaysBack: ['shortcut'] },
      compact: { value: 'Ctrl+Alt+Shift+A', disabled: false, status: /^Shows the avatar alone/ },
      ghost: { value: 'Ctrl+Alt+Shift+G', disabled: false, status: /this shortcut \(there is no tray\)\.$/ } },
  ];
  for (const c of cases) {
    const { page } = await open(t, c.facts);
    await page.evaluate(() => mireoPage.openSettings());
    for (const name of ['compact', 'ghost']) {
      const row = () => page.evaluate((n) => ({
        value: document.getElementById('cfg-' + n + '-shortcut').value,
        disabled: document.getElementById('cfg-' + n + '-shortcut').disabled,
        status: document.getElementById('cfg-' + n + '-shortcut-status').textContent,
        label: document.querySelector('label[for="cfg-' + n + '-shortcut"]').textContent,
      }), name);
      await waitUntil(async () => (await row()).status !== '', { message: c.what + ': the ' + name + ' row filled' });
      const got = await row();
      assert.equal(got.value, c[name].value, c.what + ': ' + name);
      assert.equal(got.disabled, c[name].disabled, c.what + ': ' + name);
      assert.match(got.status, c[name].status, c.what + ': ' + name);
      assert.ok(got.label.length > 0, c.what + ': ' + name + ' is labelled');
    }
  }
});
