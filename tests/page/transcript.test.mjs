// The kept conversation as the page uses it: what it hands the host's file, what a start shows from it, history
// mode's request history from it, clearing it, and a list that stays small however long it runs. The host's file
// is a fake kept in memory (the host's own tests cover the file itself).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageSuite, waitUntil } from './harness.mjs';

const suite = usePageSuite();
const withConfig = (fields) => ({
  'mireo-onboarded': '1',
  'mireo-config': JSON.stringify({ openclaw: 'http://127.0.0.1:9', ...fields }),
});
const reply = (content) => JSON.stringify({ choices: [{ message: { role: 'assistant', content } }] });

// Bubbles as [class list without "msg", own text, note or hint].
const listed = (page) => page.$$eval('#messages > *', (els) => els.map((el) => {
  if (el.classList.contains('msg-divider')) return ['divider', el.textContent, ''];
  const extra = (n) => n.classList && ['msg-actions', 'msg-note', 'msg-hint'].some((c) => n.classList.contains(c));
  return [[...el.classList].filter((c) => c !== 'msg').join(' '),
    [...el.childNodes].filter((n) => !extra(n)).map((n) => n.textContent).join(''),
    el.querySelector('.msg-note, .msg-hint')?.textContent ?? ''];
}));

test('what the list shows is kept: messages, replies with their note, system lines with their hint', async (t) => {
  const h = await suite.open(t, {
    storage: withConfig({}), widget: {},
    host: { token: 'tok', transcript: { entries: [] }, commands: { http_post: async () => reply('Kept **reply**.') } },
  });
  await h.page.evaluate(() => mireoPage.sendMessage('remember me'));
  await waitUntil(() => h.host.transcript.length === 2, { message: 'the message and its reply kept' });
  await h.page.evaluate(() => mireoPage.addMessage('⚠ HTTP 401: Unauthorized', 'system', 'The gateway refused the token.'));
  await waitUntil(() => h.host.transcript.length === 3, { message: 'the system line kept' });
  assert.deepEqual(h.host.transcript.map(({ role, text, note }) => ({ role, text, note })), [
    { role: 'user', text: 'remember me', note: undefined },
    { role: 'assistant', text: 'Kept **reply**.', note: undefined },
    { role: 'system', text: '⚠ HTTP 401: Unauthorized', note: 'The gateway refused the token.' },
  ]);
  assert.ok(h.host.transcript.every((e) => typeof e.at === 'number'));
});

test('a start shows the newest 50 kept entries above a divider, drawn as before, neither spoken nor announced', async (t) => {
  const entries = [];
  for (let i = 1; i <= 60; i++) entries.push({ role: 'user', text: 'q' + i }, { role: 'assistant', text: 'a' + i });
  entries.push({ role: 'assistant', text: 'cut', note: 'Stopped.' }, { role: 'system', text: '⚠ Oops', note: 'A hint.' });
  // The host serves the page with them in it; a page served without them asks for them.
  for (const atStart of [false, true]) {
    const h = await suite.open(t, {
      storage: withConfig({}), widget: {}, host: { token: 't', transcript: { entries, atStart } },
      initScript: () => document.addEventListener('DOMContentLoaded', () => {
        window.__atParsed = document.querySelectorAll('#messages > .msg.earlier').length;
      }),
    });
    await waitUntil(async () => (await listed(h.page)).length === 51, { message: 'the kept entries shown' });
    const list = await listed(h.page);
    assert.deepEqual(list[0], ['user earlier', 'q37', '']);
    assert.deepEqual(list.slice(-3), [['agent earlier', 'cut', 'Stopped.'], ['system earlier', '⚠ Oops', 'A hint.'], ['divider', 'Earlier', '']]);
    assert.equal(await h.page.evaluate(() => mireoPage.ui.announcer.textContent), '');
    await h.flushHost();
    assert.deepEqual(h.widget.messages().filter((m) => m.type === 'speak'), []);
    assert.deepEqual(await h.page.evaluate(() => mireoPage.conversationHistory), [], 'the gateway keeps the conversation: nothing to resend');
    assert.equal(h.host.transcript.length, entries.length, 'showing them keeps nothing twice');
    const asked = h.host.calls.filter((c) => c.cmd === 'transcript.open' || c.cmd === 'transcript.read').map((c) => c.cmd);
    if (atStart) {
      assert.deepEqual(asked, [], 'served with the page: nothing to ask');
      assert.equal(await h.page.evaluate(() => window.__atParsed), 50, 'in the list before the first frame');
      // Older ones still come from the host, from where the served ones end.
      assert.equal(await h.page.evaluate(() => mireoPage.oldestKeptShown), 72);
    } else {
      assert.deepEqual(asked, ['transcript.open', 'transcript.read']);
    }
  }
});

test('a damaged file put aside is said once in the chat, however the host gave the news', async (t) => {
  for (const atStart of [{ movedAside: '/home/u/.local/share/mireo/transcript.jsonl.damaged' }, false]) {
    const h = await suite.open(t, {
      storage: withConfig({}), widget: {},
      host: { token: 't', transcript: { entries: [], atStart, movedAside: '/home/u/.local/share/mireo/transcript.jsonl.damaged' } },
    });
    await waitUntil(async () => (await listed(h.page)).length === 1, { message: 'the line' });
    assert.deepEqual(await listed(h.page), [['system', '⚠ Your saved conversation was damaged; it was put aside as ' +
      '/home/u/.local/share/mireo/transcript.jsonl.damaged and a new one started.', '']]);
  }
});

test('in history mode the kept conversation is the next request\'s history', async (t) => {
  const sent = [];
  const h = await suite.open(t, {
    storage: withConfig({ conversationMemory: 'mireo' }), widget: {},
    host: {
      token: 't',
      transcript: { entries: [{ role: 'user', text: 'my name is Ada' }, { role: 'assistant', text: 'Hello Ada.' }, { role: 'system', text: '⚠ x' }] },
      commands: { http_post: async (args) => { sent.push(JSON.parse(args.body)); return reply('You are Ada.'); } },
    },
  });
  await waitUntil(async () => (await listed(h.page)).length === 4, { message: 'the kept entries shown' });
  await h.page.evaluate(() => mireoPage.sendMessage('who am I?'));
  await waitUntil(() => sent.length === 1, { message: 'the request' });
  assert.deepEqual(sent[0].messages, [
    { role: 'user', content: 'my name is Ada' }, { role: 'assistant', content: 'Hello Ada.' }, { role: 'user', content: 'who am I?' }]);
});

test('a conversation file that cannot be kept is said once and the chat goes on', async (t) => {
  const why = 'Your conversation cannot be kept on this computer (it cannot be written: No space left on device). Mireo goes on without keeping it.';
  const h = await suite.open(t, {
    storage: withConfig({}), widget: {},
    host: { token: 't', transcript: { entries: [], failAppend: why }, commands: { http_post: async () => reply('Fine.') } },
  });
  await h.page.evaluate(() => mireoPage.sendMessage('one'));
  await waitUntil(async () => (await listed(h.page)).some(([type, text]) => type === 'agent' && text === 'Fine.'), { message: 'the reply' });
  await h.page.evaluate(() => mireoPage.sendMessage('two'));
  await waitUntil(async () => (await listed(h.page)).filter(([type]) => type === 'agent').length === 2, { message: 'the second reply' });
  const lines = (await listed(h.page)).filter(([type]) => type === 'system').map(([, text]) => text);
  assert.deepEqual(lines, ['⚠ ' + why]);
});

test('Clear conversation asks first, then empties the list, the file and, when linked, the gateway\'s session', async (t) => {
  const requests = [];
  // The gateway's session holds the same conversation until it is reset.
  let session = [{ role: 'user', content: 'old secret' }, { role: 'assistant', content: 'old answer' }];
  const h = await suite.open(t, {
    storage: withConfig({}), widget: {},
    host: {
      token: 't', transcript: { entries: [{ role: 'user', text: 'old secret' }, { role: 'assistant', text: 'old answer' }] },
      link: {
        status: { state: 'live' },
        request: async (args) => {
          requests.push(args);
          if (args.method === 'chat.history') return { messages: session };
          if (args.method === 'sessions.reset') session = [];
          return { ok: true };
        },
      },
    },
  });
  await waitUntil(async () => (await listed(h.page)).length > 0, { message: 'the kept entries shown' });
  await h.page.evaluate(() => mireoPage.openSettings());
  await h.page.click('#cfg-clear-conversation');
  assert.equal(await h.page.evaluate(() => mireoPage.ui.cfgClearConfirm.classList.contains('hidden')), false);
  assert.equal(await h.page.evaluate(() => document.activeElement.id), 'cfg-clear-yes');
  // "Keep it" changes nothing.
  await h.page.click('#cfg-clear-no');
  assert.equal(h.host.transcript.length, 2);
  await h.page.click('#cfg-clear-conversation');
  await h.page.click('#cfg-clear-yes');
  await waitUntil(async () => (await h.page.evaluate(() => mireoPage.ui.cfgClearResult.textContent)) === 'The conversation was cleared.', { message: 'the result line' });
  assert.deepEqual(await listed(h.page), []);
  assert.deepEqual(h.host.transcript, []);
  assert.deepEqual(requests.filter((r) => r.method === 'sessions.reset'), [{ method: 'sessions.reset', params: { key: 'agent:main:main', reason: 'reset' } }]);
  await h.reload();
  assert.deepEqual(await listed(h.page), [], 'a restart shows nothing');
});

test('the list keeps about 200 bubbles; scrolled to its top, older ones come back in order without being announced', async (t) => {
  const entries = [];
  for (let i = 0; i < 1000; i++) entries.push({ role: i % 2 ? 'assistant' : 'user', text: 'kept ' + i });
  const h = await suite.open(t, { storage: withConfig({}), widget: {}, host: { token: 't', transcript: { entries } } });
  await waitUntil(async () => (await listed(h.page)).length === 51, { message: 'the newest 50 shown' });
  // 300 more bubbles of this run.
  await h.page.evaluate(() => { for (let i = 0; i < 300; i++) mireoPage.addMessage('now ' + i, i % 2 ? 'system' : 'user'); });
  const count = () => h.page.evaluate(() => mireoPage.ui.messages.querySelectorAll(':scope > .msg').length);
  assert.equal(await count(), 200);
  const announced = await h.page.evaluate(() => mireoPage.ui.announcer.textContent);

  const texts = () => h.page.$$eval('#messages > .msg', (els) => els.map((el) => el.firstChild.textContent));
  const scrollTop = () => h.page.evaluate(() => { mireoPage.ui.messages.scrollTop = 0; mireoPage.ui.messages.dispatchEvent(new Event('scroll')); });
  await scrollTop();
  await waitUntil(async () => (await count()) === 250, { message: '50 brought back' });
  let shown = await texts();
  assert.equal(shown[0], 'now 50');
  assert.equal(shown[49], 'now 99');
  // Scrolling on brings back this run's first ones, the divider and the kept ones before them, then older kept ones
  // from the file.
  // (A scroll may bring back more than one batch when the engine's own scroll event comes late.)
  const oldest = async () => Number(((await texts())[0].match(/^kept (\d+)$/) || [])[1] ?? 1000);
  for (let i = 0; i < 10 && (await oldest()) > 900; i++) {
    const before = await count();
    await scrollTop();
    await waitUntil(async () => (await count()) > before, { message: 'more brought back' });
  }
  shown = await texts();
  const first = await oldest();
  assert.ok(first <= 900 && first % 50 === 0, 'whole batches from the file, up to entry 900 at least: ' + shown[0]);
  const expected = [];
  for (let i = first; i < 1000; i++) expected.push('kept ' + i);
  for (let i = 0; i < 300; i++) expected.push('now ' + i);
  assert.deepEqual(shown, expected, 'all in order, nothing twice, nothing missing');
  assert.equal(await h.page.evaluate(() => mireoPage.ui.messages.querySelector(':scope > .msg-divider').nextElementSibling.textContent), 'now 0');
  assert.equal(await h.page.evaluate(() => mireoPage.ui.announcer.textContent), announced, 'nothing announced on the way back');
  // A new bubble at the end brings the list back to its size.
  await h.page.evaluate(() => mireoPage.addMessage('newest', 'user'));
  assert.equal(await count(), 200);
});

test('a stopped exchange is kept as stopped: shown again after a restart, never sent to the agent again', async (t) => {
  const at = (minute) => Date.UTC(2020, 0, 1, 0, minute);
  const kept = [
    { role: 'user', text: 'first question', at: at(1) }, { role: 'assistant', text: 'first answer', at: at(2) },
    { role: 'user', text: 'stopped question', at: at(3) }, { role: 'assistant', text: '', note: 'Stopped.', at: at(4) },
    { role: 'user', text: 'later question', at: at(5) }, { role: 'assistant', text: 'later answer', at: at(6) },
  ];
  // The gateway took the stopped question back: its history lacks it.
  const gatewayRows = [['user', 'first question', 1], ['assistant', 'first answer', 2], ['user', 'later question', 5],
    ['assistant', 'later answer', 6]].map(([role, text, minute]) => ({ role, content: [{ type: 'text', text }], timestamp: at(minute) }));
  const shownAs = [['user earlier', 'first question', ''], ['agent earlier', 'first answer', ''],
    ['user earlier', 'stopped question', ''], ['agent earlier', '', 'Stopped.'], ['user earlier', 'later question', ''],
    ['agent earlier', 'later answer', ''], ['divider', 'Earlier', '']];
  const cases = [
    // [name, memory, the host's link (null: none), what the next request carries]
    ['from the file alone, Mireo sending the history', 'mireo', null,
      ['first question', 'first answer', 'later question', 'later answer', 'next']],
    ['the gateway\'s history over the link, the stopped exchange put back in its place', 'gateway',
      { request: async (args) => ({ sessionKey: args.params.sessionKey, messages: gatewayRows }) }, ['next']],
  ];
  for (const [name, memory, link, carried] of cases) {
    const sent = [];
    const h = await suite.open(t, {
      storage: withConfig({ conversationMemory: memory }), widget: {},
      host: { token: 't', transcript: { entries: kept, atStart: true }, ...(link ? { link } : {}),
        commands: { http_post: async (args) => { sent.push(JSON.parse(args.body)); return reply('ok'); } } },
    });
    if (link) await h.hostEvent({ type: 'link', state: 'live' });
    await waitUntil(async () => JSON.stringify(await listed(h.page)) === JSON.stringify(shownAs),
      { message: name + ': the stopped exchange shown, marked' });
    if (link) {
      await h.flushHost();
      assert.ok(h.host.calls.some((c) => c.cmd === 'link.request'), name + ': the gateway\'s history was read');
    }
    await h.page.evaluate(() => mireoPage.sendMessage('next'));
    await waitUntil(() => sent.length === 1, { message: name + ': the request' });
    assert.deepEqual(sent[0].messages.map((m) => m.content), carried, name);
  }
});

test('a reply stopped before its first words is kept with its note', async (t) => {
  const h = await suite.open(t, {
    storage: withConfig({}), widget: {},
    host: { token: 't', transcript: { entries: [] }, commands: { http_post: () => new Promise(() => {}) } },
  });
  await h.page.evaluate(() => mireoPage.sendMessage('never answered'));
  await waitUntil(() => h.page.evaluate(() => mireoPage.processing), { message: 'the turn running' });
  await h.page.evaluate(() => mireoPage.stopTurn());
  await waitUntil(() => h.host.transcript.length === 2, { message: 'the stopped reply kept' });
  assert.deepEqual(h.host.transcript.map(({ role, text, note }) => ({ role, text, note })), [
    { role: 'user', text: 'never answered', note: undefined },
    { role: 'assistant', text: '', note: 'Stopped.' },
  ]);
  // Its bubble is the note alone: nothing to copy or speak.
  assert.deepEqual(await h.page.$eval('#messages .msg.agent', (b) => [b.textContent, getComputedStyle(b.querySelector('.msg-actions')).display]),
    ['Stopped.', 'none']);
});
