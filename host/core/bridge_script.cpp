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

  function call(kind, name, args) {
    let text;
    try {
      text = toJson(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post({ s: secret, k: kind, n: String(name), a: text }).then(
      (answer) => {
        if (answer && answer.ok) return answer.v;
        throw answer ? answer.v : 'the host gave no answer';
      },
      (error) => {
        throw String((error && error.message) || error);
      });
  }

  // signal (optional): an AbortSignal whose abort closes the stream at once, even while nothing arrives.
  async function stream(command, args, onPiece, signal) {
    const id = await call('stream_open', command, args);
    let open = true;
    const close = () => {
      if (!open) return;
      open = false;
      call('stream_close', '', { id }).catch(() => {});
    };
    if (signal) signal.addEventListener('abort', close);
    try {
      if (signal && signal.aborted) close();
      while (open) {
        let batch;
        try {
          batch = await call('stream_read', '', { id });
        } catch (e) {
          open = false;
          throw e;
        }
        if (!open) break;
        if (batch.end) open = false;
        for (const piece of batch.pieces) onPiece(piece);
      }
      if (signal && signal.aborted) throw 'the stream was closed';
      return '';
    } finally {
      if (signal) signal.removeEventListener('abort', close);
      close();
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
