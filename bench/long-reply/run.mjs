// A 1 MB reply streamed to the page in 4 KB pieces (the page streaming straight from the gateway): the longest
// task of the page's main thread while it arrives and is drawn, from a PerformanceObserver on long tasks (those
// over 50 ms; 0 when there was none). The limit is 100 ms.
//
//   node bench/long-reply/run.mjs        last line: long_reply.longest_task <ms> ms
import { startConversationServers, openConversationPage } from '../../tests/page/conversation-kit.mjs';
import { sse } from '../../tests/page/fake-gateway.mjs';

function longReply(size) {
  const paragraph = 'This is a **longer** sentence of the reply, with a `code` word in it. And one more, to be spoken.\n' +
    '- an item of a list\n- another *item*\n\n';
  return paragraph.repeat(Math.ceil(size / paragraph.length)).slice(0, size);
}

function inPieces(text, fragmentSize, pieceSize) {
  let body = '';
  for (let i = 0; i < text.length; i += fragmentSize) {
    body += 'data: ' + JSON.stringify({ choices: [{ index: 0, delta: { content: text.slice(i, i + fragmentSize) } }] }) + '\n\n';
  }
  const bytes = Buffer.from(body);
  const steps = [];
  for (let i = 0; i < bytes.length; i += pieceSize) steps.push({ raw: bytes.subarray(i, i + pieceSize) });
  return steps;
}

const servers = await startConversationServers();
const closers = [];
try {
  const { page, gw } = await openConversationPage(servers, { widget: { speakMs: 5 } }, (fn) => closers.push(fn));
  await page.evaluate(() => {
    window.__longest = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
    }).observe({ type: 'longtask' });
  });
  gw.stream(sse(inPieces(longReply(1000000), 200, 4096)));
  await page.evaluate(() => sendMessage('a long one'));
  await page.waitForFunction(() => document.querySelectorAll('#messages .msg.agent .msg-actions').length === 1, null,
    { timeout: 600000, polling: 500 });
  const longest = await page.evaluate(() => window.__longest);
  console.log('long_reply.longest_task ' + longest.toFixed(0) + ' ms');
} finally {
  for (const fn of closers.reverse()) await fn();
  await servers.close();
}
