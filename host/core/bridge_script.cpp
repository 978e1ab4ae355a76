#include "bridge_script.hpp"

#include <nlohmann/json.hpp>

#include "identity.hpp"

namespace mireo::host {
namespace {

// Everything the script needs from the page's globals is taken before any page script can replace it.
constexpr std::string_view script_template = R"JS((function () {
  'use strict';
  if (window.location.origin !== __ORIGIN__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[__HANDLER__];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const secret = __SECRET__;
  const toJson = JSON.stringify;
  const freeze = Object.freeze;

  const describe = (e) => {
    try {
      return String((e && e.message) || e);
    } catch (ignored) {
      return 'unknown error';
    }
  };

  // Every call settles: arguments that cannot be written as JSON (a cycle, a BigInt, a function) and a name
  // that is no text reject at once, without reaching the host.
  function call(kind, name, args) {
    let message;
    try {
      const text = toJson(args === undefined || args === null ? {} : args);
      if (typeof text !== 'string') throw new TypeError('they are not a JSON value');
      message = { s: secret, k: kind, n: String(name), a: text };
    } catch (e) {
      return Promise.reject('the arguments of ' + (typeof name === 'string' ? name : 'the call') +
                            ' cannot be sent to the host: ' + describe(e));
    }
    let sent;
    try {
      sent = post(message);
    } catch (e) {
      return Promise.reject(describe(e));
    }
    return sent.then(
      (answer) => {
        if (answer && answer.ok) return answer.v;
        throw answer ? answer.v : 'the host gave no answer';
      },
      (error) => {
        throw describe(error);
      });
  }

  // The host forgets a stream by itself only once it has said the stream ended; on every other way out (the
  // reader threw, a read failed, the caller's signal aborted) the stream is closed here.
  async function stream(command, args, onPiece, options) {
    const signal = options && options.signal;
    if (signal && signal.aborted) throw describe(signal.reason || 'aborted');
    const id = await call('stream_open', command, args);
    let hostEnded = false;
    let abort = null;
    const aborted = signal ? new Promise((resolve, reject) => {
      abort = () => reject(describe(signal.reason || 'aborted'));
      signal.addEventListener('abort', abort, { once: true });
    }) : null;
    if (aborted) aborted.catch(() => {});
    try {
      while (!hostEnded) {
        if (signal && signal.aborted) throw describe(signal.reason || 'aborted');
        const read = call('stream_read', '', { id });
        if (aborted) read.catch(() => {});
        const batch = await (aborted ? Promise.race([read, aborted]) : read);
        hostEnded = batch.end === true;
        for (const piece of batch.pieces) {
          // A reader that returns a promise is not handed more until it settles; meanwhile the host holds back.
          const taken = onPiece(piece);
          if (taken && typeof taken.then === 'function') await taken;
        }
      }
      return '';
    } finally {
      if (signal && abort) signal.removeEventListener('abort', abort);
      if (!hostEnded) call('stream_close', '', { id }).catch(() => {});
    }
  }

  const operate = (operation, args) => call('op', operation, args);
  const query = (operation) => () => operate(operation, { label: 'main' });
  const mainWindow = freeze({
    label: 'main',
    setAlwaysOnTop: (flag) => operate('window.set_always_on_top', { label: 'main', value: flag }).then(() => undefined),
    isAlwaysOnTop: query('window.is_always_on_top'),
    isFocused: query('window.is_focused'),
    isMaximized: query('window.is_maximized'),
    isMinimized: query('window.is_minimized'),
    isFullscreen: query('window.is_fullscreen'),
    isVisible: query('window.is_visible'),
    title: query('window.title'),
    scaleFactor: query('window.scale_factor'),
    innerSize: query('window.inner_size'),
    outerSize: query('window.outer_size'),
    innerPosition: query('window.inner_position'),
    outerPosition: query('window.outer_position'),
  });
  const openUrl = (path) => operate('opener.open_url', { path }).then(() => undefined);

  Object.defineProperty(window, '__HOST__', {
    value: freeze({
      core: freeze({ invoke: (command, args) => call('cmd', command, args), operate, stream }),
      window: freeze({ getCurrentWindow: () => mainWindow }),
      app: freeze({ getName: query('app.name'), getVersion: query('app.version'), getIdentifier: query('app.identifier') }),
      opener: freeze({ openUrl }),
    }),
    enumerable: false, configurable: false, writable: false,
  });

  // Links meant for a new window open in the user's browser instead; the page itself never navigates away.
  function installLinkHandler() {
    if (!document.body) return;
    document.body.addEventListener('click', (event) => {
      let el = event.target;
      while (el && !(el.matches && el.matches('a'))) el = el.parentElement;
      if (!el) return;
      const href = typeof el.href === 'string' ? el.href : '';
      if (href && /^(https?:\/\/|mailto:|tel:)/.test(href) && el.getAttribute('target') === '_blank') {
        openUrl(href).catch(() => {});
        event.preventDefault();
      }
    });
  }
  if (document.readyState === 'interactive' || document.readyState === 'complete') installLinkHandler();
  else document.addEventListener('DOMContentLoaded', installLinkHandler);
})();
)JS";

void replace(std::string& text, std::string_view from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
}

}  // namespace

std::string bridge_script(std::string_view secret) {
    std::string js(script_template);
    replace(js, "__ORIGIN__", nlohmann::json(std::string(origin)).dump());
    replace(js, "__HANDLER__", nlohmann::json(std::string(bridge_handler_name)).dump());
    replace(js, "__SECRET__", nlohmann::json(std::string(secret)).dump());
    return js;
}

}  // namespace mireo::host
