#include "operations.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <glib.h>
#include <mireo/commands/args.hpp>

#include "identity.hpp"
#include "link_pattern.hpp"

namespace mireo::host {
namespace {

using nlohmann::json;
using Group = ScriptGroup;

json desktop_answer(const DesktopFacts& f) {
    return {{"captureProblem", f.capture_problem},
            {"captureShortcut", f.capture_shortcut},
            {"compact", f.compact},
            {"compactEdge", f.compact_edge},
            {"compactProblem", f.compact_problem},
            {"compactShortcut", f.compact_shortcut},
            {"composited", f.composited},
            {"ghost", f.ghost},
            {"ghostProblem", f.ghost_problem},
            {"ghostShortcut", f.ghost_shortcut},
            {"ghostUnavailable", f.ghost_unavailable},
            {"ghostWaysBack", f.ghost_ways_back},
            {"screenCapture", f.screen_capture},
            {"shortcutsThroughXwayland", f.shortcuts_through_xwayland},
            {"startAtLogin", f.start_at_login},
            {"summonProblem", f.summon_problem},
            {"summonShortcut", f.summon_shortcut},
            {"talkProblem", f.talk_problem},
            {"talkShortcut", f.talk_shortcut},
            {"tray", f.tray}};
}

// The picture as the page takes it: the image in base64, ready for a data: address or a gateway attachment.
void capture_screen(Services& c, const json&, PendingReply answer) {
    auto pending = std::make_shared<PendingReply>(std::move(answer));
    c.desktop->capture_screen([pending](Result<ScreenPicture> picture) {
        if (!picture) return pending->settle(std::move(picture).error());
        g_autofree char* data =
            g_base64_encode(reinterpret_cast<const guchar*>(picture->bytes.data()), picture->bytes.size());
        (*pending)(true, json{{"bytes", picture->bytes.size()},
                              {"data", data},
                              {"height", picture->height},
                              {"mimeType", picture->mime_type},
                              {"width", picture->width}});
    });
}

// Every desktop change answers with the facts as they are afterwards, so the page shows the real state.
Result<json> desktop_facts_after(Services& c, Result<void> change) {
    if (!change) return change.error();
    return desktop_answer(c.desktop->desktop_facts());
}

WindowFacts facts(Services& c) { return c.window.window_facts(); }

// How long a call on the link waits for the gateway's answer, unless the page says otherwise (within bounds).
constexpr std::chrono::milliseconds link_request_timeout{30'000}, longest_link_request_timeout{600'000};

Result<json> configure_link(Services& c, const json& settings) {
    commands::ArgReader reader("link.configure", settings);
    GatewayLink::Settings s;
    s.enabled = reader.boolean("enabled");
    if (s.enabled) {
        s.address = reader.string("url");
        s.token = reader.string("token");
    }
    if (!reader.ok()) return failure(reader.error());
    if (auto configured = c.link->configure(std::move(s)); !configured) return configured.error();
    return nullptr;
}

void request_on_link(Services& c, const json& request, PendingReply answer) {
    commands::ArgReader reader("link.request", request);
    std::string method = reader.string("method");
    json params = json::object();
    if (request.contains("params") && !request["params"].is_null()) params = reader.object("params");
    std::chrono::milliseconds timeout = link_request_timeout;
    if (reader.ok() && request.contains("timeoutMs")) {
        const json& t = request["timeoutMs"];
        if (!t.is_number() || !(t.get<double>() >= 1) || t.get<double>() > double(longest_link_request_timeout.count()))
            reader.fail("timeoutMs", "expected a number of milliseconds from 1 to " +
                                         std::to_string(longest_link_request_timeout.count()));
        else
            timeout = std::chrono::milliseconds(static_cast<long long>(t.get<double>()));
    }
    if (!reader.ok()) return answer(false, reader.error());
    c.link->request(std::move(method), std::move(params), timeout, std::move(answer));
}

// The conversation file: opened at the page's first ask (or as the page is served), answered from then on without
// reading it again.
Result<json> open_transcript_store(TranscriptStore& transcript) {
    const auto report = [](std::size_t entries, std::size_t skipped, const std::string& aside) {
        return json{{"entries", entries}, {"movedAside", aside}, {"skipped", skipped}};
    };
    if (transcript.is_open()) return report(transcript.size(), 0, "");
    auto opened = transcript.open();
    if (!opened) return opened.error();
    return report(opened->entries, opened->skipped, opened->moved_aside);
}

Result<json> open_transcript(Services& c, const json&) { return open_transcript_store(*c.transcript); }

// The file is opened by whichever call comes first: an entry kept before the page asked to open it is not lost.
Result<void> transcript_ready(Services& c) {
    if (c.transcript->is_open()) return {};
    auto opened = c.transcript->open();
    if (!opened) return opened.error();
    return {};
}

Result<json> read_transcript(Services& c, const json& query) {
    if (auto ready = transcript_ready(c); !ready) return ready.error();
    commands::ArgReader reader("transcript.read", query);
    std::size_t limit = 50, before = c.transcript->size();
    for (auto [key, value] : {std::pair<const char*, std::size_t*>{"limit", &limit}, {"before", &before}}) {
        if (!query.contains(key)) continue;
        const json& v = query[key];
        if (!v.is_number_integer() || v.get<long long>() < 0) reader.fail(key, "expected a whole number from 0");
        else *value = v.get<std::size_t>();
    }
    if (!reader.ok()) return failure(reader.error());
    return c.transcript->read(std::min<std::size_t>(limit, TranscriptStore::kept_entries), before);
}

constexpr OperationArg no_arg{};

constexpr Operation table[] = {
    // The main window
    {"window.set_always_on_top", Needs::nothing, {"value", ArgKind::boolean}, {Group::window, "setAlwaysOnTop", true, true},
     [](Services& c, const json& on) -> Result<json> {
         c.window.queue_always_on_top(on.get<bool>());
         return nullptr;
     }},
    {"window.is_always_on_top", Needs::nothing, no_arg, {Group::window, "isAlwaysOnTop"},
     [](Services& c, const json&) -> Result<json> { return facts(c).always_on_top; }},
    {"window.is_focused", Needs::nothing, no_arg, {Group::window, "isFocused"},
     [](Services& c, const json&) -> Result<json> { return facts(c).focused; }},
    {"window.is_maximized", Needs::nothing, no_arg, {Group::window, "isMaximized"},
     [](Services& c, const json&) -> Result<json> { return facts(c).maximized; }},
    {"window.is_minimized", Needs::nothing, no_arg, {Group::window, "isMinimized"},
     [](Services& c, const json&) -> Result<json> { return facts(c).minimized; }},
    {"window.is_fullscreen", Needs::nothing, no_arg, {Group::window, "isFullscreen"},
     [](Services& c, const json&) -> Result<json> { return facts(c).fullscreen; }},
    {"window.is_visible", Needs::nothing, no_arg, {Group::window, "isVisible"},
     [](Services& c, const json&) -> Result<json> { return facts(c).visible; }},
    {"window.is_decorated", Needs::nothing, no_arg, {Group::window, "isDecorated"},
     [](Services& c, const json&) -> Result<json> { return facts(c).decorated; }},
    {"window.title", Needs::nothing, no_arg, {Group::window, "title"},
     [](Services& c, const json&) -> Result<json> { return facts(c).title; }},
    {"window.scale_factor", Needs::nothing, no_arg, {Group::window, "scaleFactor"},
     [](Services& c, const json&) -> Result<json> { return facts(c).scale_factor; }},
    {"window.inner_size", Needs::nothing, no_arg, {Group::window, "innerSize"},
     [](Services& c, const json&) -> Result<json> {
         const WindowFacts f = facts(c);
         return json{{"width", f.inner_width}, {"height", f.inner_height}};
     }},
    {"window.outer_size", Needs::nothing, no_arg, {Group::window, "outerSize"},
     [](Services& c, const json&) -> Result<json> {
         const WindowFacts f = facts(c);
         return json{{"width", f.outer_width}, {"height", f.outer_height}};
     }},
    {"window.inner_position", Needs::nothing, no_arg, {Group::window, "innerPosition"},
     [](Services& c, const json&) -> Result<json> {
         const WindowFacts f = facts(c);
         return json{{"x", f.inner_x}, {"y", f.inner_y}};
     }},
    {"window.outer_position", Needs::nothing, no_arg, {Group::window, "outerPosition"},
     [](Services& c, const json&) -> Result<json> {
         const WindowFacts f = facts(c);
         return json{{"x", f.outer_x}, {"y", f.outer_y}};
     }},

    // The app
    {"app.name", Needs::nothing, no_arg, {Group::app, "getName"},
     [](Services&, const json&) -> Result<json> { return std::string(product_name); }},
    {"app.version", Needs::nothing, no_arg, {Group::app, "getVersion"},
     [](Services&, const json&) -> Result<json> { return std::string(version); }},
    {"app.identifier", Needs::nothing, no_arg, {Group::app, "getIdentifier"},
     [](Services&, const json&) -> Result<json> { return std::string(identifier); }},

    // Links, handed to the system's opener
    {"opener.open_url", Needs::nothing, {"path", ArgKind::string}, {Group::opener, "openUrl", false, true},
     [](Services& c, const json& path) -> Result<json> {
         const std::string address = path.get<std::string>();
         if (!link_allowed(address))
             return failure("address does not match the link pattern " + std::string(link_pattern));
         if (auto opened = c.window.open_external(address); !opened) return opened.error();
         return nullptr;
     }},

    // The desktop: the tray, the global shortcuts, start at login, the avatar alone
    {"desktop.facts", Needs::desktop, no_arg, {Group::desktop, "facts", false},
     [](Services& c, const json&) -> Result<json> { return desktop_answer(c.desktop->desktop_facts()); }},
    {"desktop.set_summon_shortcut", Needs::desktop, {"shortcut", ArgKind::string},
     {Group::desktop, "setSummonShortcut", false},
     [](Services& c, const json& shortcut) -> Result<json> {
         return desktop_facts_after(c, c.desktop->set_summon_shortcut(shortcut.get<std::string>()));
     }},
    {"desktop.set_start_at_login", Needs::desktop, {"value", ArgKind::boolean},
     {Group::desktop, "setStartAtLogin", false},
     [](Services& c, const json& on) -> Result<json> {
         return desktop_facts_after(c, c.desktop->set_start_at_login(on.get<bool>()));
     }},
    {"desktop.set_muted", Needs::desktop, {"value", ArgKind::boolean}, {Group::desktop, "setMuted", false},
     [](Services& c, const json& muted) -> Result<json> {
         c.desktop->mute_changed(muted.get<bool>());
         return desktop_answer(c.desktop->desktop_facts());
     }},
    {"desktop.set_capture_shortcut", Needs::desktop, {"shortcut", ArgKind::string},
     {Group::desktop, "setCaptureShortcut", false},
     [](Services& c, const json& shortcut) -> Result<json> {
         return desktop_facts_after(c, c.desktop->set_capture_shortcut(shortcut.get<std::string>()));
     }},
    {"desktop.set_talk_shortcut", Needs::desktop, {"shortcut", ArgKind::string},
     {Group::desktop, "setTalkShortcut", false},
     [](Services& c, const json& shortcut) -> Result<json> {
         return desktop_facts_after(c, c.desktop->set_talk_shortcut(shortcut.get<std::string>()));
     }},

    {"desktop.set_compact_shortcut", Needs::desktop, {"shortcut", ArgKind::string},
     {Group::desktop, "setCompactShortcut", false},
     [](Services& c, const json& shortcut) -> Result<json> {
         return desktop_facts_after(c, c.desktop->set_compact_shortcut(shortcut.get<std::string>()));
     }},
    {"desktop.set_ghost_shortcut", Needs::desktop, {"shortcut", ArgKind::string},
     {Group::desktop, "setGhostShortcut", false},
     [](Services& c, const json& shortcut) -> Result<json> {
         return desktop_facts_after(c, c.desktop->set_ghost_shortcut(shortcut.get<std::string>()));
     }},
    // The avatar alone, or the full window. The ghost has no operation: the page cannot be clicked while it lasts,
    // so it is switched only where it can also be switched off (its shortcut, the tray).
    {"desktop.set_compact", Needs::desktop, {"value", ArgKind::boolean}, {Group::desktop, "setCompact", false},
     [](Services& c, const json& on) -> Result<json> {
         return desktop_facts_after(c, c.desktop->set_compact(on.get<bool>()));
     }},

    // A picture of the screen, taken only when the page asks (on the user's press of its button or shortcut)
    {"desktop.capture_screen", Needs::desktop, no_arg, {Group::desktop, "captureScreen", false}, nullptr,
     capture_screen},

    // The live link to the gateway
    {"link.configure", Needs::link, {"settings", ArgKind::object}, {Group::link, "configure", false}, configure_link},
    {"link.status", Needs::link, no_arg, {Group::link, "status", false},
     [](Services& c, const json&) -> Result<json> { return c.link->status(); }},
    {"link.request", Needs::link, {"request", ArgKind::object}, {Group::link, "request", false},
     nullptr, request_on_link},

    // The conversation as shown, kept on this computer
    {"transcript.open", Needs::transcript, no_arg, {Group::transcript, "open", false}, open_transcript},
    {"transcript.append", Needs::transcript, {"entry", ArgKind::object},
     {Group::transcript, "append", false, true},
     [](Services& c, const json& entry) -> Result<json> {
         if (auto ready = transcript_ready(c); !ready) return ready.error();
         if (auto appended = c.transcript->append(entry); !appended) return appended.error();
         return nullptr;
     }},
    {"transcript.read", Needs::transcript, {"query", ArgKind::object}, {Group::transcript, "read", false}, read_transcript},
    {"transcript.clear", Needs::transcript, no_arg, {Group::transcript, "clear", false, true},
     [](Services& c, const json&) -> Result<json> {
         if (auto ready = transcript_ready(c); !ready) return ready.error();
         if (auto cleared = c.transcript->clear(); !cleared) return cleared.error();
         return nullptr;
     }},
};

}  // namespace

std::span<const Operation> operations() { return table; }

json transcript_at_start(TranscriptStore& transcript) {
    auto opened = open_transcript_store(transcript);
    if (!opened) return nullptr;
    // The page carries only what fits its share; when not even the newest entry fits, the page asks for them itself.
    const std::size_t shown = transcript.newest_within(entries_shown_at_start, kept_in_page_bytes);
    if (shown == 0 && transcript.size() > 0) return nullptr;
    auto entries = transcript.read(shown, transcript.size());
    if (!entries) return nullptr;
    return json{{"opened", std::move(*opened)}, {"entries", std::move(*entries)}};
}

}  // namespace mireo::host
