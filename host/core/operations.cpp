#include "operations.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <glib.h>
#include <mireo/commands/args.hpp>

#include "i18n.hpp"
#include "identity.hpp"
#include "languages.hpp"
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
    // A lambda holding the move-only reply could not be copied, as a std::function requires; the
    // shared pointer makes it copyable. If the callback is dropped without running, the last
    // reference goes and the reply rejects with unanswered_text.
    auto pending = std::make_shared<PendingReply>(std::move(answer));
    c.desktop->capture_screen([pending](Result<ScreenPicture> picture) {
        if (!picture) return pending->settle(std::move(picture).error());
        // Base64 turns 3 bytes into 4 characters, so a picture of 3,000 bytes gives 4,000
        // characters of data while "bytes" still says 3,000. The json copies the text before
        // g_autofree releases it.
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
    // The setter has already run when its result arrives here as an argument, so the facts read
    // below include its effect. After a failed change the page gets the error and no facts.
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
    // A link without the token the user gave would only be refused, and a gateway that limits failed logins
    // counts each try: it is off until there is one.
    if (s.token.empty()) s = {};
    if (auto configured = c.link->configure(std::move(s)); !configured) return configured.error();
    return nullptr;
}

void request_on_link(Services& c, const json& request, PendingReply answer) {
    commands::ArgReader reader("link.request", request);
    std::string method = reader.string("method");
    json params = json::object();
    // Leaving params out and sending null both mean an empty object; anything else has to pass the
    // reader's check for an object.
    if (request.contains("params") && !request["params"].is_null()) params = reader.object("params");
    std::chrono::milliseconds timeout = link_request_timeout;
    // Looked at only while the earlier reads are good, so a wrong method or params stays the
    // problem that is reported.
    if (reader.ok() && request.contains("timeoutMs")) {
        const json& t = request["timeoutMs"];
        // Written as !(t >= 1) so that a NaN, for which the comparison is false, is refused too.
        // Both bounds are included: 1 and 600000 pass, 0.5 does not. A fraction within bounds is
        // cut off below, so 1500.9 waits 1500 ms.
        if (!t.is_number() || !(t.get<double>() >= 1) || t.get<double>() > double(longest_link_request_timeout.count()))
            reader.fail("timeoutMs", "expected a number of milliseconds from 1 to " +
                                         std::to_string(longest_link_request_timeout.count()));
        else
            timeout = std::chrono::milliseconds(static_cast<long long>(t.get<double>()));
    }
    // Settles the reply with the reader's reason. Returning without this would also reject the
    // call, but only with the general unanswered_text.
    if (!reader.ok()) return answer(false, reader.error());
    // The reply now belongs to the link, which has to settle it; nothing here may use it after the
    // move.
    c.link->request(std::move(method), std::move(params), timeout, std::move(answer));
}

// A notice is a glance: longer texts are cut, between characters.
constexpr std::size_t notice_title_max = 120, notice_body_max = 400;

std::string cut_text(std::string text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text + "…";
}

constexpr std::string_view not_pressed_text =
    N_("Mireo sends the agent a decision only when you press its button yourself. Nothing was sent.");

// The user's answer to what the agent asks. An approval's decision leaves only on the user's own press of that
// decision's button on the card (the page's word alone is not the user's); a question's answer may also be typed
// or said. The link then checks it against what the gateway asked.
void resolve_ask(Services& c, const json& answer, PendingReply reply) {
    const std::string kind = answer.contains("kind") && answer["kind"].is_string() ? answer["kind"].get<std::string>() : "";
    if (kind == "question") return c.link->resolve_ask(answer, std::move(reply));
    const auto text = [&](const char* key) {
        return answer.contains(key) && answer[key].is_string() ? answer[key].get<std::string>() : std::string();
    };
    PressTarget target{{"data-press", "ask"}, {"data-ask-id", text("id")}, {"data-decision", text("decision")}};
    auto pending = std::make_shared<PendingReply>(std::move(reply));
    GatewayLink* link = c.link;
    c.window.check_press(std::move(target), [link, answer, pending](bool pressed) {
        if (!pressed) return pending->settle(failure(tr(not_pressed_text)));
        link->resolve_ask(answer, std::move(*pending));
    });
}

// The conversation file: opened at the page's first ask (or as the page is served), answered from then on without
// reading it again.
Result<json> open_transcript_store(TranscriptStore& transcript) {
    const auto report = [&transcript](std::size_t entries, std::size_t skipped, const std::string& aside) {
        return json{{"entries", entries}, {"movedAside", aside}, {"replyCut", transcript.take_reply_cut()},
                    {"setAside", transcript.take_set_aside()}, {"skipped", skipped}};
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
    std::size_t limit = 50, before = c.transcript->end_number();
    for (auto [key, value] : {std::pair<const char*, std::size_t*>{"limit", &limit}, {"before", &before}}) {
        if (!query.contains(key)) continue;
        const json& v = query[key];
        if (!v.is_number_integer() || v.get<long long>() < 0) reader.fail(key, "expected a whole number from 0");
        else *value = v.get<std::size_t>();
    }
    if (!reader.ok()) return failure(reader.error());
    return c.transcript->read(std::min<std::size_t>(limit, TranscriptStore::kept_entries), before);
}

// The longest piece the computer's voice takes at once: the whole of a reply asked for again (the page's own limit
// of a reply is below it).
constexpr std::size_t longest_spoken_piece = 200'000;

// A language tag as the page sends it ("de", "pt-BR"): letters, digits and dashes only, so that it can never carry
// anything else into the speech service's own protocol, which is line-based.
bool language_tag(const std::string& tag) {
    if (tag.empty() || tag.size() > 35 || tag.front() == '-' || tag.back() == '-') return false;
    return std::all_of(tag.begin(), tag.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
    });
}

void prepare_voice(Services& c, const json&, PendingReply answer) {
    auto pending = std::make_shared<PendingReply>(std::move(answer));
    c.voice->prepare([pending](std::string problem) {
        if (!problem.empty()) return (*pending)(false, problem);
        (*pending)(true, nullptr);
    });
}

// { text, language?, volume? }: answers with the piece's number, which the `voice` events of the page carry.
void speak_with_voice(Services& c, const json& piece, PendingReply answer) {
    commands::ArgReader reader("voice.speak", piece);
    SystemVoice::Piece p;
    p.text = reader.string("text");
    if (reader.ok() && p.text.empty()) reader.fail("text", "expected a text to speak");
    if (reader.ok() && p.text.size() > longest_spoken_piece)
        reader.fail("text", "longer than " + std::to_string(longest_spoken_piece) + " bytes");
    if (reader.ok() && piece.contains("language") && !piece["language"].is_null()) {
        p.language = reader.string("language");
        if (reader.ok() && !p.language.empty() && !language_tag(p.language))
            reader.fail("language", "expected a language tag such as \"en\" or \"pt-BR\"");
    }
    if (reader.ok() && piece.contains("volume")) {
        const json& v = piece["volume"];
        if (!v.is_number() || !(v.get<double>() >= 0) || v.get<double>() > 100)
            reader.fail("volume", "expected a number from 0 to 100");
        else
            p.volume = static_cast<int>(v.get<double>() + 0.5);
    }
    if (!reader.ok()) return answer(false, reader.error());
    auto pending = std::make_shared<PendingReply>(std::move(answer));
    c.voice->speak(std::move(p), [pending](Result<std::uint64_t> number) {
        if (!number) return pending->settle(std::move(number).error());
        (*pending)(true, *number);
    });
}

constexpr OperationArg no_arg{};

constexpr Operation table[] = {
    // The main window
    {"window.set_always_on_top", Needs::nothing, {"value", ArgKind::boolean}, {Group::window, "setAlwaysOnTop", true, true},
     [](Services& c, const json& on) -> Result<json> {
         // The answer is null whatever comes of this request; window.is_always_on_top is the way
         // to ask for the state.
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
         // Both numbers come from one snapshot. Calling facts twice could pair the width from
         // before a resize with the height from after it.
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
         // No Result is looked at here, so desktop_facts_after is not used and the call cannot
         // reject. The facts have no entry for muting, so the answer does not repeat the value.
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

    // A word from the desktop while the window is out of view ({tag, title, body}); answers whether it was shown
    {"desktop.notify", Needs::desktop, {"notice", ArgKind::object}, {Group::desktop, "notify", false},
     [](Services& c, const json& notice) -> Result<json> {
         commands::ArgReader reader("desktop.notify", notice);
         const std::string tag = reader.string("tag"), title = reader.string("title"), body = reader.string("body");
         if (!reader.ok()) return failure(reader.error());
         if (tag.empty() || tag.size() > 200) return failure("a notice's `tag` must be a text of 1 to 200 characters");
         return c.desktop->notify(tag, cut_text(title, notice_title_max), cut_text(body, notice_body_max));
     }},
    {"desktop.withdraw_notice", Needs::desktop, {"tag", ArgKind::string}, {Group::desktop, "withdrawNotice", false, true},
     [](Services& c, const json& tag) -> Result<json> {
         c.desktop->withdraw_notice(tag.get<std::string>());
         return nullptr;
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
    // What the agent waits for the user on, and the user's answers
    {"link.asks", Needs::link, no_arg, {Group::link, "asks", false},
     [](Services& c, const json&) -> Result<json> { return c.link->pending_asks(); }},
    {"link.resolve_ask", Needs::link, {"answer", ArgKind::object}, {Group::link, "resolveAsk", false}, nullptr,
     resolve_ask},
    {"link.dismiss_asks", Needs::link, {"runId", ArgKind::string}, {Group::link, "dismissAsks", false, true},
     [](Services& c, const json& run_id) -> Result<json> {
         c.link->dismiss_asks(run_id.get<std::string>());
         return nullptr;
     }},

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
    {"transcript.shown", Needs::transcript, no_arg, {Group::transcript, "shown", false, true},
     [](Services& c, const json&) -> Result<json> {
         c.transcript->page_showed_it();
         return nullptr;
     }},
    {"transcript.clear", Needs::transcript, no_arg, {Group::transcript, "clear", false, true},
     [](Services& c, const json&) -> Result<json> {
         // Clearing opens the file first too: if that fails, the call rejects and clear is not
         // tried.
         if (auto ready = transcript_ready(c); !ready) return ready.error();
         if (auto cleared = c.transcript->clear(); !cleared) return cleared.error();
         return nullptr;
     }},
    // This computer's voice, for when the avatar cannot speak
    {"voice.prepare", Needs::voice, no_arg, {Group::voice, "prepare", false, true}, nullptr, prepare_voice},
    {"voice.speak", Needs::voice, {"piece", ArgKind::object}, {Group::voice, "speak", false}, nullptr,
     speak_with_voice},
    {"voice.stop", Needs::voice, no_arg, {Group::voice, "stop", false, true},
     [](Services& c, const json&) -> Result<json> {
         c.voice->stop();
         return nullptr;
     }},
    // The interface's language
    {"language.get", Needs::language, no_arg, {Group::language, "get", false},
     [](Services& c, const json&) -> Result<json> { return c.language->choices(); }},
    // { choices, catalog, problem }: the page's catalog of the language now in force ({ lang, plural, texts },
    // null for English), and why the choice will not last beyond this run ("" when it will).
    {"language.set", Needs::language, {"setting", ArgKind::string}, {Group::language, "set", false},
     [](Services& c, const json& setting) -> Result<json> {
         auto chosen = c.language->choose(setting.get<std::string>());
         if (!chosen) return chosen.error();
         const std::string catalog = c.language->page_catalog();
         return json{{"choices", c.language->choices()},
                     {"catalog", catalog.empty() ? json(nullptr) : json::parse(catalog, nullptr, false)},
                     {"problem", *chosen}};
     }},
};

}  // namespace

// The table has static storage, so the span and the names in it stay valid while the program runs.
std::span<const Operation> operations() { return table; }

json transcript_at_start(TranscriptStore& transcript) {
    auto opened = open_transcript_store(transcript);
    if (!opened) return nullptr;
    // The page carries only what fits its share; when not even the newest entry fits, the page asks for them itself.
    const std::size_t shown = transcript.newest_within(entries_shown_at_start, kept_in_page_bytes);
    if (shown == 0 && transcript.size() > 0) return nullptr;
    auto entries = transcript.read(shown, transcript.end_number());
    if (!entries) return nullptr;
    return json{{"opened", std::move(*opened)}, {"entries", std::move(*entries)}};
}

}  // namespace mireo::host
