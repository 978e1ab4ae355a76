#pragma once
// The gateway's client protocol, without any I/O: frames and the clock go in, and what to do comes out (open or
// close the socket, frames to send, the state for the page, the events it hears, answers to its calls, the
// device token to keep). It owns no socket, no timer and no thread; the caller asks next_deadline() when to call
// advance() again. One connection at a time: the handshake (challenge, signed connect, hello), pairing, the
// subscription to the main session, calls matched to their answers by id, and reconnecting with backoff.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <mireo/result.hpp>
#include <nlohmann/json.hpp>

#include "../core/wording.hpp"
#include "asks.hpp"
#include "device_identity.hpp"
#include "frames.hpp"

namespace mireo::link {

// A monotonic clock's milliseconds; only differences between them matter.
using Millis = std::int64_t;

enum class State { off, connecting, live, pairing, refused, unavailable };

struct Status {
    State state = State::off;
    host::Wording reason;    // why it is not live, when there is something to say: worded as it is told
    std::string request_id;  // pairing (or, live, the wider access asked for): the request the gateway's owner
    std::string command;     // approves, with this command run on the gateway's machine
    bool operator==(const Status&) const = default;
    // { state, reason?, requestId?, command? }: what the page is told, in the language in force.
    nlohmann::json to_json() const;
};

struct Settings {
    std::string url;           // ws:// or wss://, as websocket_address() makes it
    std::string shared_token;  // the gateway's shared token or password; may be empty
    std::string device_token;  // kept from an earlier hello, or empty
    std::shared_ptr<const DeviceIdentity> identity;
    std::string client_version;
};

// The websocket address of a gateway given by its http(s) address: the same host and port, path "/".
Result<std::string> websocket_address(std::string_view http_address);

using RequestId = std::uint64_t;

// What the protocol asks of its caller, in the order it is to be done.
namespace out {
struct Open {
    std::string url;  // opens the socket, closing any other first
};
struct Send {
    std::string text;
};
struct Close {
    int code;
    std::string reason;  // nothing is heard from that socket afterwards
};
struct StateChanged {
    Status status;
};
struct PageEvent {
    std::string event;
    nlohmann::json payload;
};
struct Answer {
    RequestId id;
    Result<nlohmann::json> result;
};
struct KeepDeviceToken {
    std::string token;  // empty: forget the one kept
};
struct Log {
    enum Level { debug, info, warning } level;
    std::string text;  // never a token, key, or anything of the conversation
};
// What the agent waits for the user on changed: an ask came or went ({type: 'link-ask', ...} for the page).
struct AskNews {
    nlohmann::json detail;
};
}  // namespace out
using Output = std::variant<out::Open, out::Send, out::Close, out::StateChanged, out::PageEvent, out::Answer,
                            out::KeepDeviceToken, out::Log, out::AskNews>;

class Protocol {
public:
    // random: uniform in [0, 1), for the backoff's jitter.
    explicit Protocol(std::function<double()> random);

    // (Re)starts the link with these settings: the socket opens at once.
    void start(Settings settings, Millis now);
    // Turns the link off: the socket closes, calls waiting for an answer fail.
    void stop(Millis now);

    // What the socket did.
    void opened(Millis now);
    void received(std::string_view frame, Millis now);
    void closed(std::string why, Millis now);  // it dropped, or could not be opened
    // The clock reached next_deadline().
    void advance(Millis now);
    std::optional<Millis> next_deadline() const;

    // One call on the live link; its answer comes out as out::Answer with the returned id, maybe at once.
    RequestId request(std::string method, nlohmann::json params, Millis timeout, Millis now);
    // The page's answer to an ask (Asks::resolve_call): sent when it names an ask pending and an answer that ask
    // allows, else refused at once. Its answer comes out as out::Answer with the returned id.
    RequestId resolve_ask(const nlohmann::json& resolve, Millis timeout, Millis now);
    // Denies every approval and skips every question of the run (a stopped turn); their answers are not waited for.
    void dismiss_asks(std::string_view run_id);
    // Something of the session waits for the user (and the link is live to answer it).
    bool waiting_for_user() const { return phase_ == Phase::live && asks_.waiting(); }
    nlohmann::json pending_asks() const { return asks_.pending(); }

    const Status& status() const { return status_; }
    std::vector<Output> take() { return std::exchange(outputs_, {}); }

private:
    enum class Phase { idle, opening, challenge, hello, subscribing, live, waiting, halted };
    struct Pending {
        RequestId id;
        std::string method;
        Millis deadline, timeout;
    };
    // A call of the link's own after the handshake: a list of what is pending, or a dismissal.
    struct OwnCall {
        std::string method;
        std::optional<AskKind> listing;  // a list's kind, reconciled against `mark`
        std::uint64_t mark = 0;
    };

    void open_socket(Millis now);
    void on_event(const nlohmann::json& frame, Millis now);
    void on_answer(const nlohmann::json& frame, Millis now);
    void on_challenge(const nlohmann::json& payload, Millis now);
    void on_hello(const nlohmann::json& answer, Millis now);
    void on_connect_refused(const nlohmann::json& error, Millis now);
    void on_own_answer(const OwnCall& call, bool ok, const nlohmann::json& frame);
    // The link is live: the lists of what is pending are asked for, events are heard from now on.
    void went_live();
    void tell_asks(std::vector<nlohmann::json> news);
    // Ends the connection in hand: closes the socket, fails the calls waiting on it.
    void end_connection(int code, std::string_view reason, std::string_view calls_fail_with);
    // The attempt or the connection failed: reconnect after the backoff, saying why meanwhile.
    void retry_later(host::Wording why, Millis now, Millis at_least = 0);
    void halt(State state, host::Wording reason);
    void set_status(Status status, bool announce_again = false);
    // A request frame's own id, which its answer carries back.
    std::string next_frame_id() { return "mireo-" + std::to_string(next_frame_id_++); }
    // Sends a request of the link's own (the handshake's); returns its frame id.
    std::string send_request(std::string_view method, nlohmann::json params);
    void log(out::Log::Level level, std::string text) { outputs_.push_back(out::Log{level, std::move(text)}); }
    void log_once(bool& logged, std::string text);
    Millis backoff(int attempt) const;

    std::function<double()> random_;
    Settings settings_;
    Phase phase_ = Phase::idle;
    Status status_;
    std::vector<Output> outputs_;

    int failures_ = 0;             // attempts failed since the link was last live
    std::optional<Millis> connect_deadline_, retry_at_, silence_deadline_;
    Millis silence_limit_ = 0;
    std::size_t max_payload_ = 0;  // bytes, either way
    std::optional<std::int64_t> last_seq_;
    bool logged_malformed_ = false, logged_oversize_ = false;

    std::uint64_t next_frame_id_ = 1;
    RequestId next_request_id_ = 1;
    std::string connect_id_, subscribe_id_;
    std::map<std::string, Pending> pending_;   // page calls by frame id
    std::map<std::string, OwnCall> own_calls_;  // the link's own calls by frame id

    Asks asks_;
    // The scopes this connection asks for: all of client::scopes, or those the gateway's owner approved before while
    // a request for the rest waits (`upgrade_`, told with the live state).
    std::vector<std::string> scopes_;
    Status upgrade_;
};

// The gateway events the page hears; every other event stays in the host (approvals and questions reach the page
// as out::AskNews, once reconciled).
inline constexpr std::string_view page_events[] = {"chat", "agent", "session.message"};

// Timings of the link (milliseconds).
namespace timing {
inline constexpr Millis connect_deadline = 15'000;   // socket open to hello
inline constexpr Millis first_retry = 1'000, longest_retry = 30'000;
inline constexpr Millis pairing_first_retry = 3'000, pairing_longest_retry = 10'000;
inline constexpr Millis longest_wait_asked = 300'000;  // a gateway's "retry after" is followed up to this
inline constexpr Millis default_tick = 30'000;         // when hello names no tick interval
}  // namespace timing

}  // namespace mireo::link
