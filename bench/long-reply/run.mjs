// A 1 MB reply streamed to the page in 4 KB pieces (the page streaming straight from the gateway): the longest
// task of the page's main thread while it arrives and is drawn, from a PerformanceObserver on long tasks (those
// over 50 ms; 0 when there was none). The limit is 100 ms.
//
// The page has answered one short message first: the first message of a session also shows the message list for
// the first time, a cost of its own that has nothing to do with the reply's length (its longest task is printed
// on a line of its own). Tasks the observer attributes to a frame inside the page (the avatar widget, here the
// fake one) are the widget's own work and are left out; the longest of them is printed too.
//
//   node bench/long-reply/run.mjs        last line: long_reply.longest_task <ms> ms
import { startConversationServers, openConversationPage, longReply, inPieces } from '../../tests/page/conversation-kit.mjs';
import { sse } from '../../tests/page/fake-gateway.mjs';
import { iterations } from '../common/short-mode.mjs';

// The reply's length; a tenth of it in the short mode.
const REPLY_LENGTH = iterations(1000000, 100000);

const servers = await startConversationServers();
const closers = [];

function observeLongTasks() {
  window.__longest = 0;
  window.__longestInFrames = 0;
  window.__longTasks?.disconnect();
  window.__longTasks = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      if (entry.name.endsWith('-descendant')) window.__longestInFrames = Math.max(window.__longestInFrames, entry.duration);
      else window.__longest = Math.max(window.__longest, entry.duration);
    }
  });
  window.__longTasks.observe({ type: 'longtask' });
}

async function converse(page, gw, text, reply) {
  await page.evaluate(observeLongTasks);
  const before = await page.evaluate(() => document.querySelectorAll('#messages .msg.agent .msg-actions').length);
  gw.stream(sse(inPieces(reply, 200, 4096)));
  await page.evaluate((t) => mireoPage.sendMessage(t), text);
  await page.waitForFunction((n) => document.querySelectorAll('#messages .msg.agent .msg-actions').length === n,
    before + 1, { timeout: 600000, polling: 500 });
  // Long tasks are reported once they end; a frame later all of them are in.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 100))));
  return page.evaluate(() => [window.__longest, window.__longestInFrames]);
}

try {
  const { page, gw } = await openConversationPage(servers, { widget: { speakMs: 5 } }, (fn) => closers.push(fn));
  const [firstSend] = await converse(page, gw, 'hello', 'Hello! How can I help?');
  const [longest, inFrames] = await converse(page, gw, 'a long one', longReply(REPLY_LENGTH));
  console.log('longest task of the first, short exchange: ' + firstSend.toFixed(0) + ' ms');
  console.log('longest task of a frame inside the page: ' + inFrames.toFixed(0) + ' ms');
  console.log('long_reply.longest_task ' + longest.toFixed(0) + ' ms');
} finally {
  for (const fn of closers.reverse()) await fn();
  await servers.close();
}
