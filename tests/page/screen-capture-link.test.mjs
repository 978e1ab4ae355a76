// A picture of the screen while the live link is live: with a message, an image part of its request through the
// HTTP door, sent once; with a chat command, an attachment of chat.send in the gateway's own shape, and an error
// event of that run gives text and picture back. The host is a fake whose link is live and whose desktop hands
// out the pictures a test queues; the HTTP door is a fake gateway on loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageSuite, waitUntil } from './harness.mjs';
import { sse, startFakeGateway } from './fake-gateway.mjs';

const suite = usePageSuite();

function fakeDesktop() {
  if (window !== window.top || !window.__HOST__) return;
  window.__captures = [];
  window.__harnessDesktop = {
    facts: async () => ({}),
    setMuted: async () => ({}),
    captureScreen: () => Promise.resolve(window.__captures.shift()),
  };
}

async function openLive(t) {
  const gw = await startFakeGateway({ cors: true });
  t.after(() => gw.close());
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
    storage: { 'mireo-onboarded': '1', 'mireo-config': JSON.stringify({ openclaw: gw.url }) },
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
  return { ...h, gw, sends, run, event, final };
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

test('while the link is live the picture goes with a message through the HTTP door, once', async (t) => {
  const h = await openLive(t);
  const data = await capture(h.page);
  h.gw.stream(sse(['A black box.']));
  await h.page.evaluate(() => mireoPage.sendMessage('What is this?'));
  await waitUntil(() => h.page.evaluate(() => !mireoPage.processing && mireoPage.conversationHistory.length === 2),
    { message: 'the turn to end' });
  assert.deepEqual(h.gw.chatRequests()[0].json.messages, [{ role: 'user', content: [
    { type: 'text', text: 'What is this?' }, { type: 'image_url', image_url: { url: 'data:image/png;base64,' + data } }] }]);
  assert.equal(h.sends().length, 0);

  h.gw.stream(sse(['Nothing.']));
  await h.page.evaluate(() => mireoPage.sendMessage('And now?'));
  await waitUntil(() => h.gw.chatRequests().length === 2, { message: 'the second request' });
  assert.deepEqual(h.gw.chatRequests()[1].json.messages, [{ role: 'user', content: 'And now?' }]);
});

test('with a chat command the picture is an attachment of chat.send, sent once', async (t) => {
  const h = await openLive(t);
  const data = await capture(h.page);
  await h.page.evaluate(() => mireoPage.sendMessage('/describe'));
  const first = await h.run(1);
  assert.deepEqual(h.sends()[0].params, { sessionKey: 'agent:main:main', message: '/describe', idempotencyKey: first,
    attachments: [{ type: 'image', mimeType: 'image/png', fileName: 'screen.png', content: data }] });
  await h.final(first, 'A black box.');
  await waitUntil(() => h.page.evaluate(() => !mireoPage.processing), { message: 'the turn to end' });

  await h.page.evaluate(() => mireoPage.sendMessage('/status'));
  const second = await h.run(2);
  assert.deepEqual(h.sends()[1].params, { sessionKey: 'agent:main:main', message: '/status', idempotencyKey: second });
});

test('an error event of a command\'s run gives the text and the picture back, with one line', async (t) => {
  const h = await openLive(t);
  const data = await capture(h.page);
  await h.page.evaluate(() => mireoPage.sendMessage('/read this for me'));
  const runId = await h.run(1);
  await h.event(runId, { state: 'error', errorMessage: 'The model does not accept images.' });
  await waitUntil(() => h.page.evaluate(() => !mireoPage.processing && mireoPage.ui.screenPicture.classList.contains('shown')),
    { message: 'the picture back' });
  const lines = await h.page.$$eval('#messages .msg.system', (els) => els.map((el) => [el.firstChild.textContent,
    el.querySelector('.msg-hint')?.textContent]));
  assert.deepEqual(lines, [['⚠ The model does not accept images.', 'Your text and the picture are back in the message box, to send again.']]);
  assert.equal(await h.page.evaluate(() => mireoPage.ui.msgInput.value), '/read this for me');
  assert.equal(await h.page.evaluate(() => mireoPage.screenPicture.data), data);
});
