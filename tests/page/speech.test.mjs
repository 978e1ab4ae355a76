// Speech: speakable text, the queue that waits for each "speakEnd", muting and the speed rule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useConversationSuite, waitUntil } from './conversation-kit.mjs';
import { sse, status, completion } from './fake-gateway.mjs';

const suite = useConversationSuite();

const queueState = (page) => page.evaluate(() => ({ queue: mireoPage.speakQueue.slice(), speaking: mireoPage.currentlySpeaking }));

test('the queue posts one "speak" per "speakEnd", in order; pieces that clean to nothing queue nothing', async (t) => {
  const { page, widget } = await suite.open(t, { widget: { autoSpeak: false } });
  await page.evaluate(() => { for (const p of ['One.', '😀', '   ', 'Two **bold**.', 'Three.']) mireoPage.queueSpeak(p); });
  assert.deepEqual(await queueState(page), { queue: ['Two bold.', 'Three.'], speaking: true });
  assert.deepEqual(await widget.waitForSpeaks(1), ['One.']);
  await widget.emit({ event: 'speakEnd' });
  assert.deepEqual(await widget.waitForSpeaks(2), ['One.', 'Two bold.']);
  assert.deepEqual(await queueState(page), { queue: ['Three.'], speaking: true });
  await widget.emit({ event: 'speakEnd' });
  assert.deepEqual(await widget.waitForSpeaks(3), ['One.', 'Two bold.', 'Three.']);
  await widget.emit({ event: 'speakEnd' });
  await waitUntil(async () => !(await queueState(page)).speaking, { message: 'the queue to fall idle' });
  assert.deepEqual(widget.messages('speak').map((m) => m.text), ['One.', 'Two bold.', 'Three.']);
});

test('before the widget is ready pieces wait, and go out in order once it is', async (t) => {
  const { page, widget } = await suite.open(t, { widget: { ready: false, autoSpeak: false } });
  await page.evaluate(() => { mireoPage.queueSpeak('Early one.'); mireoPage.queueSpeak('Early two.'); });
  assert.deepEqual(await queueState(page), { queue: ['Early one.', 'Early two.'], speaking: false });
  await widget.emit({ event: 'ready' });
  await page.waitForFunction(() => mireoPage.avatarReady === true);
  await page.evaluate(() => mireoPage.queueSpeak('Late.'));
  assert.deepEqual(await widget.waitForSpeaks(1), ['Early one.']);
  assert.deepEqual(await queueState(page), { queue: ['Early two.', 'Late.'], speaking: true });
});

test('muted: nothing is queued or posted, and waiting pieces are dropped at the next drain', async (t) => {
  const { page, gw, widget } = await suite.open(t, { widget: { autoSpeak: false } });
  await page.evaluate(() => { mireoPage.queueSpeak('First.'); mireoPage.queueSpeak('Second.'); mireoPage.queueSpeak('Third.'); });
  await widget.waitForSpeaks(1);
  await page.click('#volume-btn');
  await page.click('#mute-btn');
  assert.equal(await page.evaluate(() => mireoPage.isMuted), true);
  await page.evaluate(() => mireoPage.queueSpeak('While muted.'));
  assert.deepEqual((await queueState(page)).queue, ['Second.', 'Third.'], 'nothing queued while muted');
  await widget.emit({ event: 'speakEnd' });
  await waitUntil(async () => (await queueState(page)).queue.length === 0, { message: 'the drain to empty the queue' });

  // A whole reply while muted: streamed pieces and the fallback's whole-reply "speak" both stay silent.
  gw.stream(sse(['Streamed one. ', 'Streamed two.']));
  gw.stream(sse([{ breakOff: true }]));  // no answer at all: the turn is asked once more, whole
  gw.plain(completion('Fallback reply.'));
  await page.evaluate(() => { mireoPage.sendMessage('a'); mireoPage.sendMessage('b'); });
  await waitUntil(() => page.evaluate(() => document.querySelectorAll('#messages .msg.agent').length === 2));
  assert.deepEqual(await queueState(page), { queue: [], speaking: false });

  // Unmuted again, the next piece is the next "speak" the widget sees: nothing was posted in between.
  await page.click('#mute-btn');
  await page.evaluate(() => mireoPage.queueSpeak('Heard again.'));
  await widget.waitForSpeaks(2);
  assert.deepEqual(widget.messages('speak').map((m) => m.text), ['First.', 'Heard again.']);
});

test('speed is sent only for the "elevenlabs" provider at a speed other than 1.0, on every way of speaking', async (t) => {
  const { page, gw, widget } = await suite.open(t);
  const cases = [
    ['elevenlabs', 1.25, 1.25],
    ['elevenlabs', 1.0, undefined],
    ['ElevenLabs', 1.25, undefined],
    ['azure', 0.75, undefined],
    ['', 1.25, undefined],
  ];
  for (const [i, [provider, speed, expected]] of cases.entries()) {
    await page.evaluate(([p, s]) => { mireoPage.showSpeedIfSupported(p); mireoPage.config.ttsSpeed = s; }, [provider, speed]);
    const before = widget.messages('speak').length;
    // Queued piece, whole fallback reply, then the Speak action of that reply's bubble.
    gw.stream(sse([{ breakOff: true }]));  // no answer at all: the turn is asked once more, whole
    gw.plain(completion('Reply ' + i + '.'));
    await page.evaluate((n) => mireoPage.queueSpeak('Queued ' + n + '.'), i);
    await page.evaluate((n) => mireoPage.sendMessage('m' + n), i);
    await waitUntil(() => page.evaluate((n) => document.querySelectorAll('#messages .msg.agent').length === n + 1, i));
    const bubble = page.locator('#messages .msg.agent').nth(i);
    await bubble.hover();
    await bubble.locator('.msg-action-btn[title="Speak"]').click();
    await widget.waitForSpeaks(before + 3);
    const sent = widget.messages('speak').slice(before);
    assert.deepEqual(sent.map((m) => m.text), ['Queued ' + i + '.', 'Reply ' + i + '.', 'Reply ' + i + '.']);
    for (const m of sent) {
      assert.deepEqual(Object.keys(m), expected === undefined ? ['type', 'text'] : ['type', 'text', 'speed'],
        provider + ' at ' + speed);
      assert.equal(m.speed, expected);
    }
  }
});
