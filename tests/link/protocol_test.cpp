// The link's protocol core against a fake clock: frames in, what it asks for out.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>

#include "gateway_frames.hpp"
#include "protocol.hpp"

using namespace mireo::link;
using namespace mireo::link::testing;
using nlohmann::json;

namespace {

// The expected lines below repeat this address as a literal, so a change here has to be made there
// too.
constexpr std::string_view url = "ws://127.0.0.1:18789/";

// One line per thing asked for, so a table of expectations reads like the conversation.
std::string describe(const Output& o) {
    // For each alternative only the matching branch is compiled. A new kind of output needs a
    // branch of its own, or the lambda would reach its end without returning a string.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, out::Open>) return "open " + v.url;
            // Shows the method alone, and needs one, so this works for requests. Ids and
            // parameters are checked through sent() or last.
            if constexpr (std::is_same_v<T, out::Send>) return "send " + json::parse(v.text)["method"].template get<std::string>();
            if constexpr (std::is_same_v<T, out::Close>) return "close " + std::to_string(v.code);
            // Reason and command appear only when set: "state live" on its own, or "state pairing:
            // <reason> [<command>]".
            if constexpr (std::is_same_v<T, out::StateChanged>) {
                std::string s = "state " + v.status.to_json()["state"].template get<std::string>();
                if (!v.status.reason.empty()) s += ": " + v.status.reason.text();
                if (!v.status.command.empty()) s += " [" + v.status.command + "]";
                return s;
            }
            if constexpr (std::is_same_v<T, out::PageEvent>) return "event " + v.event;
            // The number is the id of the page's call. A success is followed by its JSON, as in
            // 'answer 1 {"messages":[]}', a failure by "error:" and its text.
            if constexpr (std::is_same_v<T, out::Answer>)
                return "answer " + std::to_string(v.id) + (v.result ? " " + v.result->dump() : " error: " + v.result.error().text);
            if constexpr (std::is_same_v<T, out::KeepDeviceToken>) return "keep device token '" + v.token + "'";
            if constexpr (std::is_same_v<T, out::Log>) return v.level == out::Log::warning ? "log warning" : "log";
            // A pending ask carries its id inside "ask", a settled one at the top level along with
            // an outcome: "ask pending a1", "ask settled a1 allow-once".
            if constexpr (std::is_same_v<T, out::AskNews>)
                return "ask " + v.detail["change"].template get<std::string>() + " " +
                       (v.detail.contains("ask") ? v.detail["ask"]["id"] : v.detail["id"]).template get<std::string>() +
                       (v.detail.contains("outcome") ? " " + v.detail["outcome"].template get<std::string>() : "");
        },
        o);
}

// Drives the protocol with no socket and no real time: a test feeds in what the socket would
// report, moves now by hand, and reads the queue of outputs. Each read empties that queue, so an
// expectation covers just what happened since the read before it.
class ProtocolTest : public ::testing::Test {
protected:
    double jitter = 0;  // what the random source gives: 0 keeps every backoff at its full length
    // The lambda reads the member at each call, so a test can change jitter after the protocol was
    // built.
    Protocol protocol{[this] { return jitter; }};
    Millis now = 1'000'000;
    // A real key pair, made anew for each test, so the signatures can be checked for real; value()
    // throws if it could not be made.
    std::shared_ptr<const DeviceIdentity> identity =
        std::make_shared<const DeviceIdentity>(DeviceIdentity::generate().value());
    // The raw outputs behind the latest seen(), for a test that wants to open a frame whose line
    // it has just checked. The next seen() replaces them.
    std::vector<Output> last;

    // Everything asked for since the last look, described; debug and info logs are left out.
    std::vector<std::string> seen() {
        // take() empties the queue, so sent() right after this finds nothing; a test must choose
        // one of the two for each step.
        last = protocol.take();
        std::vector<std::string> lines;
        for (const Output& o : last)
            if (!std::holds_alternative<out::Log>(o) || std::get<out::Log>(o).level == out::Log::warning)
                lines.push_back(describe(o));
        return lines;
    }
    // The frames sent since the last look, parsed.
    std::vector<json> sent() {
        std::vector<json> frames;
        // Other outputs, state changes and warnings among them, are thrown away here; use seen()
        // where they matter.
        for (const Output& o : protocol.take())
            if (const auto* s = std::get_if<out::Send>(&o)) frames.push_back(json::parse(s->text));
        return frames;
    }

    // Leaves the link with an open socket, waiting for the challenge. "state connecting" and
    // "open" are still in the queue for a test that wants to check them.
    void start(std::string shared_token = "shared-secret", std::string device_token = "") {
        protocol.start({std::string(url), std::move(shared_token), std::move(device_token), identity, "1.0.0"}, now);
        protocol.opened(now);
    }
    // Challenge in, the connect request out.
    json challenge(std::string_view nonce = "nonce-1", long long ts = 1737264000000) {
        protocol.received(challenge_frame(nonce, ts), now);
        const auto frames = sent();
        // Exactly one frame is expected. If none came, a null value is returned, so the failure is
        // reported instead of reading past the end of the vector.
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? json() : frames[0];
    }
    // Start, handshake and subscription: the link is live.
    void go_live(json policy = json::object(), std::string device_token = "") {
        // Returns void because the ASSERT macros leave the function with a plain return. Such a
        // failure ends only this helper; the test calling it goes on.
        start("shared-secret", std::move(device_token));
        const json connect = challenge();
        protocol.received(answer_ok(connect["id"], hello(policy)), now);
        const auto frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_EQ(frames[0]["method"], "sessions.messages.subscribe");
        protocol.received(answer_ok(frames[0]["id"], {{"subscribed", true}}), now);
        ASSERT_EQ(protocol.status().state, State::live);
        // Throws away "state live" and the list requests sent on going live, so the test starts
        // with an empty queue. A test that needs those requests has to do the handshake itself.
        protocol.take();
    }
    // A frame id the protocol sent for a page call.
    std::string call(const std::string& method, json params = json::object(), Millis timeout = 30'000) {
        protocol.request(method, std::move(params), timeout, now);
        const auto frames = sent();
        // An empty string means that the call did not put exactly one frame on the wire, for
        // instance because it was refused on the spot.
        return frames.size() == 1 ? frames[0]["id"].get<std::string>() : std::string();
    }
};

// Worked out with OpenSSL directly, so the expected device id does not come from the identity code
// it is compared with.
std::string sha256_hex(const std::string& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), md.data(), &size, EVP_sha256(), nullptr);
    std::string out;
    char two[3];
    for (unsigned i = 0; i < size; ++i) {
        // Two hex digits and the terminator fill the three bytes; the 02 keeps the leading zero,
        // so byte 0x0a gives "0a" and not "a".
        snprintf(two, sizeof two, "%02x", md[i]);
        out += two;
    }
    return out;
}

bool verifies(const std::string& public_key_raw, const std::string& text, const std::string& signature) {
    // Returns null unless the key is 32 bytes long, which makes the check fail rather than crash.
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(public_key_raw.data()),
                                                public_key_raw.size());
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest stays null because Ed25519 brings its own hashing; the text is verified in one
    // call.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

TEST_F(ProtocolTest, TheConnectRequestCarriesAProofThatVerifiesUnderTheDevicesKey) {
    struct Case {
        const char* why;
        std::string shared, device, signed_token;
    };
    // signed_token is the token expected inside the signed text. The request may carry both
    // tokens, but the proof covers one, and the shared token comes before the device token.
    const Case cases[] = {
        {"first connect: the shared token", "shared-secret", "", "shared-secret"},
        {"both kept: the gateway checks the proof against the shared one", "shared-secret", "device-tok", "shared-secret"},
        {"no shared token: the device token", "", "device-tok", "device-tok"},
        {"neither (a gateway without auth)", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        start(c.shared, c.device);
        // start() has already reported the socket as open, yet no frame is asked for: the connect
        // request needs the challenge's nonce first.
        EXPECT_EQ(seen(), (std::vector<std::string>{"state connecting", "open ws://127.0.0.1:18789/"}));
        const json connect = challenge("n-0f9c", 1737264000123);
        ASSERT_EQ(connect["type"], "req");
        ASSERT_EQ(connect["method"], "connect");
        const json& p = connect["params"];
        EXPECT_EQ(p["minProtocol"], 4);
        EXPECT_EQ(p["maxProtocol"], 4);
        EXPECT_EQ(p["client"]["id"], "openclaw-linux");
        EXPECT_EQ(p["client"]["mode"], "ui");
        EXPECT_EQ(p["client"]["platform"], "linux");
        EXPECT_EQ(p["client"]["deviceFamily"], "Linux");
        EXPECT_EQ(p["client"]["version"], "1.0.0");
        EXPECT_EQ(p["role"], "operator");
        // The order counts here, since JSON arrays compare element by element and the signed text
        // below joins the scopes in this same order.
        EXPECT_EQ(p["scopes"], (json{"operator.read", "operator.write", "operator.admin", "operator.approvals",
                                     "operator.questions"}));
        EXPECT_EQ(p["caps"], (json{"tool-events", "exec-approvals", "plugin-approvals"}));
        // An empty token must be left out, not sent as "". With neither token, the request may
        // lack "auth" or carry an empty object; the default below accepts both.
        json auth = json::object();
        if (!c.shared.empty()) auth["token"] = c.shared;
        if (!c.device.empty()) auth["deviceToken"] = c.device;
        EXPECT_EQ(p.value("auth", json::object()), auth);

        const json& d = p["device"];
        EXPECT_EQ(d["nonce"], "n-0f9c");
        // The time signed is the challenge's ts, not the fake clock, which still stands at
        // 1,000,000.
        EXPECT_EQ(d["signedAt"], 1737264000123);
        const std::string public_key = from_base64url(d["publicKey"]);
        // The raw Ed25519 key, without any wrapping; the checks below need exactly these bytes, so
        // the test stops here if the length is off.
        ASSERT_EQ(public_key.size(), 32u);
        EXPECT_EQ(d["id"], sha256_hex(public_key));
        EXPECT_EQ(d["id"], identity->device_id());
        EXPECT_EQ(d["signature"].get<std::string>().find('='), std::string::npos);  // unpadded base64url
        // The gateway's v3 payload, written out here on its own: platform and device family lower-cased.
        const std::string payload = "v3|" + d["id"].get<std::string>() +
                                    "|openclaw-linux|ui|operator|operator.read,operator.write,operator.admin,operator.approvals,"
                                    "operator.questions|1737264000123|" +
                                    c.signed_token + "|n-0f9c|linux|linux";
        EXPECT_TRUE(verifies(public_key, payload, from_base64url(d["signature"])));
        // One byte more must fail, which shows that the check above does not pass for just any
        // text.
        EXPECT_FALSE(verifies(public_key, payload + "x", from_base64url(d["signature"])));
        // The cases share one protocol object, so each ends with the link off and the queue empty.
        protocol.stop(now);
        protocol.take();
    }
}

TEST_F(ProtocolTest, HelloKeepsTheDeviceTokenThenSubscribesToTheMainSessionAndGoesLive) {
    start();
    const json connect = challenge();
    protocol.received(answer_ok(connect["id"], hello(json::object(), "dev-token-1")), now);
    EXPECT_EQ(seen(), (std::vector<std::string>{"keep device token 'dev-token-1'", "send sessions.messages.subscribe"}));
    // last also holds the quiet logs that seen() leaves out, so index 1 is the subscribe request
    // only as long as no log comes before it.
    const json subscribe = json::parse(std::get<out::Send>(last[1]).text);
    EXPECT_EQ(subscribe["params"], (json{{"key", "agent:main:main"}}));
    EXPECT_EQ(protocol.status().state, State::connecting);  // not live before the subscription stands
    protocol.received(answer_ok(subscribe["id"], {{"subscribed", true}}), now);
    // Live, the link lists what the agent waits for the user on (events are heard from here on already).
    EXPECT_EQ(seen(), (std::vector<std::string>{"state live", "send exec.approval.list", "send plugin.approval.list",
                                                "send question.list"}));
    EXPECT_EQ(protocol.status().to_json(), (json{{"state", "live"}}));

    // The same token again on a later hello is not written again.
    protocol.closed("gone", now);
    // With jitter at 0 the first retry is due exactly 1000 ms after the drop, so this step starts
    // the new attempt.
    now += 1000;
    protocol.advance(now);
    protocol.opened(now);
    protocol.take();
    const json again = challenge();
    protocol.received(answer_ok(again["id"], hello(json::object(), "dev-token-1")), now);
    // No "keep device token" line this time, as the token is the one already kept.
    EXPECT_EQ(seen(), (std::vector<std::string>{"send sessions.messages.subscribe"}));
}

TEST_F(ProtocolTest, ARefusedConnectEndsInTheStateItCalls) {
    struct Case {
        const char* why;
        json error;
        std::string device_token;
        std::vector<std::string> expected;
        // The wait until the next attempt. Without a value no deadline may be set, except in the
        // stale device token case, where a new attempt is already under way.
        std::optional<Millis> retry_in;
    };
    const json pairing_details = {{"code", "PAIRING_REQUIRED"}, {"reason", "not-paired"}, {"requestId", "5f2a-77"}};
    // The expected lines are compared in order: the socket is closed first, then the new state is
    // told, then a warning if there is one. The stale device token gives no state line, since the
    // link is still connecting.
    const Case cases[] = {
        {"a wrong token: refused with the gateway's words, and no retry that would count towards a lockout",
         {{"code", "INVALID_REQUEST"},
          {"message", "unauthorized: gateway token mismatch (provide gateway auth token)"},
          {"details", {{"code", "AUTH_TOKEN_MISMATCH"}, {"recommendedNextStep", "update_auth_credentials"}}}},
         "",
         {"close 1000",
          "state refused: unauthorized: gateway token mismatch (provide gateway auth token)",
          "log warning"},
         std::nullopt},
        {"pairing: the request id and the command that approves it; a slow retry",
         {{"code", "NOT_PAIRED"}, {"message", "pairing required: device is not approved yet"}, {"details", pairing_details}},
         "",
         {"close 1000", "state pairing: this device waits for approval on the gateway's machine [openclaw devices approve 5f2a-77]"},
         3000},
        {"a request id that is no id is not put into a command",
         {{"code", "NOT_PAIRED"},
          {"message", "pairing required"},
          {"details", {{"code", "PAIRING_REQUIRED"}, {"requestId", "x; rm -rf ~"}}}},
         "",
         {"close 1000", "state pairing: this device waits for approval on the gateway's machine [openclaw devices list]"},
         3000},
        {"another protocol version: the link is unavailable and says why",
         {{"code", "INVALID_REQUEST"},
          {"message", "protocol mismatch"},
          {"details", {{"code", "PROTOCOL_MISMATCH"}, {"expectedProtocol", 5}}}},
         "",
         {"close 1002", "state unavailable: the gateway speaks protocol version 5; Mireo speaks version 4", "log warning"},
         std::nullopt},
        {"a stale device token: forgotten, and the shared token tried at once",
         {{"code", "INVALID_REQUEST"},
          {"message", "unauthorized: device token mismatch"},
          {"details", {{"code", "AUTH_DEVICE_TOKEN_MISMATCH"}}}},
         "old-device-token",
         {"close 1000", "keep device token ''", "open ws://127.0.0.1:18789/"},
         std::nullopt},
        {"a retryable refusal waits as long as the gateway asks",
         {{"code", "UNAVAILABLE"},
          {"message", "gateway starting"},
          {"retryable", true},
          {"retryAfterMs", 45000},
          {"details", {{"reason", "startup-sidecars"}}}},
         "",
         {"close 1000", "state connecting: gateway starting"},
         45000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Every case has the shared token; device_token is filled only where a kept one is to be
        // refused.
        start("shared-secret", c.device_token);
        protocol.take();
        const json connect = challenge();
        protocol.received(answer_error(connect["id"], c.error), now);
        EXPECT_EQ(seen(), c.expected);
        const auto deadline = protocol.next_deadline();
        if (c.retry_in) {
            ASSERT_TRUE(deadline);
            // Measured from the refusal, as now has not moved: the case with retryAfterMs 45000
            // must give exactly 45000, not the usual backoff.
            EXPECT_EQ(*deadline - now, *c.retry_in);
        } else if (c.device_token.empty()) {
            EXPECT_FALSE(deadline) << "a halted link waits for new settings";
        }
        protocol.stop(now);
        protocol.take();
    }
}

TEST_F(ProtocolTest, PairingKeepsRetryingSlowlyAndConnectsByItselfOnceApproved) {
    start();
    std::vector<Millis> waits;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const json connect = challenge();
        protocol.received(answer_error(connect["id"], {{"code", "NOT_PAIRED"},
                                                       {"message", "pairing required"},
                                                       {"details", {{"code", "PAIRING_REQUIRED"}, {"requestId", "r-9"}}}}),
                          now);
        EXPECT_EQ(protocol.status().state, State::pairing);
        // Read before the clock moves, so the list holds the length of each wait and not a point
        // in time.
        waits.push_back(*protocol.next_deadline() - now);
        // Jumps exactly onto the deadline; advance() must treat a time that has just been reached
        // as due.
        now = *protocol.next_deadline();
        protocol.advance(now);
        EXPECT_EQ(protocol.status().state, State::pairing) << "the line stays while it retries";
        protocol.opened(now);
        protocol.take();
    }
    // The wait doubles from 3 s to 6 s; the next doubling would give 12 s, so the cap of 10 s
    // takes over and stays.
    EXPECT_EQ(waits, (std::vector<Millis>{3000, 6000, 10000, 10000}));
    const json connect = challenge();
    protocol.received(answer_ok(connect["id"], hello()), now);
    // Any ok answer to the subscription will do; an empty object is enough to go live.
    protocol.received(answer_ok(sent().at(0)["id"], json::object()), now);
    // Compared with a Status that has nothing but its state set, so the pairing reason and the
    // command must be gone as well.
    EXPECT_EQ(protocol.status(), Status{State::live});
}

TEST_F(ProtocolTest, CallsAreMatchedToTheirAnswersByIdAndEveryOneEnds) {
    go_live();
    // The page's calls are numbered from 1 in the order made, whatever frames the handshake used:
    // history is 1, send is 2, and the abort with its shorter time limit is 3.
    const std::string history = call("chat.history", {{"sessionKey", "agent:main:main"}, {"limit", 50}});
    const std::string send = call("chat.send", {{"message", "hi"}});
    const std::string slow = call("chat.abort", json::object(), 5000);
    ASSERT_FALSE(history.empty());

    // Answers come in any order; one for no call of ours changes nothing.
    protocol.received(answer_error(send, {{"code", "UNAVAILABLE"}, {"message", "session busy"}}), now);
    protocol.received(answer_ok("mireo-999", {{"messages", json::array()}}), now);
    protocol.received(answer_ok(history, {{"messages", json::array()}}), now);
    protocol.received(answer_ok(history, {{"messages", json::array({1})}}), now);  // a second answer: ignored
    // The lines follow the order of the answers, not of the calls: 2 was answered before 1. The
    // stray id and the second answer leave no line.
    EXPECT_EQ(seen(), (std::vector<std::string>{
                          "answer 2 error: the gateway answered chat.send with an error: session busy (UNAVAILABLE)",
                          R"(answer 1 {"messages":[]})"}));
    // The calls answered above no longer count, so the abort's 5 s is the nearest deadline.
    EXPECT_EQ(protocol.next_deadline(), now + 5000);
    now += 5000;
    protocol.advance(now);
    EXPECT_EQ(seen(), (std::vector<std::string>{"answer 3 error: no answer from the gateway to chat.abort within 5 s"}));

    // Pending when the link drops: they fail at once rather than wait out their time.
    call("chat.history");
    protocol.closed("the gateway closed it (code 1012: service restart)", now);
    // The waiting call is answered before the state changes, so the page has no open call left
    // when it hears of the drop.
    EXPECT_EQ(seen(), (std::vector<std::string>{
                          "answer 4 error: the link to the gateway dropped",
                          "state connecting: the link dropped: the gateway closed it (code 1012: service restart)"}));
    // Not live: refused at once.
    protocol.request("chat.send", json::object(), 30'000, now);
    EXPECT_EQ(seen(), (std::vector<std::string>{"answer 5 error: the link to the gateway is not live (connecting)"}));
}

TEST_F(ProtocolTest, FramesOverTheGatewaysLimitAreRefusedBothWays) {
    // The limit comes from the policy in the hello, so it holds only for this connection's
    // handshake.
    go_live({{"maxPayload", 400}});
    protocol.request("chat.send", {{"message", std::string(500, 'a')}}, 30'000, now);
    // The text ends in the first digit of the frame's size: 500 letters plus the JSON around them
    // make a little over 500 bytes, so it starts with 5. Nothing but the answer comes first, so no
    // frame was sent.
    EXPECT_TRUE(seen().at(0).starts_with("answer 1 error: chat.send is too large for the gateway: 5")) << last.size();

    const std::string big = event_frame("chat", {{"text", std::string(500, 'b')}});
    // The same frame twice gives one warning. The link must survive both, as the small event below
    // still gets through and the state stays live.
    protocol.received(big, now);
    protocol.received(big, now);
    EXPECT_EQ(seen(), (std::vector<std::string>{"log warning"})) << "dropped, and said once";
    EXPECT_NE(std::get<out::Log>(last[0]).text.find("over its limit of 400"), std::string::npos);
    protocol.received(event_frame("chat", {{"state", "delta"}}), now);
    EXPECT_EQ(seen(), (std::vector<std::string>{"event chat"}));
    EXPECT_EQ(protocol.status().state, State::live);
}

TEST_F(ProtocolTest, OnlyTheEventsThePageNeedsReachItAndNoiseIsDroppedQuietly) {
    go_live();
    struct Case {
        std::string frame;
        std::vector<std::string> expected;
    };
    // The cases run in order over one link, and the last argument of event_frame is the event's
    // sequence number. Moving or removing a case can open a gap and bring an extra "state live".
    // Text that is no JSON earns a warning, while JSON of the wrong shape is dropped in silence.
    // The approval event here has no id and gives no line.
    const Case cases[] = {
        {event_frame("chat", {{"runId", "r"}, {"state", "delta"}, {"deltaText", "Hi"}}, 1), {"event chat"}},
        {event_frame("agent", {{"runId", "r"}, {"stream", "tool"}}, 2), {"event agent"}},
        {event_frame("session.message", {{"sessionKey", "agent:main:main"}}, 3), {"event session.message"}},
        {event_frame("tick", {{"ts", 1}}, 4), {}},
        {event_frame("health", json::object(), 5), {}},
        {event_frame("presence", json::object(), 6), {}},
        {event_frame("exec.approval.requested", json::object(), 7), {}},
        {event_frame("connect.challenge", {{"nonce", "late"}, {"ts", 1}}), {}},
        {R"({"type":"req","id":"x","method":"node.invoke","params":{}})", {}},
        {"this is not json", {"log warning"}},
        {"[1,2,3]", {}},
        {R"({"type":5})", {}},
        {R"({"type":"res","id":7,"ok":true})", {}},
        {R"({"type":"event","payload":{}})", {}},
        // Events 8 to 10 never came: the page hears "live" again and catches up from the history.
        {event_frame("chat", {{"state", "final"}}, 11), {"state live", "event chat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        protocol.received(c.frame, now);
        EXPECT_EQ(seen(), c.expected);
    }
    EXPECT_EQ(protocol.status().state, State::live);
}

TEST_F(ProtocolTest, ADroppedLinkComesBackWithAGrowingCappedBackoffAndAnnouncesLiveAgain) {
    // The two ends of the random source: 0 takes nothing off a wait, 0.999 nearly the full
    // quarter.
    for (const double j : {0.0, 0.999}) {
        SCOPED_TRACE(j);
        jitter = j;
        go_live();
        protocol.closed("the gateway closed it (code 1006)", now);
        std::vector<Millis> waits;
        for (int attempt = 0; attempt < 8; ++attempt) {
            ASSERT_EQ(protocol.status().state, State::connecting);
            const Millis at = *protocol.next_deadline();
            waits.push_back(at - now);
            now = at;
            // Starts an attempt, which then fails without opened(), so each round counts as
            // another failure and the wait grows.
            protocol.advance(now);
            protocol.closed("Could not connect to 127.0.0.1: Connection refused", now);
        }
        // Each wait doubles the one before, from 1 s to 16 s; 32 s would be next, so the cap of 30
        // s holds from there on.
        const std::vector<Millis> full = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
        for (size_t i = 0; i < waits.size(); ++i) {
            EXPECT_LE(waits[i], full[i]);
            EXPECT_GE(waits[i], full[i] * 3 / 4) << "jitter takes off at most a quarter";
        }
        // Without jitter the waits must match exactly; with it, only the range above is fixed.
        if (j == 0) {
            EXPECT_EQ(waits, full);
        }
        // An attempt that never opened says the gateway cannot be reached; a link that was live
        // and ended says that it dropped.
        EXPECT_EQ(protocol.status().reason.text(),
                  "cannot reach the gateway: Could not connect to 127.0.0.1: Connection refused");

        // Back: the subscription is made again and the page hears "live", then a new drop starts over at 1 s.
        now = *protocol.next_deadline();
        protocol.advance(now);
        protocol.opened(now);
        protocol.take();
        const json connect = challenge();
        protocol.received(answer_ok(connect["id"], hello()), now);
        const auto frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0]["method"], "sessions.messages.subscribe");
        protocol.received(answer_ok(frames[0]["id"], json::object()), now);
        // Only the first line is compared, because the list requests follow it.
        EXPECT_EQ(seen().front(), "state live");
        protocol.closed("gone", now);
        // Going live has reset the backoff. With jitter 0.999 a quarter of 1000 is 250, times
        // 0.999 is 249.75, cut to 249, which leaves 751.
        EXPECT_EQ(*protocol.next_deadline() - now, j == 0 ? 1000 : 751);
        protocol.stop(now);
        protocol.take();
    }
}

TEST_F(ProtocolTest, AGatewayThatStopsTalkingIsLeftAndRetried) {
    // No challenge within the connect deadline.
    start();
    protocol.take();
    // The time limit covers the whole handshake and runs from the start, since the clock has not
    // moved since then.
    EXPECT_EQ(protocol.next_deadline(), now + 15000);
    now += 15000;
    protocol.advance(now);
    // Code 4000 lies in the range websockets leave to applications, which tells this close from
    // the protocol's usual 1000 and 1002.
    EXPECT_EQ(seen(), (std::vector<std::string>{
                          "close 4000", "state connecting: the gateway did not complete the handshake within 15 s"}));
    protocol.stop(now);
    protocol.take();

    // Live, then silent for two tick intervals: every frame, even a tick, counts as a sign of life.
    go_live({{"tickIntervalMs", 15000}});
    // Two intervals of 15 s allow 30 s of silence, so at 29 s the link still stands. The tick then
    // moves the limit to 30 s from its own arrival, 59 s after going live.
    now += 29000;
    protocol.received(event_frame("tick", json::object()), now);
    EXPECT_EQ(protocol.next_deadline(), now + 30000);
    now += 30000;
    protocol.advance(now);
    EXPECT_EQ(seen(), (std::vector<std::string>{"close 4000", "state connecting: the gateway went silent for 30 s"}));
}

TEST_F(ProtocolTest, ChallengesAndHellosThatCannotBeUsedEndTheAttempt) {
    struct Case {
        const char* why;
        std::string challenge;
        // Left null where the challenge itself must end the attempt; the loop then sends no
        // answer.
        json hello;  // the answer to connect, when the challenge passes
        std::string expected_state;
    };
    const Case cases[] = {
        {"no nonce", R"({"type":"event","event":"connect.challenge","payload":{"ts":1}})", {}, "state connecting"},
        {"a ts that is no time", R"({"type":"event","event":"connect.challenge","payload":{"nonce":"n","ts":"soon"}})", {},
         "state connecting"},
        {"a negative ts", R"({"type":"event","event":"connect.challenge","payload":{"nonce":"n","ts":-5}})", {},
         "state connecting"},
        {"a hello of another version", challenge_frame("n", 5), hello_with_protocol(3), "state unavailable"},
        {"an answer that is no hello", challenge_frame("n", 5), {{"type", "welcome"}}, "state connecting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        start();
        protocol.take();
        protocol.received(c.challenge, now);
        // at(0) throws if no connect request went out, so a good challenge that was turned down
        // shows up here.
        if (!c.hello.is_null()) protocol.received(answer_ok(sent().at(0)["id"], c.hello), now);
        const auto lines = seen();
        ASSERT_FALSE(lines.empty());
        // Looks for the line anywhere, so the order of the lines and the wording of the reason
        // stay open; a state and a close must both be there.
        EXPECT_NE(std::ranges::find_if(lines, [&](const std::string& l) { return l.starts_with(c.expected_state); }),
                  lines.end());
        EXPECT_NE(std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("close"); }), lines.end());
        protocol.stop(now);
        protocol.take();
    }
    // After all the failures, stop() must leave a plain "off" with no reason from an earlier case.
    EXPECT_EQ(protocol.status(), Status{State::off});
}

TEST_F(ProtocolTest, TurningTheLinkOffClosesItAndFailsWhatWaits) {
    go_live();
    call("chat.history");
    protocol.stop(now);
    // Turned off, the link first closes the socket, then fails the open call, and tells its state
    // last.
    EXPECT_EQ(seen(), (std::vector<std::string>{"close 1000", "answer 1 error: the link to the gateway was turned off",
                                                "state off"}));
    EXPECT_FALSE(protocol.next_deadline());
    // A socket can still deliver what was on its way when it was closed. Neither the event nor the
    // close may wake the link again, or it would reconnect after being turned off.
    protocol.received(event_frame("chat", json::object()), now);
    protocol.closed("late", now);
    EXPECT_TRUE(seen().empty()) << "nothing of the old socket is heard after it";
}

TEST(WebsocketAddress, TheSocketSharesTheHttpPortAtTheRoot) {
    struct Case {
        const char* http;
        const char* ws;  // null: refused
    };
    // Between them the cases fix the rules: http becomes ws and https becomes wss, the host is
    // lower-cased, a default port (80 or 443) is left out, and path, query, fragment and user data
    // are dropped. The brackets of an IPv6 host stay. An address with another scheme, without one
    // or without a host is refused.
    const Case cases[] = {
        {"http://127.0.0.1:18789", "ws://127.0.0.1:18789/"},
        {"http://127.0.0.1:18789/", "ws://127.0.0.1:18789/"},
        {"HTTP://Gateway.Example:8080/v1/chat", "ws://gateway.example:8080/"},
        {"https://gw.example.com", "wss://gw.example.com/"},
        {"https://gw.example.com:443", "wss://gw.example.com/"},
        {"http://localhost:80/", "ws://localhost/"},
        {"https://user:pw@gw.example.com:8443/x?y#z", "wss://gw.example.com:8443/"},
        {"http://[::1]:18789", "ws://[::1]:18789/"},
        {"ftp://gw.example.com", nullptr},
        {"ws://127.0.0.1:18789", nullptr},
        {"127.0.0.1:18789", nullptr},
        {"", nullptr},
        {"http://", nullptr},
    };
    for (const Case& c : cases) {
        const auto ws = websocket_address(c.http);
        if (c.ws) {
            // Stops the test when there is no address, since the next line reads the value.
            ASSERT_TRUE(ws) << c.http << ": " << ws.error().text;
            EXPECT_EQ(*ws, c.ws) << c.http;
        } else {
            EXPECT_FALSE(ws) << c.http;
        }
    }
}

TEST_F(ProtocolTest, LiveItListsWhatIsPendingHearsAsksAndSendsOnlyAnswersTheyAllow) {
    // The handshake is done by hand because go_live() throws away the list requests, whose ids are
    // needed here.
    start();
    const json connect = challenge();
    protocol.received(answer_ok(connect["id"], hello()), now);
    const auto subscribe = sent();
    protocol.received(answer_ok(subscribe[0]["id"], {{"subscribed", true}}), now);
    std::vector<json> lists;
    for (const Output& o : protocol.take())
        if (const auto* s = std::get_if<out::Send>(&o)) lists.push_back(json::parse(s->text));
    // One each for exec approvals, plugin approvals and questions, in that order; the answers
    // below rely on it.
    ASSERT_EQ(lists.size(), 3u);
    // It expires far beyond the fake clock, so it cannot run out during the test. It allows
    // "allow-once" and "deny" but not "allow-always".
    const json request = {{"approvalKind", "exec"},
                          {"id", "a1"},
                          {"request", {{"command", "touch /tmp/x"}, {"allowedDecisions", {"allow-once", "deny"}},
                                       {"sessionKey", "agent:main:main"}, {"runId", "chatcmpl_9"}}},
                          {"expiresAtMs", 99'999'999'999'999}};
    // The request came as an event while the lists were on the way, and is in the exec list too: told once.
    protocol.received(event_frame("exec.approval.requested", request), now);
    protocol.received(answer_ok(lists[0]["id"], json::array({request})), now);
    protocol.received(answer_ok(lists[1]["id"], json::array()), now);
    protocol.received(answer_ok(lists[2]["id"], {{"questions", json::array()}}), now);
    // The event tells the page of a1; the list's copy with the same id adds no second line.
    EXPECT_EQ(seen(), (std::vector<std::string>{"ask pending a1"}));
    EXPECT_TRUE(protocol.waiting_for_user());

    // "allow-always" is not among the request's allowed decisions. The call still returns an id,
    // and the error comes as the answer to that id.
    const RequestId refused = protocol.resolve_ask({{"kind", "exec"}, {"id", "a1"}, {"decision", "allow-always"}}, 30'000, now);
    const auto refusal = protocol.take();
    ASSERT_EQ(refusal.size(), 1u) << "refused in the host: nothing is sent";
    EXPECT_EQ(std::get<out::Answer>(refusal[0]).id, refused);
    EXPECT_FALSE(std::get<out::Answer>(refusal[0]).result);

    protocol.resolve_ask({{"kind", "exec"}, {"id", "a1"}, {"decision", "allow-once"}}, 30'000, now);
    const auto resolve = sent();
    ASSERT_EQ(resolve.size(), 1u);
    EXPECT_EQ(resolve[0]["method"], "exec.approval.resolve");
    // "kind" only picks the method to call; it is not passed on in the parameters.
    EXPECT_EQ(resolve[0]["params"], (json{{"decision", "allow-once"}, {"id", "a1"}}));
    protocol.received(answer_ok(resolve[0]["id"], {{"ok", true}}), now);
    protocol.received(event_frame("exec.approval.resolved", {{"id", "a1"}, {"decision", "allow-once"},
                                                             {"resolvedBy", "openclaw-linux"}}),
                      now);
    // The refused try took number 1, so this answer is 2. It does not settle the ask by itself for
    // the page; the line for that comes after it, with the decision.
    EXPECT_EQ(seen(), (std::vector<std::string>{"answer 2 {\"ok\":true}", "ask settled a1 allow-once"}));
    EXPECT_FALSE(protocol.waiting_for_user());

    // Turned off, whatever was pending is gone for the page.
    protocol.received(event_frame("exec.approval.requested", {{"id", "a2"}, {"request", request["request"]}}), now);
    protocol.stop(now);
    const auto off = seen();
    // The close and "state off" come in the same batch, so the line is looked for rather than
    // compared by position.
    EXPECT_NE(std::ranges::find(off, "ask settled a2 gone"), off.end());
}

TEST_F(ProtocolTest, ADevicePairedWithFewerScopesGoesOnWithThemAndShowsTheRequestForTheRest) {
    start();
    json connect = challenge();
    // The device is paired, but with two of the scopes it asks for. The refusal names those two
    // and the request that waits for the rest.
    protocol.received(
        answer_error(connect["id"],
                     {{"code", "NOT_PAIRED"},
                      {"message", "pairing required: device asks for more access"},
                      {"details", {{"code", "PAIRING_REQUIRED"},
                                   {"reason", "scope-upgrade"},
                                   {"requestId", "up-1"},
                                   {"approvedScopes", {"operator.read", "operator.write"}}}}}),
        now);
    EXPECT_EQ(seen(), (std::vector<std::string>{"close 1000", "open ws://127.0.0.1:18789/"})) << "at once, no wait";
    protocol.opened(now);
    connect = challenge("nonce-2");
    // The second attempt asks only for what is approved, in the order the gateway gave it, so it
    // needs no new approval.
    EXPECT_EQ(connect["params"]["scopes"], (json{"operator.read", "operator.write"}));
    protocol.received(answer_ok(connect["id"], hello()), now);
    const auto subscribe = sent();
    protocol.received(answer_ok(subscribe[0]["id"], {{"subscribed", true}}), now);
    EXPECT_EQ(protocol.status().state, State::live);
    // Live and yet with a command: the user can still approve the rest while the link works with
    // what it has.
    EXPECT_EQ(protocol.status().command, "openclaw devices approve up-1");
    protocol.take();

    // Approved: the link comes back with every scope, and says nothing more of the request.
    protocol.received(event_frame("device.pair.resolved", {{"requestId", "up-1"}, {"decision", "approved"}}), now);
    const auto back = seen();
    ASSERT_FALSE(back.empty());
    // Only the last line is fixed: after the approval a new socket is opened at once, without
    // waiting for a retry.
    EXPECT_EQ(back.back(), "open ws://127.0.0.1:18789/");
    protocol.opened(now);
    connect = challenge("nonce-3");
    // Compared with the client's own list, so a scope added there needs no change here.
    EXPECT_EQ(connect["params"]["scopes"].size(), std::size(client::scopes));
    protocol.received(answer_ok(connect["id"], hello()), now);
    protocol.received(answer_ok(sent()[0]["id"], {{"subscribed", true}}), now);
    // The JSON holds the state alone, so the command for the approved request has been cleared.
    EXPECT_EQ(protocol.status().to_json(), (json{{"state", "live"}}));
}
