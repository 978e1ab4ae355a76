// Pictures of the screen as the page handles them, over HTTP: taken on the button or the host's shortcut, shown
// above the message box, removable with the keyboard, sent once with the next message as an image part, and given
// back with the text when the gateway refuses them; the talk shortcut works the voice button. The host's desktop
// is a fake that hands out the pictures a test queues; the gateway refuses cross-origin requests as the real one
// does, so every request goes through the (fake) host's stream.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useConversationSuite, bubbles, waitForBubbles, waitUntil } from './conversation-kit.mjs';
import { sse, status, json } from './fake-gateway.mjs';

const suite = useConversationSuite();

/* Runs before the page's scripts: the host's desktop, answering captureScreen from window.__captures in turn. */
function fakeDesktop() {
  if (window !== window.top || !window.__HOST__) return;
  const facts = { tray: false, startAtLogin: false, screenCapture: 'x11', summonShortcut: 'Ctrl+Alt+M',
    summonProblem: '', captureShortcut: 'Ctrl+Alt+Shift+S', captureProblem: '', talkShortcut: 'Ctrl+Alt+Shift+T',
    talkProblem: '' };
  window.__captures = [];
  window.__captureCalls = 0;
  const answer = async () => facts;
  window.__harnessDesktop = {
    facts: answer, setMuted: answer, setStartAtLogin: answer,
    setSummonShortcut: answer, setCaptureShortcut: answer, setTalkShortcut: answer,
    captureScreen() {
      window.__captureCalls++;
      const next = window.__captures.shift();
      if (!next) return Promise.reject('no picture queued');
      return next.error ? Promise.reject(next.error) : Promise.resolve(next.picture);
    },
  };
}

const open = (t, options = {}) => suite.open(t, { cors: false, host: true, initScript: fakeDesktop, ...options });

/* A picture as the host gives one: a PNG of one colour, in base64. */
function picture(page, width = 64, height = 36, colour = '#3366cc') {
  return page.evaluate(([width, height, colour]) => {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const g = canvas.getContext('2d');
    g.fillStyle = colour;
    g.fillRect(0, 0, width, height);
    const data = canvas.toDataURL('image/png').split(',')[1];
    return { mimeType: 'image/png', data, width, height, bytes: atob(data).length };
  }, [width, height, colour]);
}

const queue = (page, answer) => page.evaluate((a) => window.__captures.push(a), answer);
const hostEvent = (page, detail) => page.evaluate((d) => window.dispatchEvent(new CustomEvent('mireo:host', { detail: d })), detail);
const shown = (page) => page.evaluate(() => mireoPage.ui.screenPicture.classList.contains('shown') &&
  mireoPage.ui.screenPictureImg.complete && mireoPage.ui.screenPictureImg.naturalWidth > 0);
const waitShown = (page) => waitUntil(() => shown(page), { message: 'the picture above the message box' });
const announced = (page) => page.$$eval('#announcer p', (ps) => ps.map((p) => p.textContent));
const chats = (gw) => gw.chatRequests().filter((r) => r.method === 'POST').map((r) => r.json);

/* The newest user message of a request as { text, images }: its text, and the addresses of its image parts. */
function newest(body) {
  const last = body.messages.at(-1);
  if (typeof last.content === 'string') return { role: last.role, text: last.content, images: [] };
  return {
    role: last.role,
    text: last.content.filter((p) => p.type === 'text').map((p) => p.text).join(''),
    images: last.content.filter((p) => p.type === 'image_url').map((p) => p.image_url.url),
  };
}

test('without the host\'s desktop there is no button; with it the button takes a picture shown above the box', async (t) => {
  const plain = await suite.open(t, { cors: true });
  assert.equal(await plain.page.$eval('#screen-btn', (b) => getComputedStyle(b).display), 'none');

  const { page, gw } = await open(t);
  assert.notEqual(await page.$eval('#screen-btn', (b) => getComputedStyle(b).display), 'none');
  assert.equal(await page.$eval('#screen-btn', (b) => b.getAttribute('aria-label')), 'Show my screen');
  await queue(page, { picture: await picture(page) });
  await page.click('#screen-btn');
  await waitShown(page);
  assert.equal(await page.evaluate(() => mireoPage.ui.screenPictureImg.naturalWidth), 64);
  assert.ok((await announced(page)).includes('A picture of your screen goes with your next message.'));
  assert.equal(await page.evaluate(() => document.activeElement === mireoPage.ui.msgInput), true, 'the box keeps the focus');
  assert.equal(gw.chatRequests().length, 0, 'a picture alone sends nothing');

  // Removed with the keyboard: Shift+Tab from the box reaches the remove button, which says what it does.
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Remove the picture of your screen');
  await page.keyboard.press('Enter');
  await waitUntil(async () => !(await shown(page)), { message: 'the picture gone' });
  assert.ok((await announced(page)).includes('The picture of your screen was removed.'));
  assert.equal(await page.evaluate(() => document.activeElement === mireoPage.ui.msgInput), true);

  // Nothing of it goes with the next message.
  gw.stream(sse(['Hello.']));
  await page.keyboard.type('hello');
  await page.keyboard.press('Enter');
  await waitForBubbles(page, 'agent');
  assert.deepEqual(newest(chats(gw)[0]), { role: 'user', text: 'hello', images: [] });
  assert.equal((await bubbles(page))[0].html.includes('<img'), false);
});

test('a picture goes once, with the next message: typed, empty (a question about the screen) or spoken', async (t) => {
  const { page, gw, widget } = await open(t);
  gw.stream(sse(['A blue box.']), sse(['A red box.']), sse(['Nothing new.']));
  const blue = await picture(page, 64, 36, '#3366cc');
  const red = await picture(page, 40, 30, '#cc2233');

  // Enter in an empty box sends the picture as a question about the screen.
  await queue(page, { picture: blue });
  await page.click('#screen-btn');
  await waitShown(page);
  await page.focus('#msg-input');
  await page.keyboard.press('Enter');
  await waitForBubbles(page, 'agent');
  const [asked] = await bubbles(page);
  assert.equal(asked.text, 'What do you see on my screen?');
  assert.match(asked.html, /^<img class="msg-picture" alt="Picture of your screen" src="data:image\/png;base64,/);
  assert.equal(await shown(page), false, 'it left the message box');
  assert.deepEqual(newest(chats(gw)[0]), { role: 'user', text: 'What do you see on my screen?',
    images: ['data:image/png;base64,' + blue.data] });
  assert.deepEqual(chats(gw)[0].messages.at(-1).content,
    [{ type: 'text', text: 'What do you see on my screen?' }, { type: 'image_url', image_url: { url: 'data:image/png;base64,' + blue.data } }]);

  // A voice transcript is the next message too: it carries the picture waiting then, from the host's shortcut.
  await queue(page, { picture: red });
  await hostEvent(page, { type: 'capture-screen' });
  await waitShown(page);
  // A transcript counts only in voice mode, which the user switches on.
  await page.click('#mic-btn');
  await widget.waitFor((d) => d.type === 'startVoice');
  await widget.emit({ event: 'transcript', text: 'And this one?' });
  await waitForBubbles(page, 'agent', 2);
  assert.deepEqual(newest(chats(gw)[1]), { role: 'user', text: 'And this one?', images: ['data:image/png;base64,' + red.data] });

  await page.evaluate(() => mireoPage.sendMessage('Anything else?'));
  await waitForBubbles(page, 'agent', 3);
  const later = chats(gw)[2];
  assert.doesNotMatch(JSON.stringify(later), /image_url|base64/, 'the pictures went once');
  assert.deepEqual(newest(later), { role: 'user', text: 'Anything else?', images: [] });
  assert.deepEqual(await page.evaluate(() => mireoPage.conversationHistory), [
    { role: 'user', content: 'What do you see on my screen?' }, { role: 'assistant', content: 'A blue box.' },
    { role: 'user', content: 'And this one?' }, { role: 'assistant', content: 'A red box.' },
    { role: 'user', content: 'Anything else?' }, { role: 'assistant', content: 'Nothing new.' },
  ], 'the history keeps the text only');
});

test('a gateway that refuses the picture: one line; the text goes back into the box and the picture above it', async (t) => {
  const { page, gw } = await open(t);
  const refusals = [
    [413, json({ error: { message: 'Request body too large', type: 'invalid_request_error' } }, 413), 'HTTP 413: Request body too large'],
    [415, status(415, 'Unsupported Media Type'), 'HTTP 415: Unsupported Media Type'],
    [400, json({ error: { message: 'model does not support image input', type: 'invalid_request_error' } }, 400),
      'HTTP 400: model does not support image input'],
  ];
  const shot = await picture(page);
  await queue(page, { picture: shot });
  await page.click('#screen-btn');
  await waitShown(page);
  for (const [code, answer, line] of refusals) {
    gw.stream(answer);
    await page.focus('#msg-input');
    await page.keyboard.type('What is wrong here?');
    await page.keyboard.press('Enter');
    const systems = await waitForBubbles(page, 'system', refusals.findIndex(([c]) => c === code) + 1);
    const last = systems.at(-1);
    assert.equal(last.text, '⚠ ' + line, String(code));
    assert.equal(last.hint, 'The gateway or its model did not take the picture. It is back above the message box with your text: remove it to send the text alone.');
    await waitShown(page);
    assert.equal(await page.evaluate(() => mireoPage.ui.msgInput.value), 'What is wrong here?', 'the text is back');
    assert.equal(await page.evaluate(() => mireoPage.screenPicture.data), shot.data, 'the same picture is back');
    assert.deepEqual(await page.evaluate(() => mireoPage.conversationHistory), [], 'the user holds the message again');
    assert.equal(await page.evaluate(() => mireoPage.processing), false);
    await page.evaluate(() => { mireoPage.ui.msgInput.value = ''; });
  }
  assert.equal(chats(gw).length, 3, 'each refusal was one request, not asked again');
  for (const body of chats(gw)) assert.equal(newest(body).images.length, 1);

  // Sent again without the picture, the text goes alone, once.
  gw.stream(sse(['Fine now.']));
  await page.click('#screen-picture-remove');
  await page.focus('#msg-input');
  await page.keyboard.type('What is wrong here?');
  await page.keyboard.press('Enter');
  await waitForBubbles(page, 'agent');
  assert.deepEqual(chats(gw)[3].messages, [{ role: 'user', content: 'What is wrong here?' }]);
});

test('a picture turn that fails otherwise keeps text and picture too, and a text the user began is not overwritten', async (t) => {
  const { page } = await open(t, { gatewayToken: 'another-token' });
  const shot = await picture(page);
  await queue(page, { picture: shot });
  await page.click('#screen-btn');
  await waitShown(page);
  await page.evaluate(() => mireoPage.sendMessage('Look at this'));
  const [line] = await waitForBubbles(page, 'system');
  assert.match(line.text, /^⚠ HTTP 401/);
  assert.equal(line.hint, 'The gateway refused the token. Check it in Settings. Your text and the picture are back in the message box, to send again.');
  await waitShown(page);
  assert.equal(await page.evaluate(() => mireoPage.ui.msgInput.value), 'Look at this');

  // A new text typed while the turn ran stays; the picture still comes back.
  await page.evaluate(() => { mireoPage.hideScreenPicture(); mireoPage.ui.msgInput.value = ''; });
  await queue(page, { picture: shot });
  await page.click('#screen-btn');
  await waitShown(page);
  await page.evaluate(() => { mireoPage.sendMessage('Second look'); mireoPage.ui.msgInput.value = 'Something else'; });
  await waitForBubbles(page, 'system', 2);
  await waitShown(page);
  assert.equal(await page.evaluate(() => mireoPage.ui.msgInput.value), 'Something else');
});

test('a capture that fails, or an answer without a picture, is one line; nothing is attached or sent', async (t) => {
  const { page, gw } = await open(t);
  const cases = [
    [{ error: 'The desktop did not allow a picture of the screen. Nothing was attached.' },
      '⚠ The desktop did not allow a picture of the screen. Nothing was attached.'],
    [{ picture: { mimeType: 'image/bmp', data: 'Qk0=', width: 1, height: 1 } },
      '⚠ The host sent no usable picture of the screen. Nothing was attached.'],
  ];
  for (const [i, [answer, line]] of cases.entries()) {
    await queue(page, answer);
    await hostEvent(page, { type: 'capture-screen' });
    const systems = await waitForBubbles(page, 'system', i + 1);
    assert.equal(systems.at(-1).text, line);
    assert.equal(systems.length, i + 1, 'one line');
    assert.equal(await shown(page), false);
  }
  assert.equal(await page.evaluate(() => window.__captureCalls), 2);
  await page.focus('#msg-input');
  await page.keyboard.press('Enter');
  assert.equal(gw.chatRequests().length, 0, 'an empty box without a picture sends nothing');
});

test('the talk shortcut works the voice button: startVoice, then stopVoice; before the avatar is ready it says so', async (t) => {
  const { page, widget } = await open(t);
  await hostEvent(page, { type: 'talk' });
  await widget.waitFor((m) => m.type === 'startVoice' && m.mode === 'continuous', 'startVoice');
  assert.equal(await page.evaluate(() => mireoPage.widgetVoiceActive && mireoPage.ui.micBtn.classList.contains('listening')), true);
  await hostEvent(page, { type: 'talk' });
  await widget.waitFor((m) => m.type === 'stopVoice', 'stopVoice');
  assert.equal(await page.evaluate(() => mireoPage.widgetVoiceActive), false);

  const unready = await open(t, { widget: { ready: false } });
  await hostEvent(unready.page, { type: 'talk' });
  const [line] = await waitForBubbles(unready.page, 'system');
  assert.equal(line.text, '⚠ Voice mode is not available yet: the avatar has not loaded.');
  assert.deepEqual(unready.widget.messages('startVoice'), []);
});
