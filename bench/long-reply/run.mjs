// A 1 MB reply streamed to the page in 4 KB pieces (the page streaming straight from the gateway): the longest
// task of the page's main thread while it arrives and is drawn, from a PerformanceObserver on long tasks (those
// over 50 ms; 0 when there was none). The limit is 100 ms. Tasks the observer attributes to a frame inside the
// page (the avatar widget, here the fake one) are the widget's own work and are left out; the longest of them is
// printed on a line of its own.
//
//   node bench/long-reply/run.mjs        last line: long_reply.longest_task <ms> ms
import { startConversationServers, openConversationPage, longReply, inPieces } from '../../tests/page/conversation-kit.mjs';
import { sse } from '../../tests/page/fake-gateway.mjs';

const servers = await startConversationServers();
const closers = [];
try {
  const { page, gw } = await openConversationPage(servers, { widget: { speakMs: 5 } }, (fn) => closers.push(fn));
  await page.evaluate(() => {
    window.__longest = 0;
    window.__longestInFrames = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        if (entry.name.endsWith('-descendant')) window.__longestInFrames = Math.max(window.__longestInFrames, entry.duration);
        else window.__longest = Math.max(window.__longest, entry.duration);
      }
    }).observe({ type: 'longtask' });
  });
  gw.stream(sse(inPieces(longReply(1000000), 200, 4096)));
  await page.evaluate(() => sendMessage('a long one'));
  await page.waitForFunction(() => document.querySelectorAll('#messages .msg.agent .msg-actions').length === 1, null,
    { timeout: 600000, polling: 500 });
  const [longest, inFrames] = await page.evaluate(() => [window.__longest, window.__longestInFrames]);
  console.log('longest task of a frame inside the page: ' + inFrames.toFixed(0) + ' ms');
  console.log('long_reply.longest_task ' + longest.toFixed(0) + ' ms');
} finally {
  for (const fn of closers.reverse()) await fn();
  await servers.close();
}
