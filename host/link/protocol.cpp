/*
 * Drives the gateway connection as a state machine that does no socket work itself: calls and
 * socket events come in with the current time, and what should happen goes out as entries in
 * outputs_, in order, for the caller to take and carry out. A successful connection passes through
 * opening, challenge, hello, subscribing and live, and phase_ decides which frames count. When one
 * ends, end_connection settles what hung on it, and then retry_later, halt or open_socket sets
 * what follows. Timers exist only as stored deadlines, so the caller must call advance when
 * next_deadline falls due.
 */
#include "protocol.hpp"

#include <glib.h>

#include <algorithm>
#include <regex>

#include "../core/i18n.hpp"

namespace mireo::link {
namespace {

using host::fill;
using host::tr;
using host::Wording;
using nlohmann::json;

// The gateway's own limit for a frame, until its hello names the one it applies.
constexpr std::size_t default_max_payload = 26'214'400;
// Texts of the gateway's that reach the page are cut to this many bytes.
constexpr std::size_t longest_gateway_text = 400;
// The largest integer a JavaScript number holds exactly: a challenge's ts beyond it is no timestamp.
constexpr std::int64_t largest_safe_integer = 9'007'199'254'740'991;

// Kept as untranslated sources: end_connection passes them to tr when it fails the pending calls,
// so the wording follows the language of that moment.
constexpr std::string_view dropped_text = host::N_("the link to the gateway dropped");
constexpr std::string_view turned_off_text = host::N_("the link to the gateway was turned off");
constexpr std::string_view restarted_text = host::N_("the link to the gateway was restarted");
constexpr const char* pairing_text = host::N_("this device waits for approval on the gateway's machine");
constexpr std::string_view review_requests_command = "openclaw devices list";
// The trailing space matters, as the request id is appended directly.
constexpr std::string_view approve_command = "openclaw devices approve ";

std::string_view state_name(State s) {
    switch (s) {
        case State::off: return "off";
        case State::connecting: return "connecting";
        case State::live: return "live";
        case State::pairing: return "pairing";
        case State::refused: return "refused";
        case State::unavailable: return "unavailable";
    }
    // Reached only for a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new state is not handled.
    return "off";
}

// Whole seconds, for a text that names the unit.
std::string seconds(Millis ms) { return std::to_string((ms + 500) / 1000); }

// A text of the gateway's as the page may show it: one line, bounded, cut between characters.
std::string gateway_text(const json& value) {
    // Anything but a string becomes an empty text, which callers take as nothing said and replace
    // with wording of their own.
    std::string text = value.is_string() ? value.get<std::string>() : std::string();
    // The cast is needed where char is signed: the bytes of a UTF-8 character from 0x80 up would
    // be negative there, compare below 0x20 and be blanked.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (text.size() > longest_gateway_text) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx). If a three-byte character fills
        // bytes 399 to 401, the cut moves from 400 to 399 and the whole character is left out. The
        // ellipsis comes on top of the limit.
        std::size_t cut = longest_gateway_text;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut) + "…";
    }
    return text;
}

// Gives a shared null when the key is missing or the value is no object, so lookups can be nested
// without checks between them. Otherwise the reference points into the object passed in, which
// must outlive it.
const json& member(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

std::string text_member(const json& object, const char* key) {
    const json& value = member(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Unsigned values are tested first because the JSON library counts them as integers too, and a
// huge one would wrap when read as signed. 9007199254740992 gives nothing, and so does 5.0, which
// is parsed as a floating-point number; negative integers pass.
std::optional<std::int64_t> whole_number(const json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= std::uint64_t(largest_safe_integer)
                   ? std::optional(std::int64_t(value.get<std::uint64_t>()))
                   : std::nullopt;
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// "message (CODE)", from a gateway error object.
std::string error_text(const json& error) {
    std::string text = gateway_text(member(error, "message"));
    if (text.empty()) text = tr("no reason given");
    const std::string code = gateway_text(member(error, "code"));
    return code.empty() ? text : text + " (" + code + ")";
}

// A pairing request id as the gateway writes them; anything else is not put into a command the user runs.
bool valid_request_id(const std::string& id) {
    // The whole text must match: 1 to 128 characters, with a letter or digit first so that it
    // cannot read as a command option, and no blanks, quotes or other shell characters.
    static const std::regex pattern("[A-Za-z0-9][A-Za-z0-9._:-]{0,127}");
    return std::regex_match(id, pattern);
}

// Microseconds to milliseconds. This is the clock given to asks_; the deadlines here rest on the
// now that callers pass in instead.
std::int64_t wall_clock_ms() { return g_get_real_time() / 1000; }

std::vector<std::string> all_scopes() { return {std::begin(client::scopes), std::end(client::scopes)}; }

constexpr const char* upgrade_text =
    host::N_("Mireo asks the gateway for more access, to answer the agent's approvals and questions; until it is "
             "approved, the link works as before");

// The gateway speaks another version of the protocol than this one.
Wording version_mismatch(const std::string& theirs) {
    return {host::N_("the gateway speaks protocol version {theirs}; Mireo speaks version {ours}"),
            {{"theirs", theirs}, {"ours", std::to_string(client::protocol_version)}}};
}

}  // namespace

// Empty fields are left out rather than sent as empty texts. The reason is put into words at each
// call, so the same status can be told again after a change of language.
json Status::to_json() const {
    json j{{"state", state_name(state)}};
    if (!reason.empty()) j["reason"] = reason.text();
    if (!request_id.empty()) j["requestId"] = request_id;
    if (!command.empty()) j["command"] = command;
    return j;
}

Result<std::string> websocket_address(std::string_view http_address) {
    const std::string text(http_address);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GUri) uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
    if (!uri) return failure("the gateway address cannot be read as an address (" + std::string(error->message) + ")");
    const std::string scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    if (scheme != "http" && scheme != "https")
        return failure("the gateway address must start with http:// or https://");
    if (host == nullptr || *host == '\0') return failure("the gateway address names no host");
    // The socket shares the HTTP port; it is served at the root, whatever path the address carries. The address
    // is also the key of the device token, so one gateway is always written the same way.
    g_autofree char* lower_host = g_ascii_strdown(host, -1);
    const int port = g_uri_get_port(uri);
    // A port counts as default only for its own scheme, so http with 443 keeps its port. An
    // address without a port gives -1, which matches neither and is passed on as -1, meaning none.
    const bool default_port = port == (scheme == "https" ? 443 : 80);
    g_autoptr(GUri) ws = g_uri_build(G_URI_FLAGS_NONE, scheme == "https" ? "wss" : "ws", nullptr, lower_host,
                                     default_port ? -1 : port, "/", nullptr, nullptr);
    g_autofree char* out = g_uri_to_string(ws);
    return std::string(out);
}

Protocol::Protocol(std::function<double()> random)
    : random_(std::move(random)), asks_(wall_clock_ms), scopes_(all_scopes()) {}

// The old connection is ended before the settings are replaced, so its close and the failures of
// its pending calls are queued ahead of the new Open. Clearing failures_ makes the first retry
// under the new settings a short one.
void Protocol::start(Settings settings, Millis now) {
    end_connection(1000, "restarted", restarted_text);
    settings_ = std::move(settings);
    scopes_ = all_scopes();
    upgrade_ = {};
    failures_ = 0;
    retry_at_.reset();
    set_status({State::connecting});
    open_socket(now);
}

// Unlike start, this also forgets the asks and passes on what that changes. No deadline is left
// afterwards, so next_deadline gives nothing until the next start.
void Protocol::stop(Millis) {
    end_connection(1000, "turned off", turned_off_text);
    tell_asks(asks_.forget_all());
    phase_ = Phase::idle;
    failures_ = 0;
    retry_at_.reset();
    set_status({State::off});
}

void Protocol::open_socket(Millis now) {
    // on_challenge dereferences the identity without a check of its own, so no socket may be
    // opened without one.
    if (!settings_.identity) return halt(State::unavailable, {host::N_("the link has no device identity")});
    phase_ = Phase::opening;
    // Covers the whole way to live, not just the socket: went_live clears it once the subscription
    // is answered.
    connect_deadline_ = now + timing::connect_deadline;
    retry_at_.reset();
    silence_deadline_.reset();
    max_payload_ = default_max_payload;
    // What follows belongs to one connection: a sequence number kept from the last one would be
    // compared with the new numbering, and the log flags allow one warning of each kind per
    // connection.
    last_seq_.reset();
    logged_malformed_ = logged_oversize_ = false;
    // A connecting or pairing status stays as it is, so the page keeps showing the last failure or
    // the pairing request while the new attempt runs.
    if (status_.state != State::connecting && status_.state != State::pairing) set_status({State::connecting});
    outputs_.push_back(out::Open{settings_.url});
}

void Protocol::opened(Millis) {
    if (phase_ == Phase::opening) phase_ = Phase::challenge;
}

void Protocol::received(std::string_view frame, Millis now) {
    // Frames that still arrive after end_connection fall out here, as the phase has already moved
    // on.
    if (phase_ != Phase::challenge && phase_ != Phase::hello && phase_ != Phase::subscribing && phase_ != Phase::live)
        return;
    // Comes before the size and format checks, so even a frame that is dropped counts as a sign of
    // life. Before the hello there is no silence deadline to move.
    if (silence_deadline_) silence_deadline_ = now + silence_limit_;
    if (frame.size() > max_payload_)
        return log_once(logged_oversize_, "dropped a frame of " + std::to_string(frame.size()) +
                                              " bytes from the gateway, over its limit of " +
                                              std::to_string(max_payload_));
    // With exceptions turned off, bad JSON gives a discarded value. That is no object, so its type
    // reads as empty and the frame ends up in the malformed log below.
    const json f = json::parse(frame, nullptr, false);
    const std::string type = text_member(f, "type");
    if (type == "event" && member(f, "event").is_string()) return on_event(f, now);
    if (type == "res" && member(f, "id").is_string() && member(f, "ok").is_boolean()) return on_answer(f, now);
    if (type == "req") return;  // the gateway does not ask an operator anything
    log_once(logged_malformed_, "dropped a frame of " + std::to_string(frame.size()) +
                                    " bytes from the gateway that is no gateway frame");
}

void Protocol::on_event(const json& f, Millis now) {
    const std::string name = f["event"].get<std::string>();
    const json& payload = member(f, "payload");
    if (name == "connect.challenge") {
        // A challenge in a later phase is ignored; answering it would send a second connect and
        // overwrite the id the first answer is matched by.
        if (phase_ == Phase::challenge) on_challenge(payload, now);
        return;
    }
    if (phase_ != Phase::subscribing && phase_ != Phase::live) return;
    if (const auto seq = whole_number(member(f, "seq"))) {
        // After 7, an 8 is no gap and a 9 is. The first numbered event of a connection only sets
        // the starting point, and events without a number leave it alone.
        const bool gap = last_seq_ && *seq > *last_seq_ + 1;
        last_seq_ = seq;
        // Events were lost on the way (the gateway drops them for a slow reader): announcing the link live again
        // makes the page catch up from the history.
        if (gap && phase_ == Phase::live) {
            log(out::Log::info, "missed gateway events; the page catches up");
            // The status has not changed, so set_status would drop it without the second argument.
            set_status(status_, true);
        }
    }
    // Only the names listed in page_events reach the page as they are. An event that matches
    // neither this list nor a check below is dropped silently.
    if (std::ranges::find(page_events, name) != std::end(page_events))
        return outputs_.push_back(out::PageEvent{name, payload});
    if (name.starts_with("exec.approval.") || name.starts_with("plugin.approval.") || name.starts_with("question."))
        return tell_asks(asks_.on_event(name, payload));
    // The owner approved the wider access this device waits for: the link comes back with all of it.
    if (name == "device.pair.resolved" && !upgrade_.request_id.empty() &&
        text_member(payload, "requestId") == upgrade_.request_id && text_member(payload, "decision") == "approved") {
        log(out::Log::info, "the gateway's owner approved Mireo's wider access; the link reconnects with it");
        // Calls of the page still waiting for an answer fail here, and the new attempt starts at
        // once, without a backoff.
        end_connection(1000, "access approved", restarted_text);
        scopes_ = all_scopes();
        upgrade_ = {};
        open_socket(now);
    }
}

void Protocol::on_challenge(const json& payload, Millis now) {
    std::string nonce = text_member(payload, "nonce");
    // For a nonce of blanks only, the search gives npos and this erase empties the text; the next
    // erase then starts at npos + 1, which is 0, and has nothing to remove.
    nonce.erase(0, nonce.find_first_not_of(" \t\r\n"));
    nonce.erase(nonce.find_last_not_of(" \t\r\n") + 1);
    const auto ts = whole_number(member(payload, "ts"));
    if (nonce.empty() || !ts || *ts < 0) {
        end_connection(1008, "connect challenge invalid", dropped_text);
        return retry_later({host::N_("the gateway's connect challenge carries no usable nonce and time")}, now);
    }

    // The time passed for signing is the gateway's own ts, not this machine's clock, so the two
    // clocks need not agree.
    auto params = frames::connect_params({.identity = *settings_.identity,
                                          .shared_token = settings_.shared_token,
                                          .device_token = settings_.device_token,
                                          .client_version = settings_.client_version,
                                          .nonce = nonce,
                                          .signed_at_ms = *ts,
                                          .scopes = scopes_});
    if (!params) {
        end_connection(1011, "cannot sign", dropped_text);
        // The device key's texts are English sources without placeholders, worded where they are shown.
        return halt(State::unavailable, {params.error().text});
    }
    // The id is kept so that on_answer can tell the hello, or the refusal, from other answers.
    connect_id_ = send_request("connect", std::move(params).value());
    phase_ = Phase::hello;
}

void Protocol::on_answer(const json& f, Millis now) {
    const std::string id = f["id"].get<std::string>();
    const bool ok = f["ok"].get<bool>();
    if (phase_ == Phase::hello && id == connect_id_) {
        connect_id_.clear();
        return ok ? on_hello(member(f, "payload"), now) : on_connect_refused(member(f, "error"), now);
    }
    if (phase_ == Phase::subscribing && id == subscribe_id_) {
        subscribe_id_.clear();
        // Without the subscription the page still has the history and its own turns' events.
        if (!ok)
            log(out::Log::warning,
                "the gateway refused the subscription to the main session: " + error_text(member(f, "error")));
        went_live();
        return;
    }
    // The entry is moved out before the erase, which would leave a reference into the map
    // dangling.
    if (const auto own = own_calls_.find(id); own != own_calls_.end()) {
        const OwnCall call = std::move(own->second);
        own_calls_.erase(own);
        return on_own_answer(call, ok, f);
    }
    // A call that advance has already timed out is no longer in the map, so its late answer is
    // only logged and the caller is not answered twice.
    const auto it = pending_.find(id);
    if (it == pending_.end()) return log(out::Log::debug, "ignored a gateway answer to no call of the link");
    const Pending call = std::move(it->second);
    pending_.erase(it);
    if (ok) {
        outputs_.push_back(out::Answer{call.id, member(f, "payload")});
    } else {
        // The page looks for the gateway's code at the end of the text (a refusal "for now" ends in "(UNAVAILABLE)").
        // TRANSLATORS: keep {error} at the end.
        outputs_.push_back(out::Answer{call.id, failure(fill(tr("the gateway answered {method} with an error: {error}"),
                                                             {{"method", call.method},
                                                              {"error", error_text(member(f, "error"))}}))});
    }
}

void Protocol::went_live() {
    phase_ = Phase::live;
    connect_deadline_.reset();
    // Cleared here and not at the hello: a connection that keeps dropping before the subscription
    // is answered goes on lengthening its waits.
    failures_ = 0;
    if (scopes_ == all_scopes()) upgrade_ = {};
    set_status(upgrade_.request_id.empty() ? Status{State::live} : upgrade_);
    // Events are heard from here on; what was asked before this connection comes with the lists, and the two are
    // reconciled by id.
    for (auto& [kind, call] : Asks::list_calls()) {
        // The mark is taken before the call goes out and is handed back to asks_ together with the
        // answer.
        const std::uint64_t mark = asks_.list_asked(kind);
        own_calls_.emplace(send_request(call.method, std::move(call.params)), OwnCall{call.method, kind, mark});
    }
}

void Protocol::on_own_answer(const OwnCall& call, bool ok, const json& frame) {
    if (!ok) {
        return log(out::Log::warning,
                   "the gateway answered " + call.method + " with an error: " + error_text(member(frame, "error")));
    }
    // Only the list calls of went_live carry a listing. For a dismissal a good answer needs
    // nothing more, and a refusal is just logged above.
    if (call.listing) tell_asks(asks_.on_list(*call.listing, call.mark, member(frame, "payload")));
}

void Protocol::tell_asks(std::vector<json> news) {
    for (json& detail : news) outputs_.push_back(out::AskNews{std::move(detail)});
}

RequestId Protocol::resolve_ask(const json& resolve, Millis timeout, Millis now) {
    auto call = asks_.resolve_call(resolve);
    // A resolve that asks_ rejects is answered under a fresh id, so the caller handles it like a
    // call that failed on the way.
    if (!call) {
        const RequestId id = next_request_id_++;
        outputs_.push_back(out::Answer{id, call.error()});
        return id;
    }
    return request(std::move(call->method), std::move(call->params), timeout, now);
}

void Protocol::dismiss_asks(std::string_view run_id) {
    // Off the live link nothing is queued for later: a dismissal made then is not sent.
    if (phase_ != Phase::live) return;
    for (auto& call : asks_.dismiss_calls(run_id))
        own_calls_.emplace(send_request(call.method, std::move(call.params)), OwnCall{call.method});
}

void Protocol::on_hello(const json& hello, Millis now) {
    if (text_member(hello, "type") != "hello-ok") {
        end_connection(1002, "no hello", dropped_text);
        return retry_later({host::N_("the gateway's answer to the connect request is no hello")}, now);
    }
    const auto version = whole_number(member(hello, "protocol"));
    // A missing version compares unequal as well, so a hello without one also ends here. The link
    // halts rather than retries.
    if (version != client::protocol_version) {
        end_connection(1002, "protocol version", dropped_text);
        return halt(State::unavailable, version ? version_mismatch(std::to_string(*version))
                                                : Wording{host::N_("the gateway speaks protocol version (none given); "
                                                                   "Mireo speaks version {ours}"),
                                                          {{"ours", std::to_string(client::protocol_version)}}});
    }
    const json& policy = member(hello, "policy");
    // The limit works both ways: received drops larger frames and request refuses to send them. A
    // missing, zero or negative value leaves the default in place.
    if (const auto limit = whole_number(member(policy, "maxPayload")); limit && *limit > 0)
        max_payload_ = static_cast<std::size_t>(*limit);
    // A missing, zero or negative interval falls back to the default tick. An interval of 15000 ms
    // gives a silence limit of 30000 ms, counted afresh from each frame received.
    const auto tick = whole_number(member(policy, "tickIntervalMs"));
    // The gateway sends at least a tick per interval; two missed in a row mean the connection is gone.
    silence_limit_ = 2 * (tick && *tick > 0 ? *tick : timing::default_tick);
    silence_deadline_ = now + silence_limit_;

    const std::string device_token = text_member(member(hello, "auth"), "deviceToken");
    // Only a token that differs is passed on to be kept, so a reconnect with the same one writes
    // nothing. The copy in settings_ serves the later attempts of this run.
    if (!device_token.empty() && device_token != settings_.device_token) {
        settings_.device_token = device_token;
        outputs_.push_back(out::KeepDeviceToken{device_token});
    }
    phase_ = Phase::subscribing;
    // The connect deadline is still running, so a gateway that never answers this call leads to a
    // retry instead of a link stuck short of live.
    subscribe_id_ = send_request("sessions.messages.subscribe", frames::subscribe_params());
}

// The named codes are checked before the retryable flag, so a protocol mismatch halts the link
// even when the gateway marks it retryable. Each branch ends the connection before it decides what
// comes next.
void Protocol::on_connect_refused(const json& error, Millis now) {
    const json& details = member(error, "details");
    const std::string code = text_member(details, "code");
    const std::string said = gateway_text(member(error, "message"));
    const Wording message = said.empty() ? Wording{host::N_("the gateway refused the connection")}
                                         : Wording::as_it_is(said);

    if (code == "PROTOCOL_MISMATCH") {
        end_connection(1002, "protocol version", dropped_text);
        const auto expected = whole_number(member(details, "expectedProtocol"));
        return halt(State::unavailable, expected ? version_mismatch(std::to_string(*expected)) : message);
    }
    if (code == "PAIRING_REQUIRED") {
        end_connection(1000, "waiting for approval", dropped_text);
        std::string id = text_member(details, "requestId");
        if (!valid_request_id(id)) id.clear();
        // A device paired before with fewer scopes: it goes on with those it has, and the request for the rest
        // is shown until the owner approves it.
        std::vector<std::string> approved;
        // Built by walking scopes_, so the order is the same and the comparison below is
        // meaningful. Scopes the gateway names but the link did not ask for are left out.
        if (const json& scopes = member(details, "approvedScopes"); scopes.is_array())
            for (const auto& scope : scopes_)
                if (std::find(scopes.begin(), scopes.end(), json(scope)) != scopes.end()) approved.push_back(scope);
        // Going on at once needs a list that is not empty and is shorter than the one just asked
        // for. Each such round therefore asks for less, so the immediate reconnects cannot go on
        // forever; otherwise the link waits for approval below.
        if (text_member(details, "reason") == "scope-upgrade" && !approved.empty() && approved != scopes_) {
            scopes_ = std::move(approved);
            upgrade_ = {State::live, {upgrade_text}, id,
                        id.empty() ? std::string(review_requests_command) : std::string(approve_command) + id};
            log(out::Log::info, "the gateway's owner has not approved Mireo's wider access yet; the link goes on "
                                "with the access it has");
            return open_socket(now);
        }
        // Without a usable id, the user gets the command that lists the requests instead of the
        // one that approves this request.
        set_status({State::pairing, {pairing_text}, id,
                    id.empty() ? std::string(review_requests_command) : std::string(approve_command) + id});
        ++failures_;
        // Doubles from the first wait: failures 1, 2 and 3 give one, two and four times
        // pairing_first_retry, up to the longest. The shift stops at 20 so that a long wait for
        // approval cannot overflow it.
        const Millis base = std::min(timing::pairing_longest_retry,
                                     timing::pairing_first_retry << std::min(failures_ - 1, 20));
        phase_ = Phase::waiting;
        retry_at_ = now + base - static_cast<Millis>(base * 0.25 * random_());
        return;
    }
    // A device token the gateway no longer honours (revoked, or for other scopes) is of no more use: drop it and
    // come back at once with the shared token alone.
    if ((code == "AUTH_DEVICE_TOKEN_MISMATCH" || code == "AUTH_SCOPE_MISMATCH") && !settings_.device_token.empty()) {
        // The test for a kept token makes this happen once: after the token is cleared, the same
        // code from the gateway falls through to the cases below instead of reconnecting again at
        // once.
        end_connection(1000, "device token refused", dropped_text);
        settings_.device_token.clear();
        outputs_.push_back(out::KeepDeviceToken{""});
        log(out::Log::info, "the gateway no longer honours the kept device token; it is dropped");
        return open_socket(now);
    }
    if (member(error, "retryable") == true) {
        end_connection(1000, "retry later", dropped_text);
        // The wait the gateway asks for is capped and then serves as a lower bound: 10000 ms asked
        // against a backoff of 4000 ms waits 10000 ms, while a longer backoff wins.
        const auto wait = whole_number(member(error, "retryAfterMs"));
        return retry_later(message, now, wait ? std::min(*wait, timing::longest_wait_asked) : 0);
    }
    // A wrong token and the like: trying again would only repeat the refusal (and count towards the gateway's
    // lockout of failed logins), so the link waits for new settings.
    end_connection(1000, "refused", dropped_text);
    halt(State::refused, message);
}

// Does nothing when the link is idle, waiting or halted, so a late report about a socket the link
// closed itself cannot turn a halt into a retry.
void Protocol::closed(std::string why, Millis now) {
    if (phase_ != Phase::opening && phase_ != Phase::challenge && phase_ != Phase::hello &&
        phase_ != Phase::subscribing && phase_ != Phase::live)
        return;
    // Must be read before phase_ changes; it chooses between a link that dropped and a gateway
    // that was never reached.
    const bool was_up = phase_ == Phase::subscribing || phase_ == Phase::live;
    phase_ = Phase::idle;  // the socket is gone already: nothing to close
    end_connection(0, "", dropped_text);
    retry_later({was_up ? host::N_("the link dropped: {why}") : host::N_("cannot reach the gateway: {why}"),
                 {{"why", gateway_text(json(why))}}},
                now);
}

// end_connection clears both connection deadlines, so one call ends a connection at most once even
// if both were due.
void Protocol::advance(Millis now) {
    if (connect_deadline_ && now >= *connect_deadline_) {
        end_connection(4000, "connect timeout", dropped_text);
        retry_later({host::N_("the gateway did not complete the handshake within {seconds} s"),
                     {{"seconds", seconds(timing::connect_deadline)}}},
                    now);
    }
    if (silence_deadline_ && now >= *silence_deadline_) {
        end_connection(4000, "tick timeout", dropped_text);
        retry_later({host::N_("the gateway went silent for {seconds} s"), {{"seconds", seconds(silence_limit_)}}}, now);
    }
    if (retry_at_ && now >= *retry_at_) open_socket(now);
    // Times out single calls while the connection stays up; a call due exactly now counts as late.
    // If the connection was ended above, its calls are already answered and the map is empty.
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.deadline > now) {
            ++it;
            continue;
        }
        outputs_.push_back(out::Answer{
            it->second.id, failure(fill(tr("no answer from the gateway to {method} within {seconds} s"),
                                        {{"method", it->second.method}, {"seconds", seconds(it->second.timeout)}}))});
        it = pending_.erase(it);
    }
}

// Gives nothing when no timer is running. The link's own calls have no deadline and do not count
// here: an unanswered one stays until the connection ends. The result changes with each call into
// the protocol, so it has to be asked for again afterwards.
std::optional<Millis> Protocol::next_deadline() const {
    std::optional<Millis> next;
    const auto consider = [&](std::optional<Millis> at) {
        if (at && (!next || *at < *next)) next = at;
    };
    consider(connect_deadline_);
    consider(silence_deadline_);
    consider(retry_at_);
    for (const auto& [frame_id, call] : pending_) consider(call.deadline);
    return next;
}

// The returned id gets one Answer: at once when the link is not live or the frame is too large,
// otherwise from on_answer, advance or end_connection. As an Answer may already be queued on
// return, the caller must store its callback under the id before it takes the outputs.
RequestId Protocol::request(std::string method, json params, Millis timeout, Millis now) {
    const RequestId id = next_request_id_++;
    if (phase_ != Phase::live) {
        outputs_.push_back(
            out::Answer{id, failure(fill(tr("the link to the gateway is not live ({state})"),
                                         {{"state", state_name(status_.state)}}))});
        return id;
    }
    const std::string frame_id = next_frame_id();
    std::string text = frames::request(frame_id, method, std::move(params));
    // Measures the finished frame, envelope included, rather than the parameters alone.
    if (text.size() > max_payload_) {
        outputs_.push_back(out::Answer{
            id, failure(fill(tr("{method} is too large for the gateway: {size} bytes, it takes at most {limit}"),
                             {{"method", method},
                              {"size", std::to_string(text.size())},
                              {"limit", std::to_string(max_payload_)}}))});
        return id;
    }
    outputs_.push_back(out::Send{std::move(text)});
    // Keyed by the frame id that goes over the wire, while the caller knows the call by its
    // RequestId. The timeout is kept beside the deadline to be named in the failure text.
    pending_.emplace(frame_id, Pending{id, std::move(method), now + timeout, timeout});
    return id;
}

// A Close is queued only while a socket is opening or open, so this can be called in other phases
// too. Page calls are failed, but the link's own are dropped without a word. It leaves retry_at_
// alone and phase_ idle, so the caller must go on to a retry, a halt, a new socket or a stop.
void Protocol::end_connection(int code, std::string_view reason, std::string_view calls_fail_with) {
    if (phase_ == Phase::opening || phase_ == Phase::challenge || phase_ == Phase::hello ||
        phase_ == Phase::subscribing || phase_ == Phase::live)
        outputs_.push_back(out::Close{code, std::string(reason)});
    phase_ = Phase::idle;
    connect_deadline_.reset();
    silence_deadline_.reset();
    connect_id_.clear();
    subscribe_id_.clear();
    own_calls_.clear();
    for (auto& [frame_id, call] : pending_)
        outputs_.push_back(out::Answer{call.id, failure(tr(calls_fail_with))});
    pending_.clear();
}

void Protocol::retry_later(Wording why, Millis now, Millis at_least) {
    // Each new attempt asks for all the access again: the owner may have approved it meanwhile.
    scopes_ = all_scopes();
    // Counted before backoff reads it, so the first failure is attempt 1. The connection must have
    // been ended already, as no Close is queued here.
    ++failures_;
    const Millis delay = std::max(backoff(failures_), at_least);
    phase_ = Phase::waiting;
    retry_at_ = now + delay;
    log(out::Log::info, why.english() + "; trying again in " + seconds(delay) + " s");
    set_status({State::connecting, std::move(why)});
}

Millis Protocol::backoff(int attempt) const {
    // Attempts 1, 2 and 3 give one, two and four times first_retry, up to longest_retry; the bound
    // of 20 keeps the shift from overflowing. With a base of 8000 ms and a random value of 0.5,
    // the wait is 8000 - 1000 = 7000 ms.
    const Millis base = std::min(timing::longest_retry, timing::first_retry << std::min(attempt - 1, 20));
    // Jitter only shortens the wait, so the longest stays the longest.
    return base - static_cast<Millis>(base * 0.25 * random_());
}

// No timer is left running, and frames or close reports are ignored in this phase, so only a new
// start gets the link going again.
void Protocol::halt(State state, Wording reason) {
    phase_ = Phase::halted;
    failures_ = 0;
    retry_at_.reset();
    // Taken before the reason is moved into the status.
    const std::string logged = reason.english();
    set_status({state, std::move(reason)});
    log(out::Log::warning, "the link to the gateway is " + std::string(state_name(state)) + ": " + logged);
}

// Equal statuses are dropped, so callers can set one without comparing first. Only the gap check
// in on_event forces a repeat.
void Protocol::set_status(Status status, bool announce_again) {
    if (status == status_ && !announce_again) return;
    status_ = std::move(status);
    outputs_.push_back(out::StateChanged{status_});
}

// Records nothing: the caller must keep the returned frame id, or the answer counts as one to no
// call of the link. Unlike request, it sets no deadline.
std::string Protocol::send_request(std::string_view method, json params) {
    std::string id = next_frame_id();
    outputs_.push_back(out::Send{frames::request(id, method, std::move(params))});
    return id;
}

// The flag belongs to the caller and is reset in open_socket, so a gateway that keeps sending bad
// frames costs one log line of each kind per connection.
void Protocol::log_once(bool& logged, std::string text) {
    if (logged) return;
    logged = true;
    log(out::Log::warning, std::move(text) + " (further ones on this connection are dropped without a word)");
}

}  // namespace mireo::link
