#pragma once
// The operations the page may ask of the host ("op" calls), in one table. Each entry says what the page sends,
// what it needs of the host, the argument it reads, where the injected script offers it and which handler carries
// it out. The bridge's routes (routes.hpp) and the script's API are both read from this table: adding an
// operation is one entry here and its handler in operations.cpp. Every operation is for the main window's
// top-level document at the app's origin, the only caller the bridge takes.

#include <span>
#include <string_view>

#include <mireo/result.hpp>
#include <nlohmann/json.hpp>

#include "pending_reply.hpp"
#include "routes.hpp"
#include "transcript_store.hpp"

namespace mireo::host {

enum class ArgKind { none, boolean, string, object };

// The one argument an operation takes from the page's argument object, read and checked before the handler
// runs (with the same reader and wording as the commands' arguments).
struct OperationArg {
    std::string_view key;
    ArgKind kind = ArgKind::none;
};

// Where the injected script offers an operation: window.__HOST__.window.getCurrentWindow().<member>,
// __HOST__.app.<member>, __HOST__.opener.<member>, __HOST__.desktop.<member>, __HOST__.link.<member>,
// __HOST__.transcript.<member>, __HOST__.voice.<member> or __HOST__.language.<member>.
enum class ScriptGroup { window, app, opener, desktop, link, transcript, voice, language };

struct ScriptEntry {
    ScriptGroup group;
    std::string_view member;        // e.g. "isMaximized"; a function taking the argument, if there is one
    bool sends_label = true;        // the call names the main window ({ label: 'main', ... })
    bool resolves_nothing = false;  // the promise resolves to undefined instead of the host's answer
};

// Takes the argument as read (null when the operation reads none) and the services, with the ones it needs there;
// answers with what the page's promise resolves to, or an error text it rejects with.
using OperationHandler = Result<nlohmann::json> (*)(Services& services, const nlohmann::json& arg);
// The same for an operation that answers later: it settles the answer itself, once.
using DeferredOperationHandler = void (*)(Services& services, const nlohmann::json& arg, PendingReply answer);

struct Operation {
    std::string_view name;  // as the page sends it, e.g. "window.is_maximized"
    Needs needs;            // without it, the bridge refuses the operation as not allowed
    OperationArg arg;
    ScriptEntry script;
    OperationHandler run;                          // null for an operation that answers later...
    DeferredOperationHandler run_later = nullptr;  // ...through this
};

std::span<const Operation> operations();

// How many of the newest entries the page shows at start.
inline constexpr std::size_t entries_shown_at_start = 50;
// The most of the file's bytes that go into the served page with them; older entries are asked for as the list scrolls.
inline constexpr std::size_t kept_in_page_bytes = 1u << 20;

// The conversation file as the page's first two calls would find it, for the host to hand over with the page
// itself: { opened: <transcript.open's answer>, entries: <transcript.read's answer for the newest entries> }.
// Opens the file as transcript.open does. Null when it cannot be opened (the page then asks, and is told why), or
// when not even the newest entry fits kept_in_page_bytes (the page then asks for the entries itself).
nlohmann::json transcript_at_start(TranscriptStore& transcript);

}  // namespace mireo::host
