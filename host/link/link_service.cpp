#include "link_service.hpp"

#include <glib.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "../core/i18n.hpp"

namespace mireo::link {
namespace {

using nlohmann::json;

// Merges several lambdas into one callable, so that std::visit picks the one whose parameter fits
// the output's type.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// OPENSSL_cleanse is used because a plain overwrite of memory that is not read again may be
// optimised away. The string keeps its length and holds zero bytes afterwards.
void wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

// How long an answer to the agent's ask waits for the gateway to take it.
constexpr Millis ask_answer_timeout = 30'000;

}  // namespace

template <class F>
auto LinkService::guarded(F f) {
    // The callbacks capture a bare this. alive_ is the one strong reference and goes with the
    // service, so an expired weak pointer means this must not be touched. Check and call both run
    // on the main thread, so the service cannot go away between them.
    return [alive = std::weak_ptr<bool>(alive_), f = std::move(f)](commands::Outcome outcome) mutable {
        if (!alive.expired()) f(std::move(outcome));
    };
}

LinkService::LinkService(Transport& transport, host::CredentialStore& store, TellPage tell_page,
                         std::string client_version, std::function<double()> random)
    : transport_(transport),
      store_(store),
      tell_page_(std::move(tell_page)),
      client_version_(std::move(client_version)),
      protocol_(std::move(random)) {
    transport_.set_events(this);
    language_listener_ = host::on_language_change([this] { language_changed(); });
}

LinkService::~LinkService() {
    host::forget_language_listener(language_listener_);
    transport_.set_events(nullptr);
    transport_.close(1001, "going away");
    transport_.wake_at(std::nullopt);
}

Result<void> LinkService::configure(Settings settings) {
    if (!settings.enabled) {
        // The new number makes a token read still under way drop its answer, which would otherwise
        // start the link again.
        ++generation_;
        wanted_ = {};
        url_.clear();
        preparing_ = false;
        protocol_.stop(transport_.now());
        pump();
        return {};
    }
    // A bad address returns before anything is changed, so the link in use carries on with its old
    // settings.
    auto url = websocket_address(settings.address);
    if (!url) return url.error();
    // The page configures the link each time it starts; the same settings leave a working link alone. A refused
    // or unavailable link tries again, as the user may have put things right on the gateway's side.
    const State state = preparing_ ? State::connecting : protocol_.status().state;
    if (wanted_.enabled && *url == url_ && settings.token == wanted_.token && state != State::refused &&
        state != State::unavailable)
        return {};
    ++generation_;
    wanted_ = std::move(settings);
    url_ = std::move(url).value();
    begin();
    return {};
}

void LinkService::trust(std::shared_ptr<const commands::TrustedRoots> roots) {
    // The page hands over the CA file again at every save of Settings: the same certificates leave a working link
    // alone, and a ws:// link rests on none.
    const bool changed = roots_ && (!roots || roots->pem != roots_->pem);
    roots_ = roots;
    transport_.trust(std::move(roots));
    if (changed && wanted_.enabled && url_.starts_with("wss:")) begin();
}

json LinkService::status() {
    json detail = (preparing_ ? Status{State::connecting} : protocol_.status()).to_json();
    detail["type"] = "link";
    return detail;
}

void LinkService::request(std::string method, json params, std::chrono::milliseconds timeout,
                          host::PendingReply answer) {
    // The parameters are checked while method is still whole; it is moved into the protocol only
    // afterwards.
    auto sent = page_call_params(method, params);
    if (!sent) return answer(false, sent.error().text);
    const RequestId id = protocol_.request(std::move(method), std::move(sent).value(), timeout.count(), transport_.now());
    // The answer is stored before the pump, because an Answer output whose id is not in the map is
    // dropped.
    answers_.emplace(id, std::move(answer));
    pump();
}

void LinkService::resolve_ask(json resolve, host::PendingReply answer) {
    const RequestId id = protocol_.resolve_ask(resolve, ask_answer_timeout, transport_.now());
    answers_.emplace(id, std::move(answer));
    pump();
}

void LinkService::dismiss_asks(const std::string& run_id) {
    protocol_.dismiss_asks(run_id);
    pump();
}

// Until the identity and the device token are read from the store, the link says it is connecting; whatever the
// connection of the old settings says meanwhile is not told.
void LinkService::begin() {
    // This is set before the pump below, which is how the old connection's state changes are kept
    // from the page.
    preparing_ = true;
    protocol_.stop(transport_.now());
    pump();
    tell(Status{State::connecting});
    if (identity_)
        start_with_device_token();
    else
        load_identity();  // it carries on once the identity is there
}

void LinkService::load_identity() {
    // One read serves every configuration made while it runs: identity_loaded() goes on with the
    // settings that are current by then.
    if (loading_identity_) return;
    loading_identity_ = true;
    store_.read_secret(std::string(identity_account), "", guarded([this](commands::Outcome kept) {
        loading_identity_ = false;
        if (kept && !kept->empty()) {
            auto identity = DeviceIdentity::from_kept(*kept);
            wipe(*kept);
            if (identity) return identity_loaded(std::move(identity).value());
            g_warning("link: the kept device identity cannot be used (%s); a new one is made",
                      identity.error().text.c_str());
        }
        // Reached when nothing was kept, when the kept key was unusable, or when the read failed.
        // The first two store the new key, replacing an unusable one; the last does not.
        auto made = DeviceIdentity::generate();
        if (!made) {
            g_warning("link: %s", made.error().text.c_str());
            preparing_ = false;
            protocol_.start({url_, wanted_.token, "", nullptr, client_version_}, transport_.now());
            return pump();
        }
        if (kept) {
            std::string text = made->kept();
            store_.write_secret(std::string(identity_account), "", text, guarded([](commands::Outcome written) {
                if (!written)
                    g_warning("link: the device identity cannot be kept in the keyring (%s); the next start makes "
                              "a new one",
                              written.error().text.c_str());
            }));
            wipe(text);
        } else {
            // The keyring may hold an identity it did not give now (locked, or not running): a new one must not
            // replace it there, so this one lives for this run only.
            g_warning("link: the keyring cannot be read (%s); this run's device identity is not kept",
                      kept.error().text.c_str());
        }
        identity_loaded(std::move(made).value());
    }));
}

void LinkService::identity_loaded(DeviceIdentity identity) {
    identity_ = std::make_shared<const DeviceIdentity>(std::move(identity));
    // If the link was turned off during the read, the identity just stays in memory for the next
    // begin().
    if (preparing_) start_with_device_token();
}

void LinkService::start_with_device_token() {
    store_.read_secret(std::string(device_token_account), url_,
                       guarded([this, generation = generation_](commands::Outcome token) {
                           // Both tests are needed. Say the read began in generation 1, then the
                           // link was turned off (2) and on again (3): preparing_ is true once
                           // more, but 1 is not 3, so this answer is dropped and the newer read
                           // starts the protocol.
                           if (generation != generation_ || !preparing_) return;
                           if (!token)
                               g_warning("link: the kept device token cannot be read (%s); the shared token is used",
                                         token.error().text.c_str());
                           // Cleared before the pump, so that the states of the new connection
                           // reach the page.
                           preparing_ = false;
                           // A failed read counts as an empty device token. The conditional yields
                           // a copy of the token, so the wipe below clears only the store's
                           // answer.
                           protocol_.start({url_, wanted_.token, token ? *token : "", identity_, client_version_},
                                           transport_.now());
                           if (token) wipe(*token);
                           pump();
                       }));
}

void LinkService::opened() {
    protocol_.opened(transport_.now());
    pump();
}

void LinkService::received(std::string text) {
    protocol_.received(text, transport_.now());
    pump();
}

void LinkService::closed(std::string why) {
    protocol_.closed(std::move(why), transport_.now());
    pump();
}

void LinkService::wake() {
    protocol_.advance(transport_.now());
    pump();
}

void LinkService::pump() {
    for (auto outputs = protocol_.take(); !outputs.empty(); outputs = protocol_.take()) {
        for (Output& output : outputs) {
            std::visit(
                Overloaded{
                    [&](out::Open& o) { transport_.open(o.url); },
                    [&](out::Send& o) { transport_.send(o.text); },
                    [&](out::Close& o) { transport_.close(o.code, o.reason); },
                    [&](out::StateChanged& o) {
                        if (!preparing_) tell(o.status);
                    },
                    [&](out::PageEvent& o) {
                        tell_page_(json{{"type", "link-event"}, {"event", o.event}, {"payload", std::move(o.payload)}});
                    },
                    [&](out::Answer& o) {
                        const auto it = answers_.find(o.id);
                        if (it == answers_.end()) return;
                        host::PendingReply answer = std::move(it->second);
                        answers_.erase(it);
                        answer.settle(std::move(o.result));
                    },
                    [&](out::KeepDeviceToken& o) {
                        store_.write_secret(std::string(device_token_account), url_, o.token,
                                            guarded([](commands::Outcome written) {
                                                if (!written)
                                                    g_warning("link: the device token cannot be kept in the keyring "
                                                              "(%s); the next start uses the shared token",
                                                              written.error().text.c_str());
                                            }));
                        wipe(o.token);
                    },
                    [&](out::AskNews& o) { tell_page_(o.detail); },
                    [&](out::Log& o) {
                        if (o.level == out::Log::warning)
                            g_warning("link: %s", o.text.c_str());
                        else if (o.level == out::Log::info)
                            g_info("link: %s", o.text.c_str());
                        else
                            g_debug("link: %s", o.text.c_str());
                    },
                },
                output);
        }
    }
    transport_.wake_at(protocol_.next_deadline());
    if (protocol_.waiting_for_user() != waiting_) {
        waiting_ = !waiting_;
        if (waiting_listener_) waiting_listener_(waiting_);
    }
}

void LinkService::tell(const Status& status) {
    // The same state twice is news only for "live": the page catches up each time it hears it.
    if (told_ == status && status.state != State::live) return;
    told_ = status;
    json detail = status.to_json();
    detail["type"] = "link";
    tell_page_(detail);
}

// The page shows the reason of a state until the state changes, so it hears it again in the new language. Not a
// live state: hearing one, the page catches up with the gateway (and the page does not show its reason).
void LinkService::language_changed() {
    if (!told_ || told_->state == State::live || told_->reason.empty()) return;
    json detail = told_->to_json();
    detail["type"] = "link";
    tell_page_(detail);
}

}  // namespace mireo::link
