// Fake avatar widget and avatar-settings API for page tests.
//
// In Chromium tests the fake is served at the widget's real address through request routing, so the page's
// origin rule runs against the real widget origin:
//
//   const widget = await routeFakeWidget(context, options);   // before the page loads
//
// For the real host (no request routing there) the same fake runs on a loopback HTTP server; point the page
// at it with localStorage "mireo-test-widget-base" / "mireo-test-api-base" = server.widgetBase / server.apiBase:
//
//   const server = await startFakeWidgetServer(options);       // server.received, server.close()
//
// Options (all optional):
//   name        avatar name sent with "ready" (default 'Ava'; '' sends none)
//   thumbnail   image address sent with "ready" (default '')
//   autoReady   post "ready" as soon as the widget loads (default true)
//   source      the `source` tag of every event (default 'semblanco-voice')
//   provider    ttsProvider of the public-settings answer and of the "state" answer to "getState" (default '')
//   settingsStatus  HTTP status of the public-settings answer (default 200)
//   settingsBody    body of the public-settings answer, overriding `provider` (any JSON value or a raw string)
//   autoSpeak   answer each "speak" with "speakStart" and, speakMs later, "speakEnd" (default true)
//   speakMs     how long a fake "speak" lasts, in the widget's own (possibly fake) time (default 50)
//
// Controller (node side), from routeFakeWidget:
//   received            every message the page posted to the widget: { data, at, url } in arrival order
//                       (`at` is the widget's Date.now(), `url` the widget document that got it)
//   messages(type?)     the posted data, optionally only those with that `type`
//   waitFor(pred, {timeout})   resolves with the first received entry whose data satisfies pred
//   emit(fields)        posts { source, ...fields } from the widget to the page (e.g. { event: 'transcript', text })
//   loads               widget document addresses requested so far
//   settingsRequests    public-settings addresses requested so far
//   flush(page)         waits until everything the page has posted so far has reached the widget (a probe
//                       message posted after it must arrive; messages from one window arrive in order)
//   frame()             the widget's playwright Frame once its script runs
//   set(options)        changes options for later requests and, in the loaded widget, for later events

import http from 'node:http';

const DEFAULTS = {
  name: 'Ava',
  thumbnail: '',
  autoReady: true,
  source: 'semblanco-voice',
  provider: '',
  settingsStatus: 200,
  settingsBody: undefined,
  autoSpeak: true,
  speakMs: 50,
};

/* The widget document; `cfg` is embedded as JSON, `recordUrl` (same-origin) collects messages without routing. */
export function fakeWidgetHtml(cfg, recordUrl = '') {
  const json = JSON.stringify({ ...cfg, recordUrl }).replace(/</g, '\\u003c');
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>fake widget</title>
<style>html,body{margin:0;height:100%;background:#1b1d2a;color:#556;font:14px sans-serif;display:flex;align-items:center;justify-content:center}</style></head>
<body><div id="face">fake avatar</div><script>
(() => {
  const cfg = ${json};
  const received = [];
  function send(fields) {
    parent.postMessage(Object.assign({ source: cfg.source }, fields), '*');
  }
  function record(data) {
    const entry = { data, at: Date.now(), url: location.href };
    received.push(entry);
    if (typeof window.__fakeWidgetRecord === 'function') {
      window.__fakeWidgetRecord(entry);
    } else if (cfg.recordUrl) {
      fetch(cfg.recordUrl, { method: 'POST', body: JSON.stringify(entry), keepalive: true }).catch(() => {});
    }
  }
  addEventListener('message', (e) => {
    if (e.source !== parent) return;
    record(e.data);
    const d = e.data || {};
    if (d.type === 'speak' && cfg.autoSpeak) {
      send({ event: 'speakStart' });
      setTimeout(() => send({ event: 'speakEnd' }), cfg.speakMs);
    } else if (d.type === 'getState' && cfg.provider) {
      send({ event: 'state', provider: cfg.provider });
    }
  });
  window.__widget = { send, received, cfg, set: (o) => Object.assign(cfg, o) };
  if (cfg.autoReady) {
    const ready = { event: 'ready' };
    if (cfg.name) ready.avatar = cfg.name;
    if (cfg.thumbnail) ready.thumbnail = cfg.thumbnail;
    send(ready);
  }
})();
</script></body></html>`;
}

function settingsAnswer(cfg) {
  let body = cfg.settingsBody;
  if (body === undefined) body = { data: { ttsProvider: cfg.provider } };
  return {
    status: cfg.settingsStatus,
    headers: { 'content-type': 'application/json', 'access-control-allow-origin': '*' },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  };
}

const PROBE = '__harness-probe';
const WIDGET_PATH = /^\/a\/[^/]+\/voice$/;
const SETTINGS_PATH = /^\/v1\/consumer\/avatars\/[^/]+\/public$/;

/**
 * Serves the fake widget at `widgetBase` and the public-settings API at `apiBase` inside `context`
 * (addresses default to the page's own constants, see harness.mjs). Call before the page loads.
 */
export async function routeFakeWidget(context, options = {}, { widgetBase, apiBase } = {}) {
  const cfg = { ...DEFAULTS, ...options };
  const received = [];
  const loads = [];
  const settingsRequests = [];
  const frames = new Set();
  let probes = 0;

  await context.exposeBinding('__fakeWidgetRecord', (source, entry) => {
    frames.add(source.frame);
    received.push(entry);
  });
  await context.route(widgetBase + '/**', (route) => {
    const url = new URL(route.request().url());
    if (!WIDGET_PATH.test(url.pathname)) return route.fulfill({ status: 404, body: 'not found' });
    // The page's reachability probe is not a load of the widget.
    if (route.request().method() === 'HEAD') return route.fulfill({ status: 200, contentType: 'text/html', body: '' });
    loads.push(url.href);
    return route.fulfill({ status: 200, contentType: 'text/html', body: fakeWidgetHtml(cfg) });
  });
  await context.route(apiBase + '/**', (route) => {
    const url = new URL(route.request().url());
    if (!SETTINGS_PATH.test(url.pathname)) return route.fulfill({ status: 404, body: 'not found' });
    settingsRequests.push(url.href);
    return route.fulfill(settingsAnswer(cfg));
  });

  const controller = {
    received,
    loads,
    settingsRequests,
    messages(type) {
      const all = received.map((e) => e.data).filter((d) => !(d && d.type === PROBE));
      return type === undefined ? all : all.filter((d) => d && d.type === type);
    },
    async waitFor(pred, { timeout = 10000 } = {}) {
      const deadline = Date.now() + timeout;
      for (;;) {
        const hit = received.find((e) => pred(e.data));
        if (hit) return hit;
        if (Date.now() > deadline) {
          throw new Error('fake widget: expected message not received; got ' + JSON.stringify(controller.messages()));
        }
        await new Promise((r) => setTimeout(r, 15));
      }
    },
    async flush(page) {
      await controller.frame();
      const n = ++probes;
      const posted = await page.evaluate(([type, n]) => mireoPage.postToWidget({ type, n }), [PROBE, n]);
      if (!posted) throw new Error('fake widget: the avatar frame has no window');
      await controller.waitFor((d) => d && d.type === PROBE && d.n === n);
    },
    async frame({ timeout = 10000 } = {}) {
      const deadline = Date.now() + timeout;
      for (;;) {
        for (const page of context.pages()) {
          for (const f of page.frames()) {
            if (f.url().startsWith(widgetBase + '/a/')) {
              const ok = await f.evaluate(() => !!window.__widget).catch(() => false);
              if (ok) return f;
            }
          }
        }
        if (Date.now() > deadline) throw new Error('fake widget: no widget frame loaded');
        await new Promise((r) => setTimeout(r, 15));
      }
    },
    async emit(fields) {
      const f = await controller.frame();
      await f.evaluate((x) => window.__widget.send(x), fields);
    },
    async set(options2) {
      Object.assign(cfg, options2);
      for (const f of frames) {
        if (!f.isDetached()) await f.evaluate((o) => window.__widget && window.__widget.set(o), options2).catch(() => {});
      }
    },
  };
  return controller;
}

/**
 * The same fake on a loopback HTTP server, for hosts that cannot route requests. Resolves with
 * { widgetBase, apiBase, received, loads, settingsRequests, set(options), close() }; `received` fills from
 * the widget's own reports to the server.
 */
export async function startFakeWidgetServer(options = {}) {
  const cfg = { ...DEFAULTS, ...options };
  const received = [];
  const loads = [];
  const settingsRequests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'POST' && url.pathname === '/__record') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        try { received.push(JSON.parse(body)); } catch { /* a torn report is dropped */ }
        res.writeHead(204).end();
      });
      return;
    }
    if (req.method === 'GET' && WIDGET_PATH.test(url.pathname)) {
      loads.push(url.href);
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(fakeWidgetHtml(cfg, '/__record'));
      return;
    }
    if (req.method === 'GET' && SETTINGS_PATH.test(url.pathname)) {
      settingsRequests.push(url.href);
      const a = settingsAnswer(cfg);
      res.writeHead(a.status, a.headers);
      res.end(a.body);
      return;
    }
    res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = 'http://127.0.0.1:' + server.address().port;
  return {
    widgetBase: base,
    apiBase: base,
    received,
    loads,
    settingsRequests,
    set(options2) { Object.assign(cfg, options2); },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(() => resolve()); }),
  };
}
