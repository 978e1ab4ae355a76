// A picture of the screen over the live link: an attachment of chat.send in the gateway's own shape, sent once;
// an error event of the run gives text and picture back. The host is a fake whose link is live and whose desktop
// hands out the pictures a test queues.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageSuite, waitUntil } from './harness.mjs';

const suite = usePageSuite();

function fakeDesktop() {
  if (window !== window.top || !window.__HOST__) return;
  window.__captures = [];
  window.__HOST__.desktop = {
    facts: async () => ({}),
    setMuted: async () => ({}),
    captureScreen: () => Promise.resolve(window.__captures.shift()),
  };
}

async function openLive(t) {
  const sent = [];
  const link = {
    status: { state: 'live' },
    request: async (args) => {
      sent.push(args);
      if (args.method === 'chat.history') return { messages: [] };
      if (args.method === 'chat.send') return { runId: args.params.idempotencyKey, status: 'started' };
      throw 'unexpected ' + args.method;
    },
  };
  const h = await suite.open(t, {
    storage: { 'mireo-onboarded': '1', 'mireo-config': JSON.stringify({ openclaw: 'http://127.0.0.1:18789' }) },
    widget: {}, host: { token: 'tok', link }, initScript: fakeDesktop,
  });
  const sends = () => sent.filter((a) => a.method === 'chat.send');
  const run = async (n) => {
    await waitUntil(() => sends().length >= n, { message: n + ' chat.send' });
    return sends()[n - 1].params.idempotencyKey;
  };
  const event = (runId, payload) => h.hostEvent({ type: 'link-event', event: 'chat',
    payload: { runId, sessionKey: 'agent:main:main', agentId: 'main', seq: 9, ...payload } });
  const final = (runId, text) => event(runId, { state: 'final', message: { role: 'assistant', content: [{ type: 'text', text }] } });
  return { ...h, sends, run, event, final };
}

async function capture(page) {
  const data = await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 32;
    canvas.height = 18;
    canvas.getContext('2d').fillRect(0, 0, 32, 18);
    const picture = { mimeType: 'image/png', data: canvas.toDataURL('image/png').split(',')[1], width: 32, height: 18 };
    window.__captures.push(picture);
    mireoPage.ui.screenBtn.click();
    return picture.data;
  });
  await waitUntil(() => page.evaluate(() => mireoPage.ui.screenPicture.classList.contains('shown')), { message: 'the picture shown' });
  return data;
}

test('over the live link the picture is an attachment of chat.send, sent once', async (t) => {
  const h = await openLive(t);
  const data = await capture(h.page);
  await h.page.evaluate(() => mireoPage.sendMessage('What is this?'));
  const first = await h.run(1);
  assert.deepEqual(h.sends()[0].params, { sessionKey: 'agent:main:main', message: 'What is this?', idempotencyKey: first,
    attachments: [{ type: 'image', mimeType: 'image/png', fileName: 'screen.png', content: data }] });
  await h.final(first, 'A black box.');
  await waitUntil(() => h.page.evaluate(() => !mireoPage.processing), { message: 'the turn to end' });

  await h.page.evaluate(() => mireoPage.sendMessage('And now?'));
  const second = await h.run(2);
  assert.deepEqual(h.sends()[1].params, { sessionKey: 'agent:main:main', message: 'And now?', idempotencyKey: second });
});

test('an error event of the run gives the text and the picture back, with one line', async (t) => {
  const h = await openLive(t);
  const data = await capture(h.page);
  await h.page.evaluate(() => mireoPage.sendMessage('Read this for me'));
  const runId = await h.run(1);
  await h.event(runId, { state: 'error', errorMessage: 'The model does not accept images.' });
  await waitUntil(() => h.page.evaluate(() => !mireoPage.processing && mireoPage.ui.screenPicture.classList.contains('shown')),
    { message: 'the picture back' });
  const lines = await h.page.$$eval('#messages .msg.system', (els) => els.map((el) => [el.firstChild.textContent,
    el.querySelector('.msg-hint')?.textContent]));
  assert.deepEqual(lines, [['⚠ The model does not accept images.', 'Your text and the picture are back in the message box, to send again.']]);
  assert.equal(await h.page.evaluate(() => mireoPage.ui.msgInput.value), 'Read this for me');
  assert.equal(await h.page.evaluate(() => mireoPage.screenPicture.data), data);
});
