// Page processing time of a streamed reply without any sentence boundary (only the length limit of a piece cuts
// it), 200 KB against 100 KB, each in 4-character fragments, one server-sent event per body chunk. The body is made
// in the page's memory beforehand, so the figure is the page's own work for the whole turn: reading, line
// handling, splitting, the speech queue and the agent bubble. Linear work gives a ratio near 2, re-splitting
// the whole unspoken tail on every fragment near 4.
//
// Processing time is the CPU time of the page's main thread (Chromium's ThreadTime metric), which other work on
// the machine does not inflate; the wall-clock time of the 200 KB turn is printed too.
//
//   node bench/split/run.mjs        last line: split.ratio_200k_100k <ratio> x
import { startConversationServers, openConversationPage } from '../../tests/page/conversation-kit.mjs';
import { iterations } from '../common/short-mode.mjs';

const ROUNDS = iterations(5, 1);
const FRAGMENT = 4;

// Words and blanks only: no . ! ? ; : — , and no line break, so no rule fits and only the length limit cuts.
function replyOf(size) {
  const words = ['lorem', 'ipsum', 'dolor', 'sit', 'amet', 'consectetur', 'adipiscing', 'elit', 'sed', 'do'];
  let text = '';
  for (let i = 0; text.length < size; i++) text += words[i % words.length] + ' ';
  return text.slice(0, size);
}

// Runs in the page: encodes the answer body, one event per fragment, and clears the previous turn away.
function prepareTurn({ reply, fragment }) {
  const encoder = new TextEncoder();
  const chunks = [];
  for (let i = 0; i < reply.length; i += fragment) {
    const event = { choices: [{ index: 0, delta: { content: reply.slice(i, i + fragment) } }] };
    chunks.push(encoder.encode('data: ' + JSON.stringify(event) + '\n\n'));
  }
  chunks.push(encoder.encode('data: [DONE]\n\n'));
  window.__benchTurn = { chunks, length: reply.length };
  document.getElementById('messages').replaceChildren();
}

// Runs in the page: answers the next chat request with the prepared body and times the turn from sendMessage to
// "thinking:stop" (the agent bubble has been added by then).
async function runTurn() {
  const { chunks, length } = window.__benchTurn;
  const realFetch = window.fetch;
  window.fetch = async () => {
    window.fetch = realFetch;
    let next = 0;
    const body = new ReadableStream({
      pull(controller) {
        if (next < chunks.length) controller.enqueue(chunks[next++]);
        else controller.close();
      },
    });
    return new Response(body, { status: 200, headers: { 'content-type': 'text/event-stream' } });
  };
  const stopped = new Promise((resolve) => document.addEventListener('thinking:stop', resolve, { once: true }));
  const start = performance.now();
  mireoPage.sendMessage('go');
  await stopped;
  const elapsed = performance.now() - start;
  const shown = document.querySelector('#messages .msg.agent').textContent.length;
  if (shown !== length) throw new Error('the bubble shows ' + shown + ' characters, not ' + length);
  return elapsed;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const servers = await startConversationServers();
const closers = [];
try {
  // The widget is left unready: pieces wait in the queue and no speech traffic interferes with the timing.
  const { page } = await openConversationPage(servers, { widget: { ready: false } }, (fn) => closers.push(fn));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const threadTime = async () => (await cdp.send('Performance.getMetrics')).metrics
    .find((m) => m.name === 'ThreadTime').value * 1000;

  async function measure(kb) {
    await page.evaluate(prepareTurn, { reply: replyOf(kb * 1000), fragment: FRAGMENT });
    const cpuBefore = await threadTime();
    const wall = await page.evaluate(runTurn);
    return { cpu: (await threadTime()) - cpuBefore, wall };
  }

  await measure(20);
  const runs = { 100: [], 200: [] };
  for (let round = 0; round < ROUNDS; round++) {
    for (const kb of [100, 200]) runs[kb].push(await measure(kb));
  }
  const cpu100 = median(runs[100].map((r) => r.cpu));
  const cpu200 = median(runs[200].map((r) => r.cpu));
  console.log('split.wall_200k ' + median(runs[200].map((r) => r.wall)).toFixed(1) + ' ms');
  console.log('split.process_100k ' + cpu100.toFixed(1) + ' ms');
  console.log('split.process_200k ' + cpu200.toFixed(1) + ' ms');
  console.log('split.ratio_200k_100k ' + (cpu200 / cpu100).toFixed(2) + ' x');
} finally {
  for (const close of closers.reverse()) await close();
  await servers.close();
}
