// This computer's voice while the avatar is away: one queue for both voices, paced by the end of each piece; Stop,
// mute and the setting; the avatar going away mid-reply and coming back; one line where the service cannot speak;
// the band in the avatar's place; voice mode and Speak saying why; captions while nothing speaks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageSuite, waitUntil } from './harness.mjs';

const suite = usePageSuite();
const ONBOARDED = { 'mireo-onboarded': '1' };

const voiceCalls = (host, member) => host.calls.filter((c) => c.cmd === 'voice.' + member);
const spokenTexts = (host) => voiceCalls(host, 'speak').map((c) => c.args.text);
const systemLines = (page) => page.evaluate(() => [...document.querySelectorAll('#messages .msg.system')].map((m) => m.textContent));
const bandStatus = (page) => page.textContent('#avatar-away-status');
const ended = (h, piece, state = 'spoken') => h.hostEvent({ type: 'voice', piece, state });

/* The page with its avatar's site out of reach and the fake host's voice, which ends pieces only when told. */
async function openAway(t, { voice = {}, config = {}, widget = false, clock = false } = {}) {
  const storage = { ...ONBOARDED, 'mireo-config': JSON.stringify({ volume: 60, ...config }) };
  const h = await suite.open(t, { storage, widget, clock, host: { voice: { endMs: null, ...voice } } });
  if (widget === false) await waitUntil(() => h.page.evaluate(() => mireoPage.avatarAway), { message: 'avatar away' });
  return h;
}

test('away, the pieces go to this computer\'s voice one at a time, each once the last one ended', async (t) => {
  const h = await openAway(t);
  const { page, host } = h;
  assert.equal(await bandStatus(page), "This computer's voice speaks for it.");
  await waitUntil(() => voiceCalls(host, 'prepare').length === 1, { message: 'the voice prepared as the avatar left' });

  await page.evaluate(() => ['Guten Tag, das ist die Antwort.', 'Sie ist nicht lang.', 'Und **fertig**.']
    .forEach((p) => mireoPage.queueSpeak(p)));
  await h.flushHost();
  assert.deepEqual(spokenTexts(host), ['Guten Tag, das ist die Antwort.']);
  // A piece that ends before the host's answer to its speak reached the page still lets the next one go.
  await ended(h, 1);
  await waitUntil(() => spokenTexts(host).length === 2, { message: 'the second piece' });
  await h.flushHost();
  assert.deepEqual(spokenTexts(host), ['Guten Tag, das ist die Antwort.', 'Sie ist nicht lang.']);
  // An end for a piece other than the one being spoken moves nothing.
  await ended(h, 1);
  await h.flushHost();
  assert.equal(spokenTexts(host).length, 2);
  // Stopped by another of the service's clients (a screen reader, say), a piece has ended too.
  await ended(h, 2, 'stopped');
  await waitUntil(() => spokenTexts(host).length === 3, { message: 'the third piece' });
  const third = voiceCalls(host, 'speak')[2].args;
  assert.deepEqual(third, { text: 'Und fertig.', language: 'de', volume: 60 });
  await ended(h, 3);
  await waitUntil(() => page.evaluate(() => !mireoPage.currentlySpeaking), { message: 'the queue idle' });
  assert.deepEqual(await systemLines(page), []);
});

test('Stop, mute and the setting silence this computer\'s voice; a late end starts nothing', async (t) => {
  const h = await openAway(t);
  const { page, host } = h;
  const silencers = {
    // What Stop does to speech (the real Stop, in a running turn, is the real host's test).
    stop: () => page.evaluate(() => mireoPage.clearSpeech()),
    mute: async () => { await page.click('#volume-btn'); await page.click('#mute-btn'); await page.click('#volume-backdrop'); },
    setting: () => page.evaluate(() => mireoPage.updateConfig({ systemVoice: false })),
  };
  for (const [name, silence] of Object.entries(silencers)) {
    const before = spokenTexts(host).length;
    const stopsBefore = voiceCalls(host, 'stop').length;
    await page.evaluate(() => { mireoPage.queueSpeak('One is here.'); mireoPage.queueSpeak('Two is here.'); });
    await waitUntil(() => spokenTexts(host).length === before + 1, { message: name + ': a piece handed over' });
    await silence();
    await h.flushHost();
    assert.equal(voiceCalls(host, 'stop').length, stopsBefore + 1, name + ': the service told to stop');
    assert.deepEqual(await page.evaluate(() => [mireoPage.speakQueue.length, mireoPage.currentlySpeaking]), [0, false], name);
    await ended(h, before + 1, 'stopped');
    await h.flushHost();
    assert.equal(spokenTexts(host).length, before + 1, name + ': nothing more after the voice was silenced');
    if (name === 'mute') {
      await page.evaluate(() => mireoPage.queueSpeak('While muted.'));
      await h.flushHost();
      assert.equal(spokenTexts(host).length, before + 1, 'nothing handed over while muted');
      await page.click('#volume-btn');
      await page.click('#mute-btn');
      await page.click('#volume-backdrop');
    }
  }
  // Off, the band says the replies are shown as text, and nothing goes to the voice.
  assert.equal(await bandStatus(page), "Replies are shown as text (this computer's voice is off in Settings).");
  const before = spokenTexts(host).length;
  await page.evaluate(() => mireoPage.queueSpeak('Not spoken.'));
  await h.flushHost();
  assert.equal(spokenTexts(host).length, before);
});

test('the avatar going silent mid-reply hands the piece to this computer\'s voice; back, it takes over', async (t) => {
  const h = await openAway(t, { widget: { autoSpeak: false }, clock: true });
  const { page, host, widget } = h;
  await page.clock.runFor(100);
  await waitUntil(() => page.evaluate(() => mireoPage.avatarReady), { message: 'widget ready' });

  // A "speak" the widget never begins: after 10 s the avatar counts as gone, and the piece is spoken here.
  await page.evaluate(() => { mireoPage.queueSpeak('Never begun by the avatar.'); mireoPage.queueSpeak('Next one.'); });
  await widget.waitFor((d) => d.type === 'speak');
  await page.clock.runFor(9000);
  assert.equal(await page.evaluate(() => mireoPage.avatarAway), false);
  await page.clock.runFor(1500);
  await waitUntil(() => page.evaluate(() => mireoPage.avatarAway), { message: 'avatar gone' });
  assert.equal(await page.evaluate(() => mireoPage.avatarAwayReason), 'The avatar stopped answering.');
  await waitUntil(() => spokenTexts(host).length === 1, { message: 'the piece handed to the computer' });
  assert.deepEqual(spokenTexts(host), ['Never begun by the avatar.']);
  assert.ok(widget.messages('stopSpeaking').length >= 1, 'the widget was told to stop');

  // The widget says "ready" again: the computer's voice stops, and the avatar speaks the piece it was speaking.
  const speaksBefore = widget.messages('speak').length;
  await widget.emit({ event: 'ready', avatar: 'Ava' });
  await waitUntil(() => page.evaluate(() => !mireoPage.avatarAway), { message: 'avatar back' });
  await h.flushHost();
  assert.equal(voiceCalls(host, 'stop').length, 1);
  await widget.waitFor((d) => d.type === 'speak' && d.text === 'Never begun by the avatar.' &&
    widget.messages('speak').length > speaksBefore);
  await widget.emit({ event: 'speakStart' });
  await widget.emit({ event: 'speakEnd' });
  await widget.waitFor((d) => d.type === 'speak' && d.text === 'Next one.');
  assert.deepEqual(spokenTexts(host), ['Never begun by the avatar.']);
});

test('where the service cannot speak, one line says so once and the text carries the reply', async (t) => {
  const problem = 'No speech service answers on this computer.';
  const h = await openAway(t, { voice: { problem } });
  const { page, host } = h;
  await waitUntil(async () => (await systemLines(page)).length === 1, { message: 'the line' });
  assert.deepEqual(await systemLines(page), ["⚠ This computer's voice cannot speak: " + problem]);
  assert.equal(await bandStatus(page), 'Replies are shown as text.');
  await page.evaluate(() => { mireoPage.queueSpeak('One.'); mireoPage.queueSpeak('Two.'); });
  // The reply's text is the caption while nothing speaks, as it arrives; its pieces do not interrupt it.
  await page.evaluate(() => {
    const bubble = mireoPage.createGrowingBubble();
    bubble.show('The reply **so far**');
    mireoPage.queueSpeak('A piece.');
    bubble.show('The reply **so far** and more.');
  });
  assert.equal(await page.evaluate(() => mireoPage.captionText), 'The reply so far and more.');
  // A plain notice of the chat never becomes the caption; a warning does, until the next turn begins.
  const caption = () => page.evaluate(() => [mireoPage.captionText, document.getElementById('caption').classList.contains('shown')]);
  await page.evaluate(() => mireoPage.addMessage('Mireo is still running in the tray: click its icon.', 'system'));
  assert.deepEqual(await caption(), ['The reply so far and more.', true]);
  await page.evaluate(() => mireoPage.addMessage('⚠ Request failed: the gateway is down', 'system'));
  assert.deepEqual(await caption(), ['⚠ Request failed: the gateway is down', true]);
  await page.evaluate(() => document.dispatchEvent(new Event('thinking:start')));
  assert.deepEqual(await caption(), ['', false]);
  await h.flushHost();
  assert.deepEqual(spokenTexts(host), []);
  assert.equal((await systemLines(page)).length, 3);
});

test('away, voice mode says it needs the avatar, and Speak uses this computer\'s voice or says why not', async (t) => {
  const h = await openAway(t);
  const { page, host } = h;
  await page.click('#mic-btn');
  await waitUntil(async () => (await systemLines(page)).length === 1, { message: 'the voice mode line' });
  assert.match((await systemLines(page))[0], /^⚠ Voice mode needs the avatar, which cannot be reached now/);
  assert.equal(await page.evaluate(() => mireoPage.widgetVoiceActive), false);

  await page.evaluate(() => mireoPage.createGrowingBubble().finish('A reply to **read**.'));
  await page.hover('#messages .msg.agent');
  await page.hover('#messages .msg.agent .msg-action-btn[title^="Speak"]');
  assert.equal(await page.getAttribute('#messages .msg.agent .msg-action-btn[aria-label^="Speak"]', 'title'),
    "Speak: the avatar is away, so this computer's voice reads it");
  await page.click('#messages .msg.agent .msg-action-btn[aria-label^="Speak"]');
  await waitUntil(() => spokenTexts(host).length === 1, { message: 'the reply spoken' });
  assert.deepEqual(spokenTexts(host), ['A reply to read.']);

  await page.evaluate(() => mireoPage.updateConfig({ systemVoice: false }));
  await page.click('#messages .msg.agent .msg-action-btn[aria-label^="Speak"]');
  await waitUntil(async () => (await systemLines(page)).length === 2, { message: 'why Speak cannot' });
  assert.equal((await systemLines(page))[1], "⚠ The avatar is away and this computer's voice is off (Settings).");
});

test('away, the band takes the avatar\'s place and Retry says that it tries and how it ended', async (t) => {
  const h = await openAway(t);
  const { page } = h;
  const box = (sel) => page.evaluate((s) => { const r = document.querySelector(s).getBoundingClientRect(); return { top: r.top, height: r.height }; }, sel);
  const band = await box('#avatar-container');
  const chat = await box('#chat-area');
  assert.ok(band.height <= 80, 'a slim band: ' + band.height);
  assert.ok(chat.top >= band.top + band.height - 1 && chat.height >= 640 - 125, 'the chat takes the rest: ' + JSON.stringify(chat));
  await page.evaluate(() => mireoPage.setVideoOn(false));
  assert.equal(await page.isVisible('#video-off-overlay'), false, 'nothing covers the bubbles with the video off');

  await page.focus('#avatar-retry');
  await page.keyboard.press('Enter');
  await waitUntil(async () => (await bandStatus(page)).startsWith('Tried at '), { message: 'how the try ended' });
  assert.match(await bandStatus(page), /^Tried at \d?\d:\d\d( [AP]M)?: still out of reach\. This computer's voice speaks for it\.$/);
  assert.equal(await page.textContent('#avatar-retry'), 'Retry');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'avatar-retry', 'the focus stays on Retry');
});
