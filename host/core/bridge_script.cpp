/*
 * Builds the JavaScript through which the page reaches the host: a fixed template whose
 * placeholders are filled with JSON literals and with members generated from the operations table.
 * In the page, each member goes through `operate` to `call`, which posts the secret, kind, name
 * and arguments, then turns the host's answer into a resolved or rejected promise. A stream is
 * opened first, and its id is used to read batches until one carries `end`; `stream_close` is sent
 * only while the stream still counts as open, so not after an end or a failed read.
 */
#include "bridge_script.hpp"

#include <nlohmann/json.hpp>

#include "identity.hpp"
#include "operations.hpp"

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
        for (const piece of batch.pieces) {
          // A reader that returns a promise is not handed more until it settles; meanwhile the host holds back.
          const taken = onPiece(piece);
          if (taken && typeof taken.then === 'function') await taken;
        }
      }
      if (signal && signal.aborted) throw 'the stream was closed';
      return '';
    } finally {
      if (signal) signal.removeEventListener('abort', close);
      close();
    }
  }

  const operate = (operation, args) => call('op', operation, args);
  const mainWindow = freeze({
    label: __LABEL__,
__WINDOW__
  });
  const opener = freeze({
__OPENER__
  });
  const openUrl = opener.openUrl;
  const desktop = freeze({
__DESKTOP__
  });
  const link = freeze({
__LINK__
  });
  const transcript = freeze({
__TRANSCRIPT__
  });
  const voice = freeze({
__VOICE__
  });
  const language = freeze({
__LANGUAGE__
  });

  Object.defineProperty(window, '__HOST__', {
    value: freeze({
      core: freeze({ invoke: (command, args) => call('cmd', command, args), operate, stream }),
      window: freeze({ getCurrentWindow: () => mainWindow }),
      app: freeze({
__APP__
      }),
      opener,
      desktop,
      link,
      transcript,
      voice,
      language,
    }),
    enumerable: false, configurable: false, writable: false,
  });

  // Links meant for a new window open in the user's browser instead, on the user's own click only (a click a script
  // makes is not trusted); the page itself never navigates away.
  function installLinkHandler() {
    if (!document.body) return;
    document.body.addEventListener('click', (event) => {
      if (!event.isTrusted) return;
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

// Fills the first occurrence of `from` only, so each placeholder may stand in the template once.
// If it is missing, `find` returns npos and `std::string::replace` throws `std::out_of_range`: a
// placeholder renamed in the template must be renamed in `bridge_script` too.
void replace(std::string& text, std::string_view from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
}

// A JSON string is also a valid JavaScript literal, so quotes, backslashes and line breaks in
// `text` cannot end it early. `dump` throws on bytes that are not valid UTF-8.
std::string js_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// One member per operation of the group, in the table's order, e.g.
//   setAlwaysOnTop: (value) => operate("window.set_always_on_top", { label: "main", value }).then(() => undefined),
// The argument's key names the parameter, so it must be a plain identifier.
std::string script_members(ScriptGroup group, std::string_view indent) {
    std::string out;
    for (const Operation& op : operations()) {
        if (op.script.group != group) continue;
        const bool takes_arg = op.arg.kind != ArgKind::none;
        std::string fields;
        // The label goes first and the argument joins it as a shorthand property: with both,
        // `fields` is `label: "main", value`; with the argument alone, `value`; with neither it
        // stays empty and the call sends `{}`.
        if (op.script.sends_label) fields += "label: " + js_string(main_window_label);
        if (takes_arg) fields += std::string(fields.empty() ? "" : ", ") + std::string(op.arg.key);
        // The key is written both as parameter and as property, so the caller's value reaches the
        // host under the name the table gives. `.then(() => undefined)` drops only the answer's
        // value; a rejection still reaches the caller.
        out += std::string(indent) + std::string(op.script.member) + ": (" + (takes_arg ? std::string(op.arg.key) : "") +
               ") => operate(" + js_string(op.name) + ", {" + (fields.empty() ? "" : " " + fields + " ") + "})" +
               (op.script.resolves_nothing ? ".then(() => undefined)" : "") + ",\n";
    }
    // The template has its own line break after each placeholder, so the last one here goes. The
    // comma stays, which an object literal allows; a group without operations leaves a blank line.
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace

std::string bridge_script(std::string_view secret, std::string_view page_origin) {
    std::string js(script_template);
    // The script compares this with `window.location.origin` by `!==`, so it must be spelled
    // exactly as the web view reports it, with no path or closing slash; otherwise the script
    // returns before defining anything.
    replace(js, "__ORIGIN__", nlohmann::json(std::string(page_origin)).dump());
    replace(js, "__HANDLER__", nlohmann::json(std::string(bridge_handler_name)).dump());
    // The secret becomes a constant inside the script's function and is not put on `window`. Later
    // searches run over the text filled so far, so no inserted value may contain the name of a
    // placeholder still to be filled.
    replace(js, "__SECRET__", nlohmann::json(std::string(secret)).dump());
    replace(js, "__LABEL__", js_string(main_window_label));
    replace(js, "__WINDOW__", script_members(ScriptGroup::window, "    "));
    replace(js, "__OPENER__", script_members(ScriptGroup::opener, "    "));
    replace(js, "__DESKTOP__", script_members(ScriptGroup::desktop, "    "));
    replace(js, "__LINK__", script_members(ScriptGroup::link, "    "));
    replace(js, "__TRANSCRIPT__", script_members(ScriptGroup::transcript, "    "));
    replace(js, "__VOICE__", script_members(ScriptGroup::voice, "    "));
    replace(js, "__LANGUAGE__", script_members(ScriptGroup::language, "    "));
    replace(js, "__APP__", script_members(ScriptGroup::app, "        "));
    return js;
}

}  // namespace mireo::host
