// Page test harness: Debian's chromium through playwright-core, the assembled page served on loopback with the
// host's content policy, a fake host bridge, and the fake avatar widget at its real address.
//
//   import { usePageSuite, waitUntil } from './harness.mjs';
//   const suite = usePageSuite();                 // one browser and one page server per test file
//   test('...', async (t) => {
//     const { page, host, widget } = await suite.open(t, options);   // closed again when `t` ends
//   });
//
// suite.open(t, options), options all optional:
//   host        false/absent: plain browser, no window.__HOST__.
//               true or an object: the host's own window.__HOST__ (its script, as the host writes it from its
//               tables: host-bridge.mjs) in front of a fake host, which records every call in `host.calls`
//               ({ cmd, args }; the window operation shows as cmd 'window.setAlwaysOnTop' with args { flag }, a
//               link opened as 'opener.openUrl' with { url }, the streamed command as 'http_post_stream', which
//               the fake sends from node as the host does). Object fields:
//                 token            what the credential store holds at start (default '')
//                 failGetToken / failSetToken / failAlwaysOnTop   an error text to reject those calls with
//                 dataFolderProblem  what check_data_folder answers (default '': the folder can be written)
//                 commands         { name: async (args) => text }: answers for other commands; a thrown text or
//                                  Error rejects the call with that text. Unknown commands reject.
//                 link             the host's live link (window.__HOST__.link): { status, request(args) }, where
//                                  `status` is what link.status() resolves (default { state: 'off' }) and
//                                  request({ method, params }) answers link.request (a thrown text rejects);
//                                  calls show in `host.calls` as 'link.configure', 'link.status', 'link.request';
//                                  `asks` is what link.asks() resolves (default []), resolveAsk(answer) answers
//                                  link.resolveAsk (default: resolves), link.dismissAsks resolves
//                 transcript       the host's conversation file (window.__HOST__.transcript), kept in memory:
//                                  { entries: [{ role, text, note? }], failAppend: text, movedAside, atStart }
//                                  (`movedAside`: the damaged file's new name, told by the first open); `host.transcript`
//                                  is the live list; calls show as 'transcript.open', '.append', '.read', '.clear', '.shown'.
//                                  With `atStart` (true, or { movedAside }) the page is served with the newest
//                                  entries in it at its first load, as the host serves it, instead of asking
//                 voice            this computer's voice (window.__HOST__.voice): { problem, speak(piece), endMs }:
//                                  `problem` rejects prepare() and speak() with that text; speak(piece) answers
//                                  the piece's number (default 1, 2, ...; a thrown text rejects); each piece ends
//                                  ('spoken', the host's 'voice' event) endMs after it was taken (default 30;
//                                  null: never by itself). Calls show as 'voice.prepare', '.speak', '.stop'
//   storage     { key: value } written to localStorage once, before the page's first load (not on reloads)
//   widget      false: no fake widget (the frame's requests are aborted); else options for routeFakeWidget
//   viewport    default { width: 360, height: 640 }
//   userAgent   e.g. an Android one
//   hasTouch    a touch screen: the page then matches (hover: none)
//   clock       true: playwright's fake clock, installed and paused before the first load; time moves only
//               by page.clock.runFor(ms) etc. (timers, animation frames and the fake widget's speakEnd too)
//   csp         default true: serve with the host's content policy (script hash, fresh style nonce)
//   wait        default true: wait until the page's start-up has finished (`pageReady` settled)
//   initScript  one more function run in every frame before its scripts
//   catalog     a language's catalog ({ lang, plural, texts }) the page is served with, as the host serves it with
//               the one of the language in force (default: none, so the page is English)
//
// It resolves with { page, context, host, widget, consoleLines, pageErrors, reload() }:
//   host          null, or { calls, token, commands(name?) } where `token` is the fake store's current value
//   widget        the controller from fake-widget.mjs (received, messages, waitFor, emit, frame, ...)
//   consoleLines  every console message as '<type>: <text>'
//   pageErrors    uncaught page errors (a test may assert it stays empty)
//   reload()      reloads and waits for start-up again (storage and the fake store persist)
//   flushHost()   (with `host`) waits until every bridge call the page has made so far is in host.calls
//   hostEvent(detail)  the host telling the page something (the 'mireo:host' event the host dispatches)
//
// Also exported: waitUntil(fn, { timeout, message }), PAGE_CONSTANTS (the page's outside addresses),
// storedConfig(page) (the parsed "mireo-config" or null), setSlider(page, id, value) (sets a range input and
// fires its input event), launchBrowser({ executablePath }) (default the headless shell), startPageServer({ csp }).

import { after, before } from 'node:test';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { routeFakeWidget } from './fake-widget.mjs';
import { hostBridge, hostStreams, installBridgeShim, notAllowedText } from './host-bridge.mjs';

const DEFAULT_GATEWAY_ORIGINS = ['http://localhost:18789', 'http://127.0.0.1:18789'];

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(here, '../..');

// The page as the host serves it, written by the project's assembler into a folder of this process's own.
function assemblePage() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mireo-page-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  const out = path.join(dir, 'index.html');
  execFileSync(path.join(REPO_ROOT, 'scripts/assemble-page.sh'), [out], { stdio: ['ignore', 'inherit', 'inherit'] });
  return out;
}

// MIREO_PAGE_PATH serves another copy of the page (e.g. a deliberately broken one, to see a test fail).
export const PAGE_PATH = process.env.MIREO_PAGE_PATH || assemblePage();

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// The host's configured policy, read from the header the host is built with; the served copy gains the script
// hash and a style nonce per response, as the host's does.
const BASE_POLICY = (() => {
  const header = fs.readFileSync(path.resolve(here, '../../host/core/content_policy.hpp'), 'utf8');
  const m = header.match(/configured_policy\s*=\s*((?:\s*"[^"]*")+)\s*;/);
  if (!m) throw new Error('configured_policy not found in host/core/content_policy.hpp');
  return [...m[1].matchAll(/"([^"]*)"/g)].map((literal) => literal[1]).join('');
})();

const ADDRESSES_SOURCE = path.join(REPO_ROOT, 'page/script/outside-addresses.js');

function readConstant(source, name) {
  const m = source.match(new RegExp('const ' + name + " = '([^']*)'"));
  if (!m) throw new Error('page constant ' + name + ' not found in ' + ADDRESSES_SOURCE);
  return m[1];
}

/* The page's outside addresses, read from its source so tests follow any change there. */
export const PAGE_CONSTANTS = (() => {
  const src = fs.readFileSync(ADDRESSES_SOURCE, 'utf8');
  return {
    widgetBase: readConstant(src, 'WIDGET_SITE'),
    apiBase: readConstant(src, 'AVATAR_API'),
    defaultAvatarId: readConstant(src, 'DEFAULT_AVATAR_ID'),
    dashboardUrl: readConstant(src, 'DASHBOARD_URL'),
    gatewayDocsUrl: readConstant(src, 'GATEWAY_DOCS_URL'),
  };
})();

// The suite drives Debian's Chromium headless shell: the browser's engine without the browser's window, whose
// toolbar renderer costs about half a second of a core for every page a test opens. The full browser stays for
// what compares the page with a browser as users run it (bench/footprint).
export const CHROMIUM_SHELL = '/usr/lib/chromium/chromium-headless-shell';
export const CHROMIUM_BROWSER = '/usr/bin/chromium';

export async function launchBrowser({ executablePath = CHROMIUM_SHELL } = {}) {
  if (!fs.existsSync(executablePath)) {
    throw new Error(executablePath + ' is not installed: scripts/setup.sh test installs it');
  }
  return chromium.launch({ executablePath, headless: true, args: CHROMIUM_ARGS });
}

// The catalogs pages are served with, by the number their query names.
const servedCatalogs = new Map();

/* The query that has the page served with the newest kept entries in it, as the host serves it, and with `catalog`
   ('' for neither). */
function pageQuery(host, catalog) {
  const query = new URLSearchParams();
  const kept = keptValue(host);
  if (kept) query.set('kept', kept);
  if (catalog) {
    const id = String(servedCatalogs.size + 1);
    servedCatalogs.set(id, catalog);
    query.set('catalog', id);
  }
  const text = query.toString();
  return text ? '?' + text : '';
}

function keptValue(host) {
  const atStart = host && host.transcript && host.transcript.atStart;
  if (!atStart) return '';
  const all = host.transcript.entries || [];
  const from = Math.max(0, all.length - 50);
  const kept = {
    opened: { entries: all.length, skipped: 0, movedAside: atStart.movedAside || '' },
    entries: all.slice(from).map((e, i) => ({ ...e, seq: from + i })),
  };
  return JSON.stringify(kept);
}

/* A catalog as the host puts it into the page: JSON inside a script element, which no "</" may end early. */
function catalogElementText(id) {
  const catalog = servedCatalogs.get(id);
  return catalog ? JSON.stringify(catalog).replace(/</g, '\\u003c') : '';
}

/* Serves the page, standing in for the host's own origin; with `csp` the response carries the host's policy.
   `paths` records every path asked for, so a test can see that nothing but the page ever reached it. */
export async function startPageServer({ csp = true } = {}) {
  const paths = [];
  const server = http.createServer((req, res) => {
    paths.push(req.url);
    // What the host puts into the page as it serves it: here the `kept` query's value, else nothing.
    const params = new URL(req.url, 'http://x').searchParams;
    const kept = params.get('kept') || '';
    const raw = fs.readFileSync(PAGE_PATH, 'utf8').replace('__HOST_KEPT_CONVERSATION__',
      kept.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/'/g, '&#39;').replace(/</g, '&lt;').replace(/>/g, '&gt;'))
      .replace('__HOST_CATALOG__', () => catalogElementText(params.get('catalog') || ''));
    const headers = { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' };
    let body = raw;
    if (csp) {
      const scripts = [...raw.matchAll(/<script>([\s\S]*?)<\/script>/g)];
      const hash = crypto.createHash('sha256').update(scripts[scripts.length - 1][1], 'utf8').digest('base64');
      const nonce = crypto.randomBytes(8).readBigUInt64BE().toString();
      body = raw.replace('__HOST_STYLE_NONCE__', nonce);
      headers['content-security-policy'] = BASE_POLICY
        .replace("script-src 'self'", "script-src 'self' 'sha256-" + hash + "'")
        .replace("style-src * 'self' 'unsafe-inline'", "style-src * 'self' 'unsafe-inline' 'nonce-" + nonce + "'");
    }
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = 'http://127.0.0.1:' + server.address().port + '/index.html';
  return {
    url,
    paths,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(() => resolve()); }),
  };
}

/* Polls `fn` (sync or async) until it returns a truthy value, which it resolves with. */
export async function waitUntil(fn, { timeout = 10000, interval = 25, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + message + ' (last: ' + String(last) + ')');
    await new Promise((r) => setTimeout(r, interval));
  }
}

export async function storedConfig(page) {
  return page.evaluate(() => JSON.parse(localStorage.getItem('mireo-config') || 'null'));
}

export async function setSlider(page, id, value) {
  await page.evaluate(([id, value]) => {
    const el = document.getElementById(id);
    el.value = String(value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, [id, value]);
}

const FLUSH = '__harness_flush';

function makeFakeHost(opts, bridge) {
  // The host always offers its link and the conversation file: a test that names neither gets a link that is off
  // and an empty file, as a fresh host has them.
  const given = opts === true ? {} : opts;
  const o = { ...given, link: given.link || { status: { state: 'off' } }, transcript: given.transcript || { entries: [] } };
  const host = {
    calls: [],
    token: o.token ?? '',
    transcript: o.transcript ? [...(o.transcript.entries || [])] : null,
    commands(name) {
      return name === undefined ? host.calls : host.calls.filter((c) => c.cmd === name);
    },
  };
  async function answer(kind, payload) {
    if (kind === 'setAlwaysOnTop') {
      host.calls.push({ cmd: 'window.setAlwaysOnTop', args: { flag: payload.flag } });
      if (o.failAlwaysOnTop) throw o.failAlwaysOnTop;
      return null;
    }
    if (kind === 'transcript') {
      host.calls.push({ cmd: 'transcript.' + payload.member, args: payload.arg });
      const list = host.transcript;
      if (payload.member === 'open') {
        const movedAside = o.transcript.movedAside || '';
        o.transcript.movedAside = '';  // told at the first open only, as the host does
        return { entries: list.length, skipped: 0, movedAside };
      }
      if (payload.member === 'append') {
        if (o.transcript.failAppend) throw o.transcript.failAppend;
        list.push(payload.arg);
        return null;
      }
      if (payload.member === 'read') {
        const before = Math.min(payload.arg.before ?? list.length, list.length);
        const from = Math.max(0, before - payload.arg.limit);
        return list.slice(from, before).map((e, i) => ({ ...e, seq: from + i }));
      }
      if (payload.member === 'clear') {
        list.length = 0;
        return null;
      }
      if (payload.member === 'shown') return null;
      if (payload.member === 'shown') return null;
    }
    if (kind === 'voice') {
      host.calls.push({ cmd: 'voice.' + payload.member, args: payload.arg });
      if (payload.member === 'stop') return null;
      if (o.voice.problem) throw o.voice.problem;
      if (payload.member === 'prepare') return null;
      host.voicePieces = (host.voicePieces || 0) + 1;
      const number = typeof o.voice.speak === 'function' ? await o.voice.speak(payload.arg) : host.voicePieces;
      // The host tells when the piece was spoken; the page's own timer, so that a test's clock rules it.
      if (o.voice.endMs !== null && host.page) {
        host.page.evaluate(([piece, ms]) => setTimeout(() => window.dispatchEvent(new CustomEvent('mireo:host',
          { detail: { type: 'voice', piece, state: 'spoken' } })), ms), [number, o.voice.endMs ?? 30]).catch(() => {});
      }
      return number;
    }
    if (kind === 'link') {
      host.calls.push({ cmd: 'link.' + payload.member, args: payload.arg });
      if (payload.member === 'configure') return null;
      if (payload.member === 'status') return o.link.status || { state: 'off' };
      if (payload.member === 'request' && typeof o.link.request === 'function') return o.link.request(payload.arg);
      if (payload.member === 'asks') return o.link.asks || [];
      if (payload.member === 'resolveAsk') return typeof o.link.resolveAsk === 'function' ? o.link.resolveAsk(payload.arg) : { ok: true };
      if (payload.member === 'dismissAsks') return null;
      throw 'The live link is not live.';
    }
    const { cmd, args } = payload;
    if (cmd === FLUSH) return '';
    host.calls.push({ cmd, args });
    if (cmd === 'get_gateway_token') {
      if (o.failGetToken) throw o.failGetToken;
      return host.token;
    }
    if (cmd === 'set_gateway_token') {
      if (o.failSetToken) throw o.failSetToken;
      if (typeof args.token !== 'string') throw 'Invalid args: token';
      host.token = args.token;
      return '';
    }
    if (o.commands && typeof o.commands[cmd] === 'function') return o.commands[cmd](args);
    if (cmd === 'check_data_folder') return o.dataFolderProblem ?? '';
    throw 'Command ' + cmd + ' not found';
  }
  // The host's bridge calls, as the host's own script makes them (host-bridge.mjs), answered by the fake above.
  // The parts a test does not give (the link, the conversation file, the desktop) are refused as the host refuses
  // what it does not offer.
  // Like the page's own requests here, nothing the host sends reaches the gateway's default address.
  const streams = hostStreams({ refuse: (url) => (DEFAULT_GATEWAY_ORIGINS.some((origin) => url.startsWith(origin + '/'))
    ? 'Request failed: error sending request for url (' + url + ')' : '') });
  const appFacts = { getName: 'name', getVersion: 'version', getIdentifier: 'identifier' };
  const fake = {
    command: (cmd, args) => answer('invoke', { cmd, args }),
    operation(op, arg) {
      if (op.name === 'window.set_always_on_top') return answer('setAlwaysOnTop', { flag: arg });
      if (op.group === 'transcript' && o.transcript) return answer('transcript', { member: op.member, arg });
      if (op.group === 'link' && o.link) return answer('link', { member: op.member, arg });
      if (op.group === 'voice' && o.voice) return answer('voice', { member: op.member, arg });
      if (op.group === 'opener') {
        host.calls.push({ cmd: 'opener.openUrl', args: { url: arg } });
        return null;
      }
      if (op.group === 'app') return bridge.table.app[appFacts[op.member]];
      throw notAllowedText(op.name);
    },
    streamOpen(cmd, args) {
      host.calls.push({ cmd, args });
      return streams.open(args);
    },
    streamRead: (id) => streams.read(id),
    streamClose: (id) => streams.close(id),
  };
  host.handle = (message) => {
    // flushHost's marker: answered without being recorded, once every earlier call is.
    if (message && message.k === 'cmd' && message.n === FLUSH) return { ok: true, v: '' };
    return bridge.answer(message, fake);
  };
  return host;
}

// Runs in every frame before its scripts; only the top document gets storage seeding.
function pageInitScript(arg) {
  if (window !== window.top) return;
  if (arg.storage && !sessionStorage.getItem('__harness_seeded')) {
    localStorage.clear();
    for (const [k, v] of Object.entries(arg.storage)) localStorage.setItem(k, v);
    sessionStorage.setItem('__harness_seeded', '1');
  }
}

export function usePageSuite({ csp = true } = {}) {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser();
    server = await startPageServer({ csp });
  });
  after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
  });

  async function open(t, options = {}) {
    const context = await browser.newContext({
      viewport: options.viewport || { width: 360, height: 640 },
      userAgent: options.userAgent,
      hasTouch: !!options.hasTouch,
    });
    t.after(() => context.close());

    const bridge = options.host ? hostBridge(new URL(server.url).origin) : null;
    const host = options.host ? makeFakeHost(options.host, bridge) : null;
    await context.addInitScript(pageInitScript, { storage: options.storage || null });
    if (host) {
      await context.exposeBinding('__harnessBridge', (_source, message) => host.handle(message));
      await context.addInitScript(installBridgeShim, bridge.shimArg);
      await context.addInitScript({ content: bridge.script });
    }
    if (options.initScript) await context.addInitScript(options.initScript);

    // The page's default gateway address is the one a real gateway of this machine's user listens on: the tests'
    // browser never reaches it (a test that wants something there routes it itself, which takes precedence).
    for (const origin of DEFAULT_GATEWAY_ORIGINS) await context.route(origin + '/**', (route) => route.abort('connectionrefused'));

    let widget = null;
    if (options.widget === false) {
      await context.route(PAGE_CONSTANTS.widgetBase + '/**', (route) => route.abort());
      await context.route(PAGE_CONSTANTS.apiBase + '/**', (route) => route.abort());
    } else {
      widget = await routeFakeWidget(context, options.widget || {},
        { widgetBase: PAGE_CONSTANTS.widgetBase, apiBase: PAGE_CONSTANTS.apiBase });
    }

    const page = await context.newPage();
    if (host) host.page = page;
    const consoleLines = [];
    const pageErrors = [];
    page.on('console', (m) => consoleLines.push(m.type() + ': ' + m.text()));
    page.on('pageerror', (e) => pageErrors.push(e));
    if (options.clock) {
      // Paused before the first document exists, so every frame shares one frozen time from the start.
      const start = Date.UTC(2030, 0, 1);
      await page.clock.install({ time: start });
      await page.clock.pauseAt(start + 1000);
    }

    const waitForStart = () => waitUntil(() => page.evaluate(async () => {
      if (typeof window.mireoPage === 'undefined') return false;
      await mireoPage.pageReady;
      return true;
    }), { timeout: 15000, message: 'page start-up (pageReady)' });
    await page.goto(server.url + pageQuery(options.host, options.catalog), { waitUntil: 'domcontentloaded' });
    if (options.wait !== false) await waitForStart();

    return {
      page,
      context,
      host,
      widget,
      consoleLines,
      pageErrors,
      async hostEvent(detail) {
        await page.evaluate((d) => window.dispatchEvent(new CustomEvent('mireo:host', { detail: d })), detail);
      },
      async flushHost() {
        // Bridge calls reach node in order: once this one is answered, every earlier call is recorded.
        await page.evaluate((cmd) => window.__HOST__.core.invoke(cmd), FLUSH);
      },
      async reload() {
        await page.reload({ waitUntil: 'domcontentloaded' });
        if (options.wait !== false) await waitForStart();
      },
    };
  }

  return { open, get url() { return server.url; }, get paths() { return server.paths; } };
}
