// What the agent asks, as the page shows and answers it: the host tells of each ask and how it ended ('link-ask'
// events, shaped as the host builds them from the gateway's), the page draws its card, says its prompt, sends the
// user's answer through link.resolveAsk, and takes typed or spoken words as the answer to a waiting question.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageSuite, waitUntil } from './harness.mjs';
import { gate, sse, startFakeGateway } from './fake-gateway.mjs';

const suite = usePageSuite();
const ONBOARDED = { 'mireo-onboarded': '1' };
const withConfig = (fields = {}) => ({
  ...ONBOARDED,
  'mireo-config': JSON.stringify({ openclaw: 'http://127.0.0.1:9', ...fields }),
});
const later = () => Date.now() + 30 * 60 * 1000;

const execAsk = (fields = {}) => ({
  kind: 'exec', id: 'a1', runId: 'run-elsewhere', createdAtMs: Date.now(), expiresAtMs: later(),
  command: 'touch /tmp/x', commandLength: 12, cwd: '/home/u/work', host: 'gateway', source: 'telegram',
  warnings: ['Writes a file.'], decisions: ['allow-once', 'deny'], cut: false, ...fields,
});
const questionAsk = (fields = {}) => ({
  kind: 'question', id: 'ask_1', runId: 'run-elsewhere', createdAtMs: Date.now(), expiresAtMs: later(),
  questions: [
    { questionId: 'colour', header: 'Colour', question: 'Which colour?', options: [{ label: 'Red' }, { label: 'Blue' }],
      multiSelect: false, isOther: true },
    { questionId: 'sizes', header: 'Sizes', question: 'Which sizes?',
      options: [{ label: 'Small' }, { label: 'Medium' }, { label: 'Large' }], multiSelect: true, isOther: false },
  ],
  ...fields,
});

async function openLive(t, { host = {}, storage = withConfig(), clock = false } = {}) {
  const resolved = [];
  const opened = await suite.open(t, {
    storage, clock, widget: {},
    host: { token: 'tok', transcript: { entries: [] }, ...host,
      link: { resolveAsk: async (answer) => { resolved.push(answer); return { ok: true }; }, ...(host.link || {}) } },
  });
  await opened.hostEvent({ type: 'link', state: 'live' });
  // The avatar says the prompts: it is ready first.
  await waitUntil(() => opened.page.evaluate(() => mireoPage.avatarReady), { message: 'avatar ready' });
  const asked = (ask) => opened.hostEvent({ type: 'link-ask', change: 'pending', ask });
  const settled = (detail) => opened.hostEvent({ type: 'link-ask', change: 'settled', by: '', ...detail });
  // The card of that place among the chat's cards (from the end when negative).
  const card = (at = 0) => opened.page.$$eval('#messages .ask-card', (cards, at) => {
    const c = cards.at(at);
    return {
      text: c.textContent,
      buttons: [...c.querySelectorAll('button')].map((b) => b.textContent),
      decisions: [...c.querySelectorAll('[data-decision]')].map((b) => [b.dataset.press, b.dataset.askId, b.dataset.decision]),
      focused: document.activeElement === c,
      settled: c.classList.contains('settled'),
    };
  }, at);
  const inCard = (at, selector) => `:nth-match(#messages .ask-card, ${at}) ${selector}`;
  return { ...opened, resolved, asked, settled, card, inCard };
}

test('an approval shows what will run, is said, takes the focus and sends the decision pressed; it ends as told', async (t) => {
  const h = await openLive(t);
  await h.asked(execAsk());
  await h.page.waitForSelector('#messages .ask-card');
  const shown = await h.card();
  assert.match(shown.text, /The agent wants to run a command/);
  assert.match(shown.text, /touch \/tmp\/x/);
  assert.match(shown.text, /In \/home\/u\/work · Runs on the gateway/);
  assert.match(shown.text, /For a run of another client \(from telegram\)/);
  assert.match(shown.text, /⚠ Writes a file\./);
  assert.deepEqual(shown.buttons, ['Allow once', 'Deny']);
  assert.deepEqual(shown.decisions, [['ask', 'a1', 'allow-once'], ['ask', 'a1', 'deny']], 'what the host press check looks for');
  assert.equal(shown.focused, true);
  await h.widget.waitFor((m) => m.type === 'speak' && m.text === 'The agent wants to run touch /tmp/x. Allow it?');
  await waitUntil(() => h.page.evaluate(() => document.getElementById('announcer').textContent
    .includes('The agent wants to run touch /tmp/x. Allow it?')), { message: 'announced' });

  // The same ask told again (a reconnect's list) adds nothing.
  await h.asked(execAsk());
  assert.equal(await h.page.$$eval('#messages .ask-card', (c) => c.length), 1);

  await h.page.click('#messages .ask-card [data-decision="allow-once"]');
  await waitUntil(() => h.resolved.length === 1, { message: 'resolveAsk' });
  assert.deepEqual(h.resolved[0], { kind: 'exec', id: 'a1', decision: 'allow-once' });
  await h.settled({ kind: 'exec', id: 'a1', outcome: 'allow-once', by: 'openclaw-linux' });
  await waitUntil(async () => (await h.card()).settled, { message: 'settled' });
  const after = await h.card();
  assert.deepEqual(after.buttons, []);
  assert.match(after.text, /Allowed once$/, 'decided here: no "by"');
  await waitUntil(() => h.host.transcript.some((e) => e.role === 'system' && e.text === 'The agent asked to run: touch /tmp/x'),
    { message: 'kept in the conversation file' });
});

test('a refusal of the host stays on the card with its buttons; an ask settled elsewhere says by whom', async (t) => {
  const h = await openLive(t, { host: { link: { resolveAsk: async () => {
    throw 'Mireo sends the agent a decision only when you press its button yourself. Nothing was sent.';
  } } } });
  await h.asked(execAsk());
  await h.page.click('#messages .ask-card [data-decision="deny"]');
  await waitUntil(async () => (await h.card()).text.includes('only when you press its button yourself'), { message: 'refusal shown' });
  assert.deepEqual((await h.card()).buttons, ['Allow once', 'Deny']);

  await h.settled({ kind: 'exec', id: 'a1', outcome: 'deny', by: 'openclaw-control-ui' });
  await waitUntil(async () => (await h.card()).text.endsWith('Denied by openclaw-control-ui'), { message: 'by whom' });
  await h.asked(execAsk({ id: 'a2' }));
  await h.settled({ kind: 'exec', id: 'a2', outcome: 'expired' });
  await waitUntil(async () => (await h.card(-1)).text.endsWith('Expired: the agent went on without an answer'),
    { message: 'expired' });
});

test('hostile text from the gateway is shown as text, with what hides made visible, and the page stays responsive', async (t) => {
  const h = await openLive(t);
  const command = '<img src=x onerror="window.owned=1"><b>bold</b> printf "\x1b[31m" \u202Etxt.exe ' + 'x'.repeat(1024 * 1024);
  await h.asked(execAsk({ command, commandLength: command.length, cut: false }));
  await h.asked(questionAsk({ id: 'ask_2', questions: [{ questionId: 'q', header: '<i>H</i>', question: '<script>window.owned=2</script>?',
    options: [{ label: '<b>yes</b>' }], isOther: false, multiSelect: false }] }));
  await waitUntil(() => h.page.$$eval('#messages .ask-card', (c) => c.length === 2), { message: 'both cards' });
  const view = await h.page.evaluate(() => {
    const pre = document.querySelector('#messages .ask-command');
    return { owned: window.owned, elements: document.querySelectorAll('#messages .ask-card img, #messages .ask-card b, #messages .ask-card script, #messages .ask-card i').length,
      start: pre.textContent.slice(0, 79), scrolls: pre.scrollHeight > pre.clientHeight };
  });
  assert.deepEqual(view, { owned: undefined, elements: 0,
    start: '<img src=x onerror="window.owned=1"><b>bold</b> printf "␛[31m" ⟨U+202E⟩txt.exe ', scrolls: true });
  // Still answering: a click on the question's option goes through at once.
  await h.page.click(h.inCard(2, '[data-key="option-0"]'));
  await waitUntil(() => h.resolved.length === 1, { message: 'the page still answers' });
  assert.deepEqual(h.resolved[0], { kind: 'question', id: 'ask_2', answers: { q: ['<b>yes</b>'] } });
});

test('a question of two parts: an option, then several choices with an answer of ones own; or skipped', async (t) => {
  const h = await openLive(t);
  await h.asked(questionAsk());
  await h.widget.waitFor((m) => m.type === 'speak' && m.text === 'Which colour? Red, or Blue.');
  assert.deepEqual((await h.card()).buttons, ['1. Red', '2. Blue', 'Other…', 'Skip']);
  await h.page.click('#messages .ask-card [data-key="option-1"]');
  await waitUntil(async () => (await h.card()).text.startsWith('Question 2 of 2 · Sizes'), { message: 'the second question' });
  await h.widget.waitFor((m) => m.type === 'speak' && m.text === 'Which sizes? Choose any of Small, Medium, and Large.');
  await h.page.click('#messages .ask-card [data-key="option-0"]');
  await h.page.click('#messages .ask-card [data-key="option-2"]');
  assert.equal(await h.page.$eval('#messages .ask-card [data-key="option-2"]', (b) => b.getAttribute('aria-pressed')), 'true');
  await h.page.click('#messages .ask-card [data-key="next"]');
  await waitUntil(() => h.resolved.length === 1, { message: 'answers sent' });
  assert.deepEqual(h.resolved[0], { kind: 'question', id: 'ask_1', answers: { colour: ['Blue'], sizes: ['Small', 'Large'] } });

  await h.asked(questionAsk({ id: 'ask_2' }));
  await h.page.click(h.inCard(2, '[data-key="other-open"]'));
  await h.page.fill(h.inCard(2, '.ask-other-field'), 'Green, my own');
  await h.page.press(h.inCard(2, '.ask-other-field'), 'Enter');
  await h.page.click(h.inCard(2, '[data-key="skip"]'));
  await waitUntil(() => h.resolved.length === 2, { message: 'skipped' });
  assert.deepEqual(h.resolved[1], { kind: 'question', id: 'ask_2', skip: true });
});

test('while a question waits, a typed message answers it on Enter and a spoken one after a moment that can be cancelled', async (t) => {
  const gateway = await startFakeGateway({ cors: true });
  t.after(() => gateway.close());
  const h = await openLive(t, { storage: withConfig({ openclaw: gateway.url }), clock: true });
  await h.asked(questionAsk({ questions: [questionAsk().questions[0]] }));
  await h.page.fill('#msg-input', 'blue');
  await waitUntil(async () => (await h.card()).text.includes('Your answer: “blue” Enter sends it.'), { message: 'shown on the card' });
  await h.page.press('#msg-input', 'Enter');
  await waitUntil(() => h.resolved.length === 1, { message: 'typed answer' });
  assert.deepEqual(h.resolved[0], { kind: 'question', id: 'ask_1', answers: { colour: ['Blue'] } });
  assert.equal(await h.page.$$eval('#messages .msg.user', (b) => b.length), 0, 'no turn');
  assert.equal(await h.page.inputValue('#msg-input'), '');
  await h.settled({ kind: 'question', id: 'ask_1', outcome: 'answered', answers: { colour: ['Blue'] } });

  // Spoken: shown for three seconds with Cancel; cancelled, nothing goes; said again, it goes.
  await h.asked(questionAsk({ id: 'ask_2', questions: [questionAsk().questions[0]] }));
  await h.page.evaluate(() => mireoPage.sendMessage('red', { spoken: true }));
  await waitUntil(async () => (await h.card(-1)).text.includes('Sending in 3 s…'), { message: 'offered' });
  await h.page.click(h.inCard(2, '[data-key="offered-cancel"]'));
  await h.page.clock.runFor(5000);
  assert.equal(h.resolved.length, 1, 'a cancelled answer is not sent');
  await h.page.evaluate(() => mireoPage.sendMessage('red', { spoken: true }));
  await h.page.clock.runFor(3100);
  await waitUntil(() => h.resolved.length === 2, { message: 'spoken answer' });
  assert.deepEqual(h.resolved[1], { kind: 'question', id: 'ask_2', answers: { colour: ['Red'] } });
  assert.equal(gateway.requests.length, 0, 'nothing went to the gateway as a turn');
});

test('an ask that comes while the user types leaves the focus in the box; with the link down its buttons do nothing', async (t) => {
  const h = await openLive(t);
  await h.page.click('#msg-input');
  await h.page.keyboard.type('half a thought');
  await h.asked(execAsk());
  await h.page.waitForSelector('#messages .ask-card');
  assert.equal(await h.page.evaluate(() => document.activeElement.id), 'msg-input');

  await h.hostEvent({ type: 'link', state: 'connecting' });
  await waitUntil(async () => (await h.card()).text.includes('Waiting for the live link'), { message: 'link down shown' });
  await h.page.click('#messages .ask-card [data-decision="deny"]', { force: true });
  await h.hostEvent({ type: 'link', state: 'live' });
  await waitUntil(async () => !(await h.card()).text.includes('Waiting for the live link'), { message: 'link back' });
  assert.equal(h.resolved.length, 0, 'nothing was sent while the link was down');
});

test('at start the asks already waiting show; Stop of a turn whose run waits denies what it waits for', async (t) => {
  const gateway = await startFakeGateway({ cors: true });
  t.after(() => gateway.close());
  gateway.stream(sse(['First words. ', { until: gate().promise }], { id: 'chatcmpl_own' }));
  const h = await openLive(t, {
    storage: withConfig({ openclaw: gateway.url }),
    host: { link: { asks: [execAsk({ id: 'waiting-before' })] } },
  });
  await h.page.waitForSelector('#messages .ask-card');
  assert.match((await h.card()).text, /touch \/tmp\/x/);

  await h.page.evaluate(() => mireoPage.sendMessage('Do it'));
  await waitUntil(() => h.page.evaluate(() => document.querySelector('#messages .msg.agent')?.textContent.includes('First words')),
    { message: 'the reply began' });
  await h.asked(execAsk({ id: 'own', runId: 'chatcmpl_own' }));
  await waitUntil(async () => (await h.card(-1)).text.includes('For your message'), { message: 'own run' });
  await h.page.click('#send-btn');
  await waitUntil(() => h.host.calls.some((c) => c.cmd === 'link.dismissAsks'), { message: 'dismissed' });
  assert.deepEqual(h.host.calls.filter((c) => c.cmd === 'link.dismissAsks').map((c) => c.args), ['chatcmpl_own']);
});

test('a turn that hears nothing while the agent waits for the user is not stalled; once answered, the limit runs again', async (t) => {
  const gateway = await startFakeGateway({ cors: true });
  t.after(() => gateway.close());
  gateway.stream(sse(['Let me check. ', { until: gate().promise }]));
  const h = await openLive(t, { storage: withConfig({ openclaw: gateway.url }), clock: true });
  await h.page.evaluate(() => mireoPage.sendMessage('Go on'));
  await waitUntil(() => h.page.evaluate(() => document.querySelector('#messages .msg.agent')?.textContent.includes('Let me check')),
    { message: 'the reply began' });
  await h.asked(execAsk());
  await h.page.clock.runFor(5 * 60 * 1000);
  assert.equal(await h.page.evaluate(() => mireoPage.processing), true, 'the turn gave up while the card waited');
  assert.equal(await h.page.$$eval('#messages .msg-note, #messages .msg.system', (l) => l.length), 0);
  await h.settled({ kind: 'exec', id: 'a1', outcome: 'deny', by: 'openclaw-control-ui' });
  await h.page.clock.runFor(2 * 120 * 1000 + 1000);
  await waitUntil(() => h.page.evaluate(() => [...document.querySelectorAll('#messages .msg-note')]
    .some((n) => n.textContent.includes('nothing received for 120 s'))), { message: 'the idle limit ran again' });
});
