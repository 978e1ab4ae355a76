/*
 * Sends the bridge the JSON messages a page would send and checks two things: the reply, and what
 * reached the recording fakes behind it. A message carries a secret, a kind, a name and its
 * arguments as a JSON text inside the JSON. The fakes for the window and the credential store act
 * at once, while those for link requests and speech keep the reply, so a test can look at the
 * state in between and then answer, fail or drop it. The route table and the reply object are also
 * tested on their own, without a bridge. The last two tests use a server that never answers to
 * check that waiting calls are rejected when the document changes or the runtime goes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge.hpp"
#include "languages.hpp"
#include "host_commands.hpp"
#include "operations.hpp"
#include "routes.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"

using namespace mireo::host;
using nlohmann::json;

namespace {

// Records the two calls with an effect outside the process and answers window queries with fixed
// facts. The facts do not follow the recorded calls: `always_on_top` in them stays true whatever
// was queued.
struct RecordingShell : WindowShell {
    std::vector<bool> always_on_top;
    std::vector<std::string> opened;
    void queue_always_on_top(bool on) override { always_on_top.push_back(on); }
    WindowFacts window_facts() override {
        WindowFacts f;
        f.title = "Mireo";
        f.inner_width = 360;
        f.inner_height = 640;
        f.always_on_top = true;
        return f;
    }
    // Accepts whatever address it is given, so a bad link missing from `opened` was stopped before
    // it got here.
    mireo::Result<void> open_external(const std::string& address) override {
        opened.push_back(address);
        return {};
    }
};

// Calls `done` before returning, so token commands are answered while the bridge is still handling
// the message. `writes` counts tokens and secrets together, which lets one number show that a
// refused call wrote nothing.
struct MemoryStore : CredentialStore {
    std::optional<std::string> token;
    int writes = 0;
    void read_token(Done done) override { done(mireo::commands::Outcome::success(token.value_or(""))); }
    // An empty text removes the token rather than storing an empty one. `read_token` gives "" in
    // both cases, so a test that must tell them apart looks at `token` itself.
    void write_token(std::string t, Done done) override {
        ++writes;
        token = t.empty() ? std::nullopt : std::optional(t);
        done(mireo::commands::Outcome::success(""));
    }
    void read_secret(std::string, std::string, Done done) override { done(mireo::commands::Outcome::success("")); }
    void write_secret(std::string, std::string, std::string, Done done) override {
        ++writes;
        done(mireo::commands::Outcome::success(""));
    }
};

// Records what the bridge hands the link; calls wait until the test answers them.
struct RecordingLink : GatewayLink {
    std::vector<Settings> configured;
    // When not empty, `configure` fails with this text and records nothing.
    std::string refuse_with;
    struct Call {
        std::string method;
        json params;
        std::chrono::milliseconds timeout;
        // The recorded call owns the reply: erasing the call from `calls` destroys it, and an
        // unanswered reply rejects when destroyed.
        PendingReply answer;
    };
    std::vector<Call> calls;
    mireo::Result<void> configure(Settings s) override {
        if (!refuse_with.empty()) return mireo::failure(refuse_with);
        configured.push_back(std::move(s));
        return {};
    }
    // Fixed, so a test can compare the page's answer with a direct call to this method.
    json status() override { return {{"state", "pairing"}, {"requestId", "r1"}, {"command", "openclaw devices approve r1"}}; }
    void request(std::string method, json params, std::chrono::milliseconds timeout, PendingReply answer) override {
        calls.push_back({std::move(method), std::move(params), timeout, std::move(answer)});
    }
    std::vector<json> resolved;
    std::vector<std::string> dismissed;
    json pending_asks() override { return json::array(); }
    // Unlike `request`, answers at once.
    void resolve_ask(json resolve, PendingReply answer) override {
        resolved.push_back(resolve);
        answer(true, json{{"ok", true}});
    }
    void dismiss_asks(const std::string& run_id) override { dismissed.push_back(run_id); }
};

// A desktop that is there and does nothing: what is offered with one.
struct IdleDesktop : DesktopShell {
    DesktopFacts desktop_facts() override { return {}; }
    mireo::Result<void> set_summon_shortcut(const std::string&) override { return {}; }
    mireo::Result<void> set_start_at_login(bool) override { return {}; }
    void mute_changed(bool) override {}
    mireo::Result<void> set_capture_shortcut(const std::string&) override { return {}; }
    mireo::Result<void> set_talk_shortcut(const std::string&) override { return {}; }
    mireo::Result<void> set_compact_shortcut(const std::string&) override { return {}; }
    mireo::Result<void> set_ghost_shortcut(const std::string&) override { return {}; }
    mireo::Result<void> set_compact(bool) override { return {}; }
    // Never calls the function it is given. This desktop serves the permission checks alone, where
    // no picture is asked for.
    void capture_screen(std::function<void(mireo::Result<ScreenPicture>)>) override {}
    bool notify(const std::string&, const std::string&, const std::string&) override { return false; }
    void withdraw_notice(const std::string&) override {}
};

// Records what the bridge hands this computer's voice; a speak waits until the test answers it.
struct RecordingVoice : SystemVoice {
    std::vector<Piece> spoken;
    // Grows in step with `spoken`: the function at index i settles the piece at index i.
    std::vector<std::function<void(mireo::Result<std::uint64_t>)>> pending;
    int stops = 0;
    // Handed to `prepare`'s callback as it is: empty means the voice is ready, any other text
    // becomes the page's error.
    std::string problem;
    void set_events(Events) override {}
    void prepare(std::function<void(std::string)> done) override { done(problem); }
    void speak(Piece piece, std::function<void(mireo::Result<std::uint64_t>)> done) override {
        spoken.push_back(std::move(piece));
        pending.push_back(std::move(done));
    }
    void stop() override { ++stops; }
};

// A loopback port that takes connections and never answers, so a call to it stays pending.
struct SilentListener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    std::string url;
    SilentListener() {
        // Zeroing the address leaves the port at 0, which asks the system for a free one, so tests
        // running side by side do not collide.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The order matters: the port is known once `bind` has chosen it, and `getsockname` then
        // writes it back into `a`. After `listen` the system completes connections by itself, up
        // to the backlog, so a client connects and sends although nothing here calls `accept`.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "cannot listen on the loopback";
        // The port comes back in network byte order; without `ntohs` the URL would name another
        // port on a little-endian machine.
        url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    }
    ~SilentListener() { close(fd); }
};

// One reply as the page would see it: `ok` tells resolved from rejected, and `value` is the result
// or the error text.
struct Settled {
    bool ok = false;
    json value;
};

class BridgeTest : public ::testing::Test {
protected:
    RecordingShell shell;
    MemoryStore store;
    // Declared before `runtime`, whose function pushes into it, so it is built first and destroyed
    // last. The tests of this fixture never run the queue; they rely on answers that come without
    // it.
    std::vector<std::function<void()>> main_queue;
    mireo::commands::Runtime runtime{[this](std::function<void()> fn) { main_queue.push_back(std::move(fn)); }};
    Bridge bridge{shell, store, runtime, "s3cret-0123456789"};

    // Returns the reply if it came before `handle` returned, otherwise nothing. The callback
    // writes to a local of this method, so use it just for calls that are answered at once. A call
    // that may be answered later needs a callback writing to something that outlives the wait, as
    // the link, voice and stream tests do.
    std::optional<Settled> call(const std::string& kind, const std::string& name, const json& args,
                                const std::string& secret = "s3cret-0123456789",
                                const std::string& document = "mireo://localhost/index.html") {
        std::optional<Settled> result;
        // The arguments are dumped first and travel as a string, so the message is encoded twice:
        // {"value":true} is sent as "{\"value\":true}".
        const json msg = {{"s", secret}, {"k", kind}, {"n", name}, {"a", args.dump()}};
        bridge.handle(msg.dump(), document, [&](bool ok, json v) { result = Settled{ok, std::move(v)}; });
        return result;
    }
};

}  // namespace

// The one permission check of the route table, for a caller already proven to be the app's page.
class Routes : public ::testing::Test {
protected:
    RecordingShell shell;
    MemoryStore store;
    // Drops what it is asked to run on the main thread, since these tests ask for permissions and
    // run no command.
    mireo::commands::Runtime runtime{[](std::function<void()>) {}};
    // Starts with the three services every host has; a test adds the optional ones through the
    // pointers it sets.
    Services services{shell, store, runtime};
    const RouteTable routes;

    // The table answers with a pointer to the route, or null when the call is not permitted; the
    // tests need just the yes or no.
    bool permitted(CallKind kind, std::string_view name, const json& args = json::object()) const {
        return routes.permitted(kind, name, args, services) != nullptr;
    }
};

// A call without a `label` counts as one for the main window: the first row passes with no label,
// the second with "main", and the fourth is refused for "other". Names must match exactly,
// including case, and within the right kind.
TEST_F(Routes, OnlyForTheMainWindowAndOnlyWhatThisHostOffers) {
    constexpr CallKind cmd = CallKind::command, op = CallKind::operation;
    const struct {
        CallKind kind;
        const char* name;
        json args;
        bool permitted;
    } cases[] = {
        {op, "window.set_always_on_top", json::object(), true},
        {op, "window.set_always_on_top", {{"label", "main"}}, true},
        {op, "opener.open_url", {{"path", "https://xy"}}, true},
        {op, "window.set_always_on_top", {{"label", "other"}}, false},
        {op, "tray.new", json::object(), false},  // nothing offers it
        {op, "window.close", json::object(), false},
        {op, "", json::object(), false},
        {op, "desktop.facts", json::object(), false},  // this host offers no desktop, no link, no conversation file
        {op, "link.status", json::object(), false},
        {op, "transcript.open", json::object(), false},
        {op, "voice.speak", json::object(), false},
        {cmd, "http_post", json::object(), true},
        {cmd, "get_gateway_token", json::object(), true},
        {cmd, "check_data_folder", json::object(), true},
        {cmd, "window.title", json::object(), false},  // an operation is no command...
        {op, "http_post", json::object(), false},      // ...and a command no operation
        {cmd, "http_post_stream", json::object(), false},  // opened by a stream call only
        {cmd, "HTTP_POST", json::object(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(permitted(c.kind, c.name, c.args), c.permitted) << c.name << " " << c.args;
}

// Walks the same lists the host offers, so a new operation or command is covered without a new row
// here. The kinds are checked both ways, because a name routed under the wrong kind would skip the
// checks of its own.
TEST_F(Routes, EveryCommandAndOperationIsRoutedByItsOwnKindAndForTheMainWindowOnly) {
    constexpr CallKind cmd = CallKind::command, op = CallKind::operation;
    IdleDesktop desktop;
    RecordingLink link;
    TranscriptStore transcript{"/nonexistent/transcript.jsonl"};  // touches nothing until opened
    RecordingVoice voice;
    InterfaceLanguage language({}, "", nullptr, {});
    // Operations that need one of these are refused while its pointer is null, as the rows for
    // `desktop.facts`, `link.status`, `transcript.open` and `voice.speak` above show. All five
    // must be set for the loop to expect success throughout.
    services.desktop = &desktop;
    services.link = &link;
    services.transcript = &transcript;
    services.voice = &voice;
    services.language = &language;
    for (const Operation& o : operations()) {
        SCOPED_TRACE(o.name);
        EXPECT_TRUE(permitted(op, o.name));
        EXPECT_FALSE(permitted(op, o.name, {{"label", "other"}}));
        EXPECT_FALSE(permitted(cmd, o.name));
    }
    std::vector<std::string_view> commands;
    for (const auto& c : mireo::commands::http_commands()) commands.push_back(c.name);
    for (const auto& c : host_commands()) commands.push_back(c.name);
    for (const std::string_view name : commands) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(permitted(cmd, name));
        EXPECT_FALSE(permitted(op, name));
    }
}

TEST_F(BridgeTest, CallsNotProvablyFromTheAppPageAreRefusedWithoutSideEffects) {
    // With a token stored, a read that got through would succeed and hand back "tok", so the
    // refusal cannot be mistaken for an empty store.
    store.token = "tok";
    struct Case {
        const char* why;
        std::string secret, document;
    };
    // Each row breaks one thing and keeps the other valid. The wrong secret has the right length
    // and differs in its last digit, the prefix is right as far as it goes, and the look-alike
    // origin begins with the real one, so a comparison that stops early would let one of them in.
    const Case cases[] = {
        {"no secret (a frame calling the handler directly)", "", "mireo://localhost/index.html"},
        {"wrong secret", "s3cret-0123456788", "mireo://localhost/index.html"},
        {"secret prefix", "s3cret", "mireo://localhost/index.html"},
        {"remote document in the main frame", "s3cret-0123456789", "https://evil.example/"},
        {"look-alike origin", "s3cret-0123456789", "mireo://localhost.evil/index.html"},
        {"no document", "s3cret-0123456789", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Four calls that would succeed from the app's page, two of them commands and two
        // operations. All the rows expect the same text, so the reply does not tell which check
        // failed.
        for (const auto& [kind, name, args] : {std::tuple{"cmd", "get_gateway_token", json::object()},
                                               std::tuple{"cmd", "set_gateway_token", json{{"token", "x"}}},
                                               std::tuple{"op", "window.set_always_on_top", json{{"value", false}}},
                                               std::tuple{"op", "opener.open_url", json{{"path", "https://ab"}}}}) {
            const auto r = call(kind, name, args, c.secret, c.document);
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->ok);
            EXPECT_EQ(r->value, std::string(refused_caller_text));
        }
    }
    EXPECT_EQ(store.writes, 0);
    EXPECT_TRUE(shell.always_on_top.empty());
    EXPECT_TRUE(shell.opened.empty());

    const auto garbage_msgs = {"", "not json", "[]", R"({"s":1})"};
    for (const char* raw : garbage_msgs) {
        // Starts as true, so the check also fails if the callback is never called.
        bool ok = true;
        bridge.handle(raw, "mireo://localhost/", [&](bool o, json) { ok = o; });
        EXPECT_FALSE(ok) << raw;
    }
}

TEST_F(BridgeTest, UnknownCommandsAreNotFoundAndForbiddenOperationsNotAllowed) {
    // Command names are compared as they are: neither case nor a trailing space is forgiven. The
    // name is repeated in the error unchanged, so the empty one gives two spaces between "command"
    // and "not".
    for (const char* name : {"no_such_command", "HTTP_POST", "http_post ", ""}) {
        const auto r = call("cmd", name, json::object());
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->value, "command " + std::string(name) + " not found");
    }
    // Offered by nothing, absent from the table of operations, or for another window.
    for (const auto& [op, args] : {std::pair{"tray.new", json::object()}, std::pair{"path.join", json::object()},
                                   std::pair{"window.close", json::object()}, std::pair{"fs.read_file", json::object()},
                                   std::pair{"window.is_focused", json{{"label", "other"}}}}) {
        const auto r = call("op", op, args);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->ok);
        const std::string text = r->value.get<std::string>();
        EXPECT_NE(text.find(op), std::string::npos) << text;
        EXPECT_NE(text.find("not allowed"), std::string::npos) << text;
    }
}

TEST_F(BridgeTest, WindowOperationsAndQueries) {
    auto r = call("op", "window.set_always_on_top", {{"label", "main"}, {"value", false}});
    ASSERT_TRUE(r && r->ok);
    EXPECT_TRUE(r->value.is_null());
    call("op", "window.set_always_on_top", {{"value", true}});
    // Both values arrive in the order of the calls: the first named the main window, the second
    // gave no label.
    EXPECT_EQ(shell.always_on_top, (std::vector<bool>{false, true}));

    // A string is not converted to a boolean; the error names the argument, the operation, and the
    // types given and expected.
    r = call("op", "window.set_always_on_top", {{"value", "yes"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, "invalid args `value` for command `window.set_always_on_top`: invalid type: string, expected a boolean");

    // The `{}` passed as arguments becomes a JSON null, not an empty object, so these queries also
    // show that null is accepted where no argument is needed.
    EXPECT_EQ(call("op", "window.inner_size", {})->value, (json{{"width", 360}, {"height", 640}}));
    EXPECT_EQ(call("op", "window.title", {})->value, "Mireo");
    EXPECT_EQ(call("op", "window.is_always_on_top", {})->value, true);
    // These three are written out rather than taken from the host's constants, so a change of
    // version, identifier or name must be made here as well.
    EXPECT_EQ(call("op", "app.version", {})->value, "1.0.0");
    EXPECT_EQ(call("op", "app.identifier", {})->value, "com.semblanco.mireo");
    EXPECT_EQ(call("op", "app.name", {})->value, "Mireo");
}

// Follows the order of the checks: first the window label, then whether the needed service is
// there, then the argument. Because it loops over the table, a new operation is held to the same
// order and the same error texts.
TEST_F(BridgeTest, EveryOperationChecksItsCallerAndArgumentBeforeItsHandlerRuns) {
    // This bridge has no desktop shell and no link: their operations are refused as not allowed.
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        const std::string name(op.name);
        // Carries a usable `value` and `path` along with the wrong label, so for operations taking
        // either of these the label is what is refused.
        const auto other = call("op", name, {{"label", "other"}, {"value", true}, {"path", "https://xy"}});
        ASSERT_TRUE(other);
        EXPECT_FALSE(other->ok);
        EXPECT_EQ(other->value, not_allowed_text(name));
        // With the right window the answer is the same refusal, and the missing argument is not
        // mentioned: the service is looked for before the arguments are.
        if (op.needs != Needs::nothing) {
            EXPECT_EQ(call("op", name, {})->value, not_allowed_text(name));
            continue;
        }
        if (op.arg.kind == ArgKind::none) {
            EXPECT_TRUE(call("op", name, {})->ok);
            continue;
        }
        const std::string key(op.arg.key);
        // Kinds other than boolean and object are taken to be strings here, so a new kind of
        // argument needs its own branch.
        const std::string expected = op.arg.kind == ArgKind::boolean  ? "a boolean"
                                     : op.arg.kind == ArgKind::object ? "an object"
                                                                      : "a string";
        // The number 5 is wrong for all three kinds. For `window.set_always_on_top` the text ends
        // in "invalid type: integer `5`, expected a boolean".
        const auto wrong = call("op", name, {{key, 5}});
        EXPECT_FALSE(wrong->ok);
        EXPECT_EQ(wrong->value, "invalid args `" + key + "` for command `" + name + "`: invalid type: integer `5`, expected " + expected);
        const auto missing = call("op", name, {});
        EXPECT_FALSE(missing->ok);
        EXPECT_EQ(missing->value, "invalid args `" + key + "` for command `" + name + "`: command " + name +
                                      " missing required key " + key);
    }
    EXPECT_TRUE(shell.always_on_top.empty());
    EXPECT_TRUE(shell.opened.empty());
}

TEST_F(BridgeTest, LinkOperationsReadTheirObjectArgumentAndReachTheLink) {
    RecordingLink link;
    bridge.set_link(&link);

    auto r = call("op", "link.configure", {{"settings", {{"url", "http://127.0.0.1:18789"}, {"token", "t"}, {"enabled", true}}}});
    ASSERT_TRUE(r && r->ok);
    EXPECT_TRUE(r->value.is_null());
    EXPECT_TRUE(call("op", "link.configure", {{"settings", {{"enabled", false}}}})->ok);  // off needs no address
    // Must stop the test on failure, since the next lines index into the list.
    ASSERT_EQ(link.configured.size(), 2u);
    EXPECT_TRUE(link.configured[0].enabled);
    EXPECT_EQ(link.configured[0].address, "http://127.0.0.1:18789");
    EXPECT_EQ(link.configured[0].token, "t");
    EXPECT_FALSE(link.configured[1].enabled);
    EXPECT_EQ(call("op", "link.status", {})->value, link.status());
    // Asked for with an empty token, the link is turned off: it would only knock with nothing to show.
    EXPECT_TRUE(call("op", "link.configure", {{"settings", {{"url", "http://127.0.0.1:18789"}, {"token", ""}, {"enabled", true}}}})->ok);
    ASSERT_EQ(link.configured.size(), 3u);
    EXPECT_FALSE(link.configured[2].enabled);
    EXPECT_EQ(link.configured[2].address, "");

    struct Case {
        const char* operation;
        json args;
        const char* error;
    };
    // One faulty field per row. Fields inside the object are reported by their own name, `url`
    // rather than `settings`. A missing `url` is an error when `enabled` is true, while
    // `{"enabled": false}` alone was accepted above. A `timeoutMs` of 0 lies just below the range
    // and gets the same text as one that is no number.
    const Case refused[] = {
        {"link.configure", {{"settings", "http://x"}},
         "invalid args `settings` for command `link.configure`: invalid type: string, expected an object"},
        {"link.configure", {{"settings", {{"url", "http://x"}, {"token", "t"}}}},
         "invalid args `enabled` for command `link.configure`: command link.configure missing required key enabled"},
        {"link.configure", {{"settings", {{"enabled", true}, {"token", "t"}}}},
         "invalid args `url` for command `link.configure`: command link.configure missing required key url"},
        {"link.configure", {{"settings", {{"enabled", true}, {"url", "http://x"}, {"token", 5}}}},
         "invalid args `token` for command `link.configure`: invalid type: integer `5`, expected a string"},
        {"link.request", {{"request", {{"params", json::object()}}}},
         "invalid args `method` for command `link.request`: command link.request missing required key method"},
        {"link.request", {{"request", {{"method", "chat.send"}, {"params", "hello"}}}},
         "invalid args `params` for command `link.request`: invalid type: string, expected an object"},
        {"link.request", {{"request", {{"method", "chat.send"}, {"timeoutMs", 0}}}},
         "invalid args `timeoutMs` for command `link.request`: expected a number of milliseconds from 1 to 600000"},
        {"link.request", {{"request", {{"method", "chat.send"}, {"timeoutMs", "soon"}}}},
         "invalid args `timeoutMs` for command `link.request`: expected a number of milliseconds from 1 to 600000"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.args.dump());
        r = call("op", c.operation, c.args);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->value, c.error);
    }
    // Still the three accepted configurations from above: no refused row reached the link.
    EXPECT_EQ(link.configured.size(), 3u);
    EXPECT_TRUE(link.calls.empty());

    // The fake refuses without looking at the address, so what is checked is that the link's own
    // failure text reaches the page word for word.
    link.refuse_with = "the gateway address must start with http:// or https://";
    r = call("op", "link.configure", {{"settings", {{"url", "ftp://x"}, {"token", ""}, {"enabled", true}}}});
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, link.refuse_with);

    // A call waits for the gateway's answer, however late; params default to an empty object.
    std::vector<Settled> late;
    // Does not go through `call`, because the answers come after `handle` has returned. Each one
    // is appended to `late`, whose order is therefore that of the answers, not of the requests.
    const auto request = [&](const json& r) {
        const json msg = {{"s", "s3cret-0123456789"}, {"k", "op"}, {"n", "link.request"}, {"a", json{{"request", r}}.dump()}};
        bridge.handle(msg.dump(), "mireo://localhost/index.html",
                      [&late](bool ok, json v) { late.push_back(Settled{ok, std::move(v)}); });
    };
    request({{"method", "chat.history"}, {"params", {{"sessionKey", "agent:main:main"}}}});
    request({{"method", "chat.abort"}, {"timeoutMs", 2500}});
    request({{"method", "chat.send"}});
    EXPECT_TRUE(late.empty());
    ASSERT_EQ(link.calls.size(), 3u);
    EXPECT_EQ(link.calls[0].method, "chat.history");
    EXPECT_EQ(link.calls[0].params, (json{{"sessionKey", "agent:main:main"}}));
    // No `timeoutMs` was given, so this is the default of 30 seconds; the second request's 2500
    // replaces it.
    EXPECT_EQ(link.calls[0].timeout, std::chrono::seconds(30));
    EXPECT_EQ(link.calls[1].params, json::object());
    EXPECT_EQ(link.calls[1].timeout, std::chrono::milliseconds(2500));
    // The third request is answered first and becomes `late[0]`, which shows that answers need not
    // follow the order of the requests.
    link.calls[2].answer(true, {{"runId", "r-1"}, {"status", "started"}});
    ASSERT_EQ(late.size(), 1u);
    EXPECT_TRUE(late[0].ok);
    EXPECT_EQ(late[0].value["runId"], "r-1");
    // Destroys the three recorded calls with their replies. The answered one adds nothing and the
    // other two reject, so `late` grows from 1 to 3.
    link.calls.clear();  // let go of unanswered, the other two reject
    ASSERT_EQ(late.size(), 3u);
    EXPECT_FALSE(late[1].ok);
    EXPECT_EQ(late[1].value, std::string(unanswered_text));
}

TEST_F(BridgeTest, VoiceOperationsHandTheServiceOnlyACheckedPieceAndAnswerWithItsNumber) {
    RecordingVoice voice;
    bridge.set_voice(&voice);

    // A piece is answered once the service took it, with the number its events carry.
    std::vector<Settled> answers;
    // Collects the answers itself, since they come when the test calls the stored functions, after
    // `handle` has returned.
    const auto speak = [&](const json& piece) {
        const json msg = {{"s", "s3cret-0123456789"}, {"k", "op"}, {"n", "voice.speak"}, {"a", json{{"piece", piece}}.dump()}};
        bridge.handle(msg.dump(), "mireo://localhost/index.html",
                      [&answers](bool ok, json v) { answers.push_back(Settled{ok, std::move(v)}); });
    };
    speak({{"text", "Guten Tag."}, {"language", "de"}, {"volume", 40}});
    speak({{"text", "Hello."}});
    // The pieces are handed on at once, without waiting for the first to be answered.
    ASSERT_EQ(voice.spoken.size(), 2u);
    EXPECT_TRUE(answers.empty());
    voice.pending[0](std::uint64_t{7});
    voice.pending[1](mireo::failure("The speech service did not take the text."));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].value, 7);
    EXPECT_FALSE(answers[1].ok);
    EXPECT_EQ(answers[1].value, "The speech service did not take the text.");
    EXPECT_EQ(voice.spoken[0].text, "Guten Tag.");
    EXPECT_EQ(voice.spoken[0].language, "de");
    EXPECT_EQ(voice.spoken[0].volume, 40);
    // The second piece gave neither field: an empty language and full volume are the defaults.
    EXPECT_EQ(voice.spoken[1].language, "");
    EXPECT_EQ(voice.spoken[1].volume, 100);

    // The language goes into the service's line-based protocol: only a tag's letters, digits and dashes pass.
    struct Case {
        json piece;
        const char* error;
    };
    // The limits are tried one step outside: volume 101 against a maximum of 100, and 200001 bytes
    // against 200000. The line break in "de\r\nQUIT" would otherwise end the language's line and
    // start a command of its own.
    const Case refused[] = {
        {{{"text", ""}}, "invalid args `text` for command `voice.speak`: expected a text to speak"},
        {{{"language", "de"}}, "invalid args `text` for command `voice.speak`: command voice.speak missing required key text"},
        {{{"text", "Hi."}, {"language", "de\r\nQUIT"}},
         "invalid args `language` for command `voice.speak`: expected a language tag such as \"en\" or \"pt-BR\""},
        {{{"text", "Hi."}, {"language", "en US"}},
         "invalid args `language` for command `voice.speak`: expected a language tag such as \"en\" or \"pt-BR\""},
        {{{"text", "Hi."}, {"language", 5}},
         "invalid args `language` for command `voice.speak`: invalid type: integer `5`, expected a string"},
        {{{"text", "Hi."}, {"volume", 101}}, "invalid args `volume` for command `voice.speak`: expected a number from 0 to 100"},
        {{{"text", "Hi."}, {"volume", "loud"}}, "invalid args `volume` for command `voice.speak`: expected a number from 0 to 100"},
        {{{"text", std::string(200'001, 'a')}}, "invalid args `text` for command `voice.speak`: longer than 200000 bytes"},
    };
    for (const Case& c : refused) {
        // Cut to 80 characters, or the trace for the longest text would print all 200001 bytes.
        SCOPED_TRACE(c.piece.dump().substr(0, 80));
        const auto r = call("op", "voice.speak", {{"piece", c.piece}});
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->value, c.error);
    }
    // Just the two accepted pieces from above; no refused one reached the service.
    EXPECT_EQ(voice.spoken.size(), 2u);

    EXPECT_TRUE(call("op", "voice.stop", {})->ok);
    EXPECT_EQ(voice.stops, 1);
    EXPECT_TRUE(call("op", "voice.prepare", {})->ok);
    // The same operation succeeded a line earlier with an empty problem; now the text comes back
    // as the error.
    voice.problem = "No speech service answers on this computer.";
    const auto prepared = call("op", "voice.prepare", {});
    EXPECT_FALSE(prepared->ok);
    EXPECT_EQ(prepared->value, voice.problem);
}

TEST_F(BridgeTest, LinksOpenOnlyWhenTheyMatchThePattern) {
    for (const char* ok : {"https://xy", "http://example.com/page", "mailto:someone@example.com", "tel:0123"}) {
        const auto r = call("op", "opener.open_url", {{"path", ok}});
        EXPECT_TRUE(r && r->ok) << ok;
    }
    for (const char* bad : {"https://x", "ftp://example.com", "file:///etc/passwd", "javascript:alert(1)",
                            "https://-rf", " https://xy", "--help"}) {
        const auto r = call("op", "opener.open_url", {{"path", bad}});
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->ok) << bad;
        EXPECT_NE(r->value.get<std::string>().find(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)"), std::string::npos);
    }
    // Comparing the whole list shows both that the good links arrived unchanged and in order, and
    // that no bad one was opened.
    EXPECT_EQ(shell.opened, (std::vector<std::string>{"https://xy", "http://example.com/page",
                                                      "mailto:someone@example.com", "tel:0123"}));
}

TEST_F(BridgeTest, TokenCommandsGoToTheCredentialStore) {
    EXPECT_EQ(call("cmd", "get_gateway_token", {})->value, "");
    EXPECT_TRUE(call("cmd", "set_gateway_token", {{"token", "abc"}})->ok);
    EXPECT_EQ(call("cmd", "get_gateway_token", {})->value, "abc");
    EXPECT_TRUE(call("cmd", "set_gateway_token", {{"token", ""}})->ok);
    // Setting an empty token deletes the stored one.
    EXPECT_FALSE(store.token.has_value());

    const auto missing = call("cmd", "set_gateway_token", {});
    EXPECT_FALSE(missing->ok);
    EXPECT_EQ(missing->value,
              "invalid args `token` for command `set_gateway_token`: command set_gateway_token missing required key token");
    // A null is refused like a missing token, not taken as a wish to delete; that takes an empty
    // string.
    const auto wrong = call("cmd", "set_gateway_token", {{"token", nullptr}});
    EXPECT_FALSE(wrong->ok);
    // The store keeps a C string: a NUL would save the token cut short and report success.
    EXPECT_TRUE(call("cmd", "set_gateway_token", {{"token", "kept"}})->ok);
    // The length is given because a string built from the literal alone would stop at the NUL and
    // hold just "abc".
    const auto nul = call("cmd", "set_gateway_token", {{"token", std::string("abc\0def", 7)}});
    EXPECT_FALSE(nul->ok);
    EXPECT_EQ(nul->value, "invalid args `token` for command `set_gateway_token`: the token contains a NUL character");
    EXPECT_EQ(store.token, "kept");
    // The accepted calls with "abc", "" and "kept"; the three refused ones wrote nothing.
    EXPECT_EQ(store.writes, 3);
}

TEST_F(BridgeTest, TheCaFileOfSettingsIsTrustedByTheRuntimeOnceTheHostFoundCertificatesInIt) {
    // Declared before `ca`, which is created inside it, so the folder object outlives it.
    const mireo::testing::TempDir folder;
    const mireo::testing::TestCa ca(folder.path());
    const auto taken = call("cmd", "set_trusted_ca_file", {{"path", ca.ca_file()}});
    ASSERT_TRUE(taken && taken->ok) << (taken ? taken->value.dump() : "no answer");
    EXPECT_EQ(taken->value, 1) << "the number of certificates the file gave";
    EXPECT_EQ(runtime.trust().roots()->ca_file, ca.ca_file());

    // A file that cannot serve changes nothing.
    const auto refused = call("cmd", "set_trusted_ca_file", {{"path", folder.path().string()}});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->value, folder.path().string() + " is not a file.");
    EXPECT_EQ(runtime.trust().roots()->ca_file, ca.ca_file());
    const auto wrong = call("cmd", "set_trusted_ca_file", {{"path", 1}});
    EXPECT_EQ(wrong->value,
              "invalid args `path` for command `set_trusted_ca_file`: invalid type: integer `1`, expected a string");

    // An empty path is a valid choice: it gives up the chosen file, answers 0 certificates and
    // returns to the built-in roots.
    const auto none = call("cmd", "set_trusted_ca_file", {{"path", ""}});
    ASSERT_TRUE(none && none->ok);
    EXPECT_EQ(none->value, 0);
    EXPECT_EQ(runtime.trust().roots(), mireo::commands::compiled_in_roots());
}

TEST_F(BridgeTest, StreamsRefuseUnknownCommandsAndIds) {
    // `http_post` is a command, but not one that streams, so opening it as a stream gives the same
    // "not found" as an unknown name.
    auto r = call("stream_open", "http_post", {{"url", "http://127.0.0.1:1/"}, {"headers", "{}"}, {"body", ""}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, "command http_post not found");
    // No stream was opened, so no id is valid.
    r = call("stream_read", "", {{"id", 999}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
}

TEST(PendingReply, SettlesExactlyOnceAndRejectsWhenLetGoOfUnanswered) {
    std::vector<std::pair<bool, json>> settled;
    const auto record = [&](bool ok, json v) { settled.emplace_back(ok, std::move(v)); };
    {
        // The inner blocks matter: a reply rejects in its destructor, so each must go out of scope
        // before the list is compared.
        PendingReply answered(record);
        EXPECT_TRUE(answered);
        answered(true, 7);
        EXPECT_FALSE(answered);
        answered(false, "late");  // ignored
    }
    { PendingReply dropped(record); }
    {
        PendingReply first(record), second(record);
        PendingReply moved = std::move(first);
        EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from reply holds nothing
        // Settles the reply that came from `first`, giving the third entry. At the end of the
        // block `first` and `second` are empty and `moved` has been settled, so no further entry
        // follows.
        moved = std::move(second);  // the reply it held is let go of unanswered
        moved.settle(mireo::failure("no"));
    }
    // In order: the answered reply, the dropped one, the one replaced by assignment, and the
    // explicit failure. The ignored "late" does not appear.
    const std::vector<std::pair<bool, json>> expected = {
        {true, 7}, {false, std::string(unanswered_text)}, {false, std::string(unanswered_text)}, {false, "no"}};
    EXPECT_EQ(settled, expected);
}

TEST_F(BridgeTest, AStreamReadWaitingWhenTheDocumentChangesIsRejected) {
    SilentListener server;
    // Opening answers with the stream's id at once, without waiting for the server to respond.
    const auto opened = call("stream_open", "http_post_stream", {{"url", server.url}, {"headers", "{}"}, {"body", ""}});
    ASSERT_TRUE(opened && opened->ok);
    std::optional<Settled> read;
    const json msg = {{"s", "s3cret-0123456789"}, {"k", "stream_read"}, {"n", ""}, {"a", json{{"id", opened->value}}.dump()}};
    // Writes to `read` in the test itself, because the answer comes during `document_changed`,
    // after `handle` has returned.
    bridge.handle(msg.dump(), "mireo://localhost/index.html", [&](bool ok, json v) { read = Settled{ok, std::move(v)}; });
    ASSERT_FALSE(read);  // nothing arrived yet: the read waits
    // The new document cannot receive an answer meant for the old one, so the waiting reply is let
    // go of and rejects before this call returns.
    bridge.document_changed();
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->ok);
    EXPECT_EQ(read->value, std::string(unanswered_text));
}

TEST(BridgeShutdown, CommandsPendingWhenTheRuntimeGoesAreRejected) {
    SilentListener server;
    RecordingShell shell;
    MemoryStore store;
    std::vector<std::function<void()>> main_queue;
    // Held by pointer so that the test can destroy the runtime while the bridge still exists.
    // `main_queue` is declared earlier because the function given here refers to it.
    auto runtime = std::make_unique<mireo::commands::Runtime>(
        [&](std::function<void()> fn) { main_queue.push_back(std::move(fn)); });
    Bridge bridge{shell, store, *runtime, "s3cret-0123456789"};
    std::vector<Settled> settled;
    for (const char* command : {"http_post", "chat_with_openclaw"}) {
        // Holds the arguments of both commands at once, so one object serves each turn of the
        // loop.
        const json args = {{"url", server.url}, {"headers", "{}"}, {"body", ""},
                           {"openclawUrl", server.url}, {"token", "t"}, {"message", "hi"}};
        const json msg = {{"s", "s3cret-0123456789"}, {"k", "cmd"}, {"n", command}, {"a", args.dump()}};
        bridge.handle(msg.dump(), "mireo://localhost/index.html",
                      [&](bool ok, json v) { settled.push_back(Settled{ok, std::move(v)}); });
    }
    EXPECT_TRUE(settled.empty());
    runtime.reset();
    // Stands in for the main loop. What the runtime posted merely sits in the queue, so it is run
    // here, after the runtime has gone, before the answers are counted.
    for (auto& fn : main_queue) fn();
    // Exactly one answer per command: a lost reply would give fewer, a reply settled twice more.
    ASSERT_EQ(settled.size(), 2u);
    for (const Settled& s : settled) {
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.value, std::string(unanswered_text));
    }
}
