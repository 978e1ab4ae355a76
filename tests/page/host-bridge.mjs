// The host's own window.__HOST__ in the page suite. The host writes its bridge script from its tables (operations,
// host commands, HTTP commands); the built tool `bridge_table` prints that script, for the suite's origin, and the
// names the route table answers to. The suite injects the very script and stands in only for what WebKit's message
// handler would reach: the host's answers. So the page meets the members, argument keys and marshalling it meets in
// the real window, and a fake cannot offer what the host does not.
//
//   const bridge = hostBridge(origin);            // the table, read once per origin
//   await context.exposeBinding('__harnessBridge', (_source, message) => bridge.answer(message, fake));
//   await context.addInitScript(installBridgeShim, bridge.shimArg);
//   await context.addInitScript({ content: bridge.script });
//
// `fake` answers what the host would ({ ok, v } is built here):
//   command(name, args)            a `cmd` call of a name in the host's table
//   operation(op, arg, args)       an `op` call: op is the table's row ({ name, group, member, argKey, needs }),
//                                  arg the value of its argument key (or null)
//   streamOpen(name, args) / streamRead(id) / streamClose(id)   the streamed command
// A name the host does not have is refused here in the host's own words, before the fake is asked.
// In the page, window.__harnessDesktop (set by a test's init script), when present, answers the desktop's
// operations by member name in the page itself (its facts and pictures are easiest to keep there).

import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const BUILD_DIR = process.env.MIREO_BUILD_DIR || path.resolve(here, '../../build');
const TOOL = path.join(BUILD_DIR, 'tests/host/bridge_table');
// The host's words for what its route table does not have (host/core/bridge.cpp).
const APP_ORIGIN = 'mireo://localhost';
export const notFoundText = (name) => 'command ' + name + ' not found';
export const notAllowedText = (name) => 'operation ' + name + ' not allowed on window main, origin ' + APP_ORIGIN;

const tables = new Map();

export function hostBridge(origin) {
  if (tables.has(origin)) return tables.get(origin);
  if (!fs.existsSync(TOOL)) {
    throw new Error(TOOL + ' is missing: build it first (cmake --build build --target bridge_table; make test does)');
  }
  const secret = crypto.randomBytes(16).toString('hex');
  const table = JSON.parse(execFileSync(TOOL, [origin, secret], { encoding: 'utf8' }));
  const operations = new Map(table.operations.map((op) => [op.name, op]));
  const commands = new Set(table.commands);
  const bridge = {
    table,
    script: table.script,
    operations,
    // What the page's side needs: the handler's name and the desktop's rows, by operation name.
    shimArg: {
      handler: table.handler,
      desktop: Object.fromEntries(table.operations.filter((op) => op.group === 'desktop')
        .map((op) => [op.name, { member: op.member, argKey: op.argKey }])),
    },
    /* Answers one message of the script ({ s, k, n, a }) with { ok, v }, as the host's bridge would. */
    async answer(message, fake) {
      try {
        return { ok: true, v: await route(message, fake) };
      } catch (e) {
        return { ok: false, v: typeof e === 'string' ? e : (e && e.message) || String(e) };
      }
    },
  };
  async function route(message, fake) {
    if (!message || message.s !== secret) throw 'the bridge call does not carry the page\'s secret';
    const args = JSON.parse(message.a);
    const name = message.n;
    switch (message.k) {
      case 'cmd':
        if (!commands.has(name)) throw notFoundText(name);
        return orNull(await fake.command(name, args));
      case 'op': {
        const op = operations.get(name);
        if (!op) throw notAllowedText(name);
        return orNull(await fake.operation(op, op.argKey ? args[op.argKey] ?? null : null, args));
      }
      case 'stream_open':
        if (name !== 'http_post_stream') throw notFoundText(name);
        return fake.streamOpen(name, args);
      case 'stream_read':
        return fake.streamRead(args.id);
      case 'stream_close':
        await fake.streamClose(args.id);
        return null;
      default:
        throw 'unknown bridge call kind ' + message.k;
    }
  }
  tables.set(origin, bridge);
  return bridge;
}

const orNull = (v) => (v === undefined ? null : v);

/* Runs in every frame before its scripts (the host's script comes next): WebKit's message handler, carrying each
   message to node, or to window.__harnessDesktop for the desktop's operations. */
export function installBridgeShim(arg) {
  if (window !== window.top) return;
  const toNode = (message) => window.__harnessBridge(message);
  const inPage = (message, row) => Promise.resolve().then(() => {
    const fn = window.__harnessDesktop[row.member];
    if (typeof fn !== 'function') throw 'operation ' + message.n + ' not allowed on window main';
    const args = JSON.parse(message.a);
    return fn.call(window.__harnessDesktop, row.argKey ? args[row.argKey] : undefined);
  }).then((v) => ({ ok: true, v: v === undefined ? null : v }),
    (e) => ({ ok: false, v: typeof e === 'string' ? e : (e && e.message) || String(e) }));
  const postMessage = (message) => {
    const row = message && message.k === 'op' ? arg.desktop[message.n] : null;
    return row && window.__harnessDesktop ? inPage(message, row) : toNode(message);
  };
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ [arg.handler]: Object.freeze({ postMessage }) }) }),
  });
}

/* One streamed request made from node, as the host's http_post_stream makes it, read by stream_read: each read
   answers what arrived since the last ({ pieces, end }), and a failure rejects the read after the last pieces.
   `refuse(url)`: a text to fail the request with instead of sending it. */
export function hostStream(args, { refuse } = {}) {
  const state = { pieces: [], done: false, error: undefined, wake: null };
  const notify = () => { if (state.wake) { state.wake(); state.wake = null; } };
  const control = new AbortController();
  (async () => {
    const refused = refuse && refuse(args.url);
    if (refused) { state.error = refused; return; }
    let res;
    try {
      res = await fetch(args.url, { method: 'POST', headers: JSON.parse(args.headers || '{}'), body: args.body,
        signal: control.signal });
    } catch (e) {
      // As the host words a request that got no answer.
      state.error = 'Request failed: error sending request for url (' + args.url + ')';
      return;
    }
    if (!res.ok) {
      state.error = 'HTTP ' + res.status + ': ' + await res.text();
      return;
    }
    const decoder = new TextDecoder();
    try {
      for await (const chunk of res.body) {
        const text = decoder.decode(chunk, { stream: true });
        if (text) { state.pieces.push(text); notify(); }
      }
      const tail = decoder.decode();
      if (tail) state.pieces.push(tail);
      state.done = true;
    } catch (e) {
      state.error = 'Request failed: ' + (e.cause ? e.cause.message || e.cause.code : e.message);
    }
  })().finally(notify);
  return {
    async read() {
      while (!state.pieces.length && !state.done && state.error === undefined) {
        await new Promise((r) => { state.wake = r; });
      }
      const pieces = state.pieces.splice(0);
      if (!pieces.length && state.error !== undefined) throw state.error;
      return { pieces, end: state.done && state.error === undefined && !state.pieces.length };
    },
    close() {
      if (state.done || state.error !== undefined) return;
      state.error = 'the stream was closed';
      control.abort();
      notify();
    },
  };
}

/* The host's open streams by id, as its bridge keeps them: open(args) starts one (hostStream, with `options`),
   read(id) answers a stream_read, close(id) ends it. */
export function hostStreams(options) {
  const streams = new Map();
  let next = 1;
  return {
    open(args) {
      const id = next++;
      streams.set(id, hostStream(args, options));
      return id;
    },
    async read(id) {
      const stream = streams.get(id);
      if (!stream) throw 'stream not found';
      const batch = await stream.read();
      if (batch.end) streams.delete(id);
      return batch;
    },
    close(id) {
      streams.get(id)?.close();
      streams.delete(id);
    },
  };
}
