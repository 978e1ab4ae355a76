// The page in another language: served with a catalog in which every text the sources mark is a marked form of
// itself, each screen the suite can reach holds no English that is not marked (but names, shortcut keys, addresses
// and what the user, the agent or the gateway wrote), and a catalog put in force while the page runs draws every
// text that stays on the screen anew; only lines already said keep the language they were said in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE_CONSTANTS, usePageSuite, waitUntil } from './harness.mjs';
import { startFakeGateway, gate, sse, status } from './fake-gateway.mjs';
import { findUnmarked, markedTexts, PSEUDO, pseudoCatalog } from './pseudo-catalog.mjs';

const suite = usePageSuite();
const TEXTS = markedTexts();
const CATALOG_A = pseudoCatalog(TEXTS, PSEUDO.a);
const CATALOG_B = pseudoCatalog(TEXTS, PSEUDO.b);

// Not translated: the names, the avatar's example ID, shortcut keys, addresses, HTTP's own words.
const ALLOW = ['\\bMireo\\b', '\\bOpenClaw\\b', '\\bSemblanco\\b', PAGE_CONSTANTS.defaultAvatarId, 'Ctrl\\+[\\w+]+',
  'https?://[^\\s)]+', '\\b[a-z0-9-]+(?:\\.[a-z0-9-]+)+\\b', '\\bHTTP \\d{3}\\b'];
// What was said stays as it was said: the chat's lines, a reply's note, what screen readers were told, an ask that
// ended; their controls (Send again) follow the language like the rest.
const SAID = '#announcer, .msg.system, .msg.user, .msg-note, .msg-source, .ask-card.settled, #caption';
const FOLLOWS = '.msg-line-btn';

// What the gateway and the agent say in this test is not in Latin letters, so that any English is the page's own.
const execAsk = () => ({
  kind: 'exec', id: 'a1', runId: 'run-elsewhere', createdAtMs: Date.now(), expiresAtMs: Date.now() + 30 * 60 * 1000,
  command: '触摸 /家', commandLength: 6, cwd: '/家', host: 'gateway', source: '電報', warnings: ['写文件。'],
  decisions: ['allow-once', 'allow-always', 'deny'], cut: false,
});
const questionAsk = () => ({
  kind: 'question', id: 'q1', runId: 'run-elsewhere', createdAtMs: Date.now(), expiresAtMs: Date.now() + 30 * 60 * 1000,
  questions: [
    { questionId: 'c', header: '颜色', question: '哪种颜色？', options: [{ label: '红' }, { label: '蓝' }], multiSelect: false,
      isOther: true },
    { questionId: 's', header: '大小', question: '哪些大小？', options: [{ label: '小' }, { label: '大' }], multiSelect: true,
      isOther: false },
  ],
});

/* Before the page's scripts: the host's desktop, with its facts, the two modes and a picture of the screen. */
function fakeDesktop() {
  if (window !== window.top || !window.__HOST__) return;
  const facts = { tray: true, startAtLogin: false, screenCapture: 'x11', summonShortcut: 'Ctrl+Alt+M', summonProblem: '',
    captureShortcut: '', captureProblem: '', talkShortcut: 'Ctrl+Alt+Shift+T', talkProblem: '', compact: false,
    compactShortcut: '', compactProblem: '', compactEdge: 10, ghost: false, ghostShortcut: 'Ctrl+Alt+Shift+G',
    ghostProblem: '', ghostUnavailable: '', composited: false, ghostWaysBack: ['tray', 'shortcut'],
    shortcutsThroughXwayland: true };
  const answer = async () => ({ ...facts });
  window.__harnessDesktop = {
    facts: answer, setMuted: answer, setStartAtLogin: answer, setSummonShortcut: answer, setCaptureShortcut: answer,
    setTalkShortcut: answer, setCompactShortcut: answer, setGhostShortcut: answer, notify: async () => null,
    withdrawNotice: async () => null,
    async setCompact(on) {
      facts.compact = on;
      return { ...facts };
    },
    captureScreen: async () => ({ mimeType: 'image/png', width: 1, height: 1, bytes: 68,
      data: 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==' }),
  };
}

/* Fails on any text of the page in English (and, after a switch, on any that kept the language before). */
async function expectMarked(page, marks, stale, what) {
  const problems = await page.evaluate(findUnmarked, { marks, stale, said: SAID, follows: FOLLOWS, allow: ALLOW });
  assert.deepEqual(problems, [], what + (stale ? ', after the switch' : ''));
}

/* The screen as it is, in the served language; then in another put in force at run time, and back again. */
async function inBothLanguages(page, what) {
  await expectMarked(page, PSEUDO.a, null, what);
  assert.equal(await page.evaluate((c) => mireoPage.useCatalog(c), CATALOG_B), true);
  assert.equal(await page.evaluate(() => [mireoPage.pageLanguage(), document.documentElement.lang].join()), 'fr,fr');
  await expectMarked(page, PSEUDO.b, PSEUDO.a, what);
  await page.evaluate((c) => mireoPage.useCatalog(c), CATALOG_A);
  await expectMarked(page, PSEUDO.a, PSEUDO.b, what + ', and back');
}

const onboarded = (gw) => ({ 'mireo-onboarded': '1', 'mireo-config': JSON.stringify({ openclaw: gw.url }) });

test('the main window, a conversation, its asks, Settings and the avatar alone: every text marked, and redrawn',
  async (t) => {
    const gw = await startFakeGateway({ cors: true });
    t.after(() => gw.close());
    const h = await suite.open(t, {
      catalog: CATALOG_A, storage: onboarded(gw), widget: { name: '阿娃' }, initScript: fakeDesktop,
      host: {
        token: 'test-token',
        commands: { test_gateway_connection: async () => JSON.stringify(['openclaw/助手']) },
        link: { status: { state: 'live', command: '批准 1' }, asks: [execAsk(), questionAsk()],
          request: async ({ method }) => (method === 'chat.history' ? { messages: [] } : {}) },
      },
    });
    const { page } = h;
    await waitUntil(() => page.evaluate(() => mireoPage.avatarReady && document.querySelectorAll('#messages .ask-card').length === 2),
      { message: 'the avatar ready and both asks shown' });
    await page.click('#volume-btn');
    await inBothLanguages(page, 'at start, with two asks waiting and the volume open');

    // The question answered elsewhere: its card is said; the approval still waits, and messages start turns again.
    await h.hostEvent({ type: 'link-ask', change: 'settled', id: 'q1', outcome: 'answered', by: '', answers: {} });
    await page.keyboard.press('Escape');

    // A gateway slow to begin: the typing indicator's line, then Stop and the reply's note.
    const held = gate();
    gw.stream(sse([{ until: held.promise }, '迟到。']));
    await page.evaluate(() => mireoPage.sendMessage('你好'));
    await waitUntil(() => page.$('#messages .typing .typing-wait'), { message: 'the slow start line' });
    await inBothLanguages(page, 'a turn whose gateway is slow to begin');
    await page.evaluate(() => mireoPage.stopTurn());
    held.open();

    // A reply, a failed turn with its hint and Send again, and a picture of the screen waiting to go.
    gw.stream(sse(['你好，', '朋友。']));
    await page.evaluate(() => mireoPage.sendMessage('再来'));
    await waitUntil(() => page.evaluate(() => document.querySelectorAll('#messages .msg.agent .msg-actions').length === 2),
      { message: 'the reply' });
    gw.stream(status(401, '拒绝'));
    await page.evaluate(() => mireoPage.sendMessage('又一次'));
    await waitUntil(() => page.$('#messages .msg.system .msg-line-btn'), { message: 'the failed turn\'s line' });
    await page.click('#screen-btn');
    await waitUntil(() => page.evaluate(() => mireoPage.screenPicture !== null), { message: 'the picture' });
    await inBothLanguages(page, 'a reply, a failed turn and a picture waiting');

    // Settings: its rows and hints, the desktop's rows, the live link's line, a test of the connection, Clear's ask.
    await page.evaluate(() => mireoPage.openSettings());
    await page.click('#cfg-test-connection');
    await waitUntil(() => page.evaluate(() => mireoPage.ui.cfgGatewayResult.classList.contains('ok')), { message: 'tested' });
    await page.click('#cfg-clear-conversation');
    await waitUntil(() => page.evaluate(() => mireoPage.ui.cfgScreenCaptureMethod.textContent !== ''),
      { message: 'the desktop rows' });
    await inBothLanguages(page, 'Settings');
    await page.evaluate(() => mireoPage.closeSettings());

    // The avatar alone, as a ghost.
    await h.hostEvent({ type: 'window-mode', compact: true, ghost: true });
    await waitUntil(() => page.evaluate(() => mireoPage.compactMode && mireoPage.ghostMode), { message: 'the modes' });
    await inBothLanguages(page, 'the avatar alone as a ghost');
  });

test('the first-start steps and the avatar away: every text marked, and redrawn', async (t) => {
  const first = await suite.open(t, { catalog: CATALOG_A, host: true, widget: {} });
  await waitUntil(() => first.page.evaluate(() => mireoPage.ui.onboardingOverlay.classList.contains('open')),
    { message: 'the first-start steps' });
  await inBothLanguages(first.page, 'the first step');
  await first.page.click('#ob-next-0');
  await first.page.fill('#ob-openclaw', 'no such place');
  await first.page.click('#ob-test-connection');
  await waitUntil(() => first.page.evaluate(() => mireoPage.ui.obGatewayResult.textContent !== ''), { message: 'the result' });
  await inBothLanguages(first.page, 'the gateway step, an address refused');

  // The avatar's site cannot be reached: the band, and Retry's try that ended without it. A turn that nothing
  // answers fails in the host's words, which the page shows in the language in force but for their detail.
  const refused = (url) => 'Request failed: error sending request for url (' + url + ')';
  const away = await suite.open(t, { catalog: CATALOG_A, widget: false, storage: { 'mireo-onboarded': '1' },
    host: { token: 'tok', commands: { http_post: async ({ url }) => { throw refused(url); } } } });
  await waitUntil(() => away.page.evaluate(() => mireoPage.avatarAway), { message: 'the avatar away' });
  await away.page.click('#avatar-retry');
  await waitUntil(() => away.page.evaluate(() => /⟦Tried at/.test(mireoPage.ui.avatarAwayStatus.textContent)),
    { message: 'the try that ended' });
  await away.page.evaluate(() => mireoPage.sendMessage('你好'));
  const line = await waitUntil(() => away.page.$$eval('#messages .msg.system', (ls) => ls.map((l) => l.textContent)
    .find((text) => text.includes('Request failed'))), { message: 'the failed turn' });
  assert.match(line, /^⚠ ⟦Request failed: error sending request for url \(http:\/\/localhost:18789\/.*\)⟧⟦No gateway answers/);
  await inBothLanguages(away.page, 'the avatar away, after a try, and a turn nothing answered');
});
