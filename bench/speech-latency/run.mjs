// Speech latency: from the gateway writing the fragment that completes a sentence (and starts the next) to the
// widget receiving that sentence's "speak", over loopback with the page streaming straight from the gateway.
// Median over 50 turns (3 in the short mode). The gateway's time is node's, the widget's is the browser's; both
// count from the Unix epoch, and their offset is measured with round trips and taken away. Each turn is waited
// for to its end (the reply shown whole), so the next one starts clean.
//
//   node bench/speech-latency/run.mjs        last line: speech_latency.median <ms> ms
import { startConversationServers, openConversationPage } from '../../tests/page/conversation-kit.mjs';
import { sse } from '../../tests/page/fake-gateway.mjs';
import { iterations } from '../common/short-mode.mjs';

const TURNS = iterations(50, 3);
const now = () => performance.timeOrigin + performance.now();

// Runs in every frame; in the widget it notes when each message arrives, before the widget itself handles it.
function noteArrivals(widgetBase) {
  if (!location.href.startsWith(widgetBase + '/a/')) return;
  window.__arrivals = [];
  addEventListener('message', (e) => {
    if (e.data && e.data.type === 'speak') window.__arrivals.push({ text: e.data.text, at: performance.timeOrigin + performance.now() });
  }, true);
}

// Browser clock minus node clock, from the round trip with the smallest delay.
async function clockOffset(frame) {
  let best = null;
  for (let i = 0; i < 20; i++) {
    const before = now();
    const browser = await frame.evaluate(() => performance.timeOrigin + performance.now());
    const after = now();
    if (!best || after - before < best.rtt) best = { rtt: after - before, offset: browser - (before + after) / 2 };
  }
  return best;
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const percentile = (xs, p) => sorted(xs)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

const servers = await startConversationServers();
const closers = [];
try {
  const { page, gw, widget } = await openConversationPage(servers,
    { widget: { speakMs: 1 }, initScript: noteArrivals, initArg: servers.widgetServer.widgetBase },
    (fn) => closers.push(fn));
  const frame = await widget.frame();
  const latencies = [];
  let rtt = 0;
  for (let turn = 0; turn < TURNS; turn++) {
    const sentence = 'Turn ' + turn + ' has a first sentence';
    let written = 0;
    gw.stream(sse([sentence, { wait: 20 }, { call: () => { written = now(); } }, '. And then', { wait: 5 }, ' the rest.']));
    const sync = await clockOffset(frame);
    rtt = Math.max(rtt, sync.rtt);
    await page.evaluate((n) => mireoPage.sendMessage('question ' + n), turn);
    // The end of the turn: the reply's bubble gets its actions once the turn is over (it is drawn, growing, from
    // the first fragment on).
    await page.waitForFunction((n) => !mireoPage.processing &&
      document.querySelectorAll('#messages .msg.agent .msg-actions').length === n, turn + 1, { timeout: 60000 });
    const arrival = await frame.waitForFunction((text) => window.__arrivals.find((a) => a.text === text),
      sentence + '.', { timeout: 10000 }).then((handle) => handle.jsonValue()).catch(() => null);
    if (!arrival) throw new Error('turn ' + turn + ': the widget got no "speak" for the first sentence');
    latencies.push(arrival.at - sync.offset - written);
  }
  console.log('speech_latency.p90 ' + percentile(latencies, 0.9).toFixed(2) + ' ms');
  console.log('speech_latency.max ' + Math.max(...latencies).toFixed(2) + ' ms');
  console.log('speech_latency.clock_sync_rtt_max ' + rtt.toFixed(2) + ' ms');
  console.log('speech_latency.median ' + percentile(latencies, 0.5).toFixed(2) + ' ms');
} finally {
  for (const close of closers.reverse()) await close();
  await servers.close();
}
