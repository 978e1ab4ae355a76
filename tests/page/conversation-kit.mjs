// Opens the companion page for conversation tests and benches: a fake chat gateway and the fake widget on
// loopback, and a browser context WITHOUT request routing. Playwright answers CORS preflights itself while any
// route is active in a context, which would hide a gateway that refuses cross-origin requests, so the widget is
// served by its loopback server (the page's test override keys) instead of by routing.
//
//   const suite = useConversationSuite();
//   const { page, gw, widget, host } = await suite.open(t, { cors: false, host: { stream: true } });
//
// open(t, options), all optional:
//   cors        the gateway admits cross-origin requests (default true)
//   token       the gateway token the page holds and the gateway demands (default 'test-token')
//   gatewayToken  what the gateway demands instead (e.g. a different one, to get 401)
//   config      fields laid over the stored Settings record
//   widget      options for the fake widget (see fake-widget.mjs); ready false leaves the widget unready
//   host        absent/false: plain browser. true or { stream, failStream, httpPost }: the host's own bridge
//               script (host-bridge.mjs) in front of a fake host whose http_post and http_post_stream run from
//               node (free of cross-origin rules) against the URL given. stream false: the host refuses the
//               streamed command as one it does not have. failStream: a text every stream call rejects with.
//               httpPost: async (args) => text, replacing the real request. `host.closed` lists the ids of
//               streams the page closed.
//   initScript  one more function run in every frame before its scripts, with `initArg` as its argument
//   clock       true: the page runs on Playwright's installed clock (time flows, and the test can jump it ahead)
// Resolves with { page, context, gw, widget, host, consoleLines, pageErrors }; `widget` has received,
// messages(type), waitFor(pred), emit(fields) and waitForSpeaks(n); `host.calls` lists { cmd, args }.

import { after, before } from 'node:test';
import { launchBrowser, startPageServer, waitUntil as pollUntil } from './harness.mjs';
import { startFakeWidgetServer } from './fake-widget.mjs';
import { startFakeGateway } from './fake-gateway.mjs';
import { hostBridge, hostStreams, installBridgeShim, notAllowedText, notFoundText } from './host-bridge.mjs';

/* Polls until fn() gives a truthy value; generous by default, since the machine may be busy with builds. */
export function waitUntil(fn, options = {}) {
  return pollUntil(fn, { timeout: 30000, ...options });
}

const WIDGET_DEFAULTS = { name: 'Ava', thumbnail: '', autoReady: true, source: 'semblanco-voice', provider: '',
  settingsStatus: 200, settingsBody: undefined, autoSpeak: true, speakMs: 50 };

function seedStorage(arg) {
  if (window !== window.top || sessionStorage.getItem('__kit_seeded')) return;
  localStorage.clear();
  for (const [k, v] of Object.entries(arg)) localStorage.setItem(k, v);
  sessionStorage.setItem('__kit_seeded', '1');
}

// Counts the body bytes the page's stream readers have received. A reader's caller continues right after this
// wrapper, in the same microtask checkpoint, so once a test sees the count every chunk up to it is processed.
function countBytesRead() {
  if (window !== window.top) return;
  window.__kitBytesRead = 0;
  const read = ReadableStreamDefaultReader.prototype.read;
  ReadableStreamDefaultReader.prototype.read = function () {
    return read.call(this).then((r) => {
      if (r.value && r.value.byteLength) window.__kitBytesRead += r.value.byteLength;
      return r;
    });
  };
}

/* The fake host behind the host's own bridge script (host-bridge.mjs). The host always offers its link and the
   conversation file: here the link is off and the file empty and kept in memory. */
function makeFakeHost(opts, token, bridge) {
  const o = opts === true ? {} : opts;
  const streams = hostStreams();
  const kept = [];
  const host = { calls: [], closed: [], token };
  host.commands = (name) => host.calls.filter((c) => c.cmd === name);
  const fake = {
    async command(cmd, args) {
      host.calls.push({ cmd, args });
      if (cmd === 'get_gateway_token') return host.token;
      if (cmd === 'check_data_folder') return '';
      if (cmd === 'set_gateway_token') { host.token = args.token; return ''; }
      if (cmd === 'http_post') {
        if (o.httpPost) return o.httpPost(args);
        let res;
        try {
          res = await fetch(args.url, { method: 'POST', headers: JSON.parse(args.headers), body: args.body });
        } catch (e) {
          throw 'Request failed: error sending request for url (' + args.url + ')';
        }
        const text = await res.text();
        if (!res.ok) throw 'HTTP ' + res.status + ': ' + text;
        return text;
      }
      throw 'Command ' + cmd + ' not found';
    },
    operation(op, arg) {
      if (op.name === 'window.set_always_on_top') return null;
      if (op.name === 'link.configure') return null;
      if (op.name === 'link.status') return { state: 'off' };
      if (op.name === 'link.request') throw 'The live link is not live.';
      if (op.name === 'transcript.open') return { entries: kept.length, skipped: 0, movedAside: '' };
      if (op.name === 'transcript.append') { kept.push(arg); return null; }
      if (op.name === 'transcript.read') {
        const before = Math.min(arg.before ?? kept.length, kept.length);
        const from = Math.max(0, before - arg.limit);
        return kept.slice(from, before).map((e, i) => ({ ...e, seq: from + i }));
      }
      if (op.name === 'transcript.clear') { kept.length = 0; return null; }
      throw notAllowedText(op.name);
    },
    streamOpen(cmd, args) {
      host.calls.push({ cmd, args });
      // A host without the streamed command refuses it as it refuses any name it does not have.
      if (o.stream === false) throw notFoundText(cmd);
      if (o.failStream) throw o.failStream;
      return streams.open(args);
    },
    streamRead: (id) => streams.read(id),
    streamClose(id) {
      host.closed.push(id);
      streams.close(id);
    },
  };
  host.handle = (message) => bridge.answer(message, fake);
  return host;
}

/* Browser, page server and fake widget server shared by the pages of one test file or bench. */
export async function startConversationServers() {
  const browser = await launchBrowser();
  const pageServer = await startPageServer();
  const widgetServer = await startFakeWidgetServer();
  return {
    browser,
    pageServer,
    widgetServer,
    async close() {
      await browser.close();
      await pageServer.close();
      await widgetServer.close();
    },
  };
}

/* Opens one page with its own gateway (see the options above); `cleanup(fn)` registers what closes it. */
export async function openConversationPage(servers, options, cleanup) {
  const { browser, pageServer, widgetServer } = servers;
  const token = options.token ?? 'test-token';
  const gw = await startFakeGateway({ cors: options.cors ?? true, token: options.gatewayToken ?? token });
  cleanup(() => gw.close());

  const widgetOptions = { ...WIDGET_DEFAULTS, ...(options.widget || {}) };
  const ready = widgetOptions.ready !== false;
  widgetServer.set({ ...widgetOptions, autoReady: ready });

  const context = await browser.newContext({ viewport: { width: 360, height: 640 } });
  cleanup(() => context.close());
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);

  const received = [];
  await context.exposeBinding('__fakeWidgetRecord', (_source, entry) => { received.push(entry); });

  const stored = { avatar: 'kitAvatar01', openclaw: gw.url, displayName: '', alwaysOnTop: true,
    ...(options.config || {}) };
  const bridge = options.host ? hostBridge(new URL(pageServer.url).origin) : null;
  const host = options.host ? makeFakeHost(options.host, token, bridge) : null;
  if (!host) stored.token = token;
  if (host) {
    await context.exposeBinding('__harnessBridge', (_source, message) => host.handle(message));
    await context.addInitScript(installBridgeShim, bridge.shimArg);
    await context.addInitScript({ content: bridge.script });
  }
  await context.addInitScript(seedStorage, {
    'mireo-config': JSON.stringify(stored),
    'mireo-onboarded': '1',
    'mireo-test-widget-base': widgetServer.widgetBase,
    'mireo-test-api-base': widgetServer.apiBase,
  });
  await context.addInitScript(countBytesRead);
  if (options.initScript) await context.addInitScript(options.initScript, options.initArg);
  if (options.clock) await context.clock.install();

  const page = await context.newPage();
  const consoleLines = [];
  const pageErrors = [];
  page.on('console', (m) => consoleLines.push(m.type() + ': ' + m.text()));
  page.on('pageerror', (e) => pageErrors.push(e));
  await page.goto(pageServer.url);
  await page.waitForFunction(() => typeof window.mireoPage !== 'undefined' && mireoPage.pageReady.then(() => true), null,
    { timeout: 60000 });
  if (ready) await page.waitForFunction(() => mireoPage.avatarReady === true, null, { timeout: 60000 });

  const widgetFrame = () => waitUntil(
    () => page.frames().find((f) => f.url().startsWith(widgetServer.widgetBase + '/a/')),
    { message: 'the widget frame' });
  const widget = {
    received,
    messages(type) {
      const all = received.map((e) => e.data);
      return type === undefined ? all : all.filter((d) => d && d.type === type);
    },
    waitFor(pred, message = 'a widget message') {
      return waitUntil(() => received.find((e) => pred(e.data)), { message });
    },
    /* Resolves with the texts of all "speak" messages once at least n have arrived. */
    async waitForSpeaks(n) {
      await waitUntil(() => widget.messages('speak').length >= n,
        { message: n + ' speak messages (got ' + JSON.stringify(widget.messages('speak')) + ')' });
      return widget.messages('speak').map((m) => m.text);
    },
    async emit(fields) {
      const frame = await widgetFrame();
      await frame.evaluate((x) => window.__widget.send(x), fields);
    },
    frame: widgetFrame,
  };
  return { page, context, gw, widget, host, consoleLines, pageErrors };
}

export function useConversationSuite() {
  let servers;
  before(async () => { servers = await startConversationServers(); });
  after(async () => { if (servers) await servers.close(); });
  return { open: (t, options = {}) => openConversationPage(servers, options, (fn) => t.after(fn)) };
}

/* The bubbles of the message list as { type, text, html, note, hint, done }: `note` is the plain line at the end of
   an agent bubble (stopped, cut off), `hint` the line under a system line; neither is part of text or html. `done`:
   not a reply still arriving (an agent bubble gets its actions when its turn ends). */
/* Resolves with the finished bubbles of a type once there are at least n. */
export function waitForBubbles(page, type, n = 1) {
  return waitUntil(async () => {
    const list = (await bubbles(page)).filter((b) => b.type === type && b.done);
    return list.length >= n && list;
  }, { message: n + ' finished ' + type + ' bubble(s)' });
}

export function bubbles(page) {
  return page.$$eval('#messages .msg', (els) => els.map((el) => {
    const extra = (n) => n.classList && (n.classList.contains('msg-actions') || n.classList.contains('msg-note') ||
      n.classList.contains('msg-hint'));
    const own = [...el.childNodes].filter((n) => !extra(n));
    return {
      type: [...el.classList].find((c) => c !== 'msg'),
      text: own.map((n) => n.textContent).join(''),
      html: own.map((n) => n.outerHTML ?? n.textContent).join(''),
      note: el.querySelector(':scope > .msg-note')?.textContent ?? '',
      hint: el.querySelector(':scope > .msg-hint')?.textContent ?? '',
      done: !el.classList.contains('agent') || !!el.querySelector(':scope > .msg-actions'),
    };
  }));
}

/* Every piece the pipeline has handed to speech so far, in order: those posted to the widget and those that wait in
   the speech queue, read in one step of the page (a probe posted with the reading marks where the posted ones end).
   A new reply drops pieces that still wait: let the queue drain between replies. */
export function recordPieces(page, widget) {
  let probes = 0;
  return async () => {
    const n = ++probes;
    const waiting = await page.evaluate((n) => {
      mireoPage.postToWidget({ type: '__pieces', n });
      return [...mireoPage.speakQueue];
    }, n);
    await widget.waitFor((d) => d && d.type === '__pieces' && d.n === n, 'the probe behind the posted pieces');
    const upToProbe = widget.received.map((e) => e.data);
    const posted = upToProbe.slice(0, upToProbe.findIndex((d) => d && d.type === '__pieces' && d.n === n))
      .filter((d) => d && d.type === 'speak').map((d) => d.text);
    return [...posted, ...waiting];
  };
}

/* Resolves once the gateway holds `answer` at an { until } step and the page has processed every byte written
   by then (`before` counts the bytes of earlier streams of the same page). */
export function waitForHeldStream(page, answer, before = 0) {
  return waitUntil(async () => answer.step && 'until' in answer.step &&
    (await page.evaluate(() => window.__kitBytesRead)) >= before + answer.written,
  { message: 'the page to read the stream up to its held point' });
}

/* A reply of about `size` characters in paragraphs of sentences, with Markdown here and there. */
export function longReply(size) {
  const paragraph = 'This is a **longer** sentence of the reply, with a `code` word in it. And one more, to be spoken.\n' +
    '- an item of a list\n- another *item*\n\n';
  return paragraph.repeat(Math.ceil(size / paragraph.length)).slice(0, size);
}

/* The reply's SSE events cut into pieces of `pieceSize` bytes, as a gateway's writes may arrive. */
export function inPieces(text, fragmentSize, pieceSize) {
  let body = '';
  for (let i = 0; i < text.length; i += fragmentSize) {
    body += 'data: ' + JSON.stringify({ choices: [{ index: 0, delta: { content: text.slice(i, i + fragmentSize) } }] }) + '\n\n';
  }
  const bytes = Buffer.from(body);
  const steps = [];
  for (let i = 0; i < bytes.length; i += pieceSize) steps.push({ raw: bytes.subarray(i, i + pieceSize) });
  return steps;
}
