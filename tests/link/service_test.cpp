// The link service over libsoup's socket against a fake gateway on loopback: the host's whole link but the window.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

#include "fake_link_gateway.hpp"
#include "language_switch.hpp"
#include "link_service.hpp"
#include "soup_transport.hpp"

using namespace mireo::link;
using namespace mireo::link::testing;
using mireo::commands::Outcome;
using mireo::host::CredentialStore;
using mireo::host::GatewayLink;
using mireo::host::PendingReply;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The keyring, answering later on the loop as the Secret Service does; `locked` fails every read and write.
struct MemoryStore : CredentialStore {
    // Keyed by account and gateway address together, so one account can hold a different value for
    // each gateway. The identity is looked up with an empty gateway, the default of item().
    std::map<std::pair<std::string, std::string>, std::string> items;
    // Looked at when the queued answer runs, not when the call is made, so a change also reaches
    // requests still waiting on the loop.
    bool locked = false;
    // Erasing counts as a write too, while a write that fails on the locked store leaves no entry
    // here.
    std::vector<std::string> writes;  // accounts written, in order

    // An answer still queued when its test ends (and this store with it) is dropped, not run in the next test.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    // Queues fn for one run on the GLib main loop. The function travels through a plain pointer as
    // a heap copy, and the callback takes ownership of it again, so it is freed whether or not fn
    // was run.
    void later(std::function<void()> fn) {
        g_idle_add_once([](gpointer p) {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
            (*f)();
        }, new std::function<void()>([alive = std::weak_ptr<bool>(alive), fn = std::move(fn)] {
            // The queued closure holds the flag weakly: a shared copy would keep it alive by
            // itself, and the answers, which capture the raw store pointer, would then run on a
            // destroyed store.
            if (!alive.expired()) fn();
        }));
    }
    // Unlike the secrets, the token pair answers inside the call and stores nothing. These tests
    // hand the shared token over through settings().
    void read_token(Done done) override { done(Outcome::success("")); }
    void write_token(std::string, Done done) override { done(Outcome::success("")); }
    void read_secret(std::string account, std::string gateway, Done done) override {
        // Account, gateway and done are captured by value because the answer runs after this call
        // has returned.
        later([this, account, gateway, done] {
            if (locked) return done(Outcome::failure("the keyring is locked and was not unlocked"));
            // An absent item is a success with an empty value. Failure is kept for a keyring that
            // could not be read, so a caller can tell "nothing kept" from "unknown".
            const auto it = items.find({account, gateway});
            done(Outcome::success(it == items.end() ? "" : it->second));
        });
    }
    void write_secret(std::string account, std::string gateway, std::string value, Done done) override {
        later([this, account, gateway, value, done] {
            if (locked) return done(Outcome::failure("the keyring is locked and was not unlocked"));
            writes.push_back(account);
            // Writing an empty value deletes the item, so a dropped device token leaves no entry
            // behind, and a later read gives the same empty answer as for an item that was never
            // written.
            if (value.empty())
                items.erase({account, gateway});
            else
                items[{account, gateway}] = value;
            done(Outcome::success(""));
        });
    }
    // The tests' direct look into the store: it takes no turn of the loop and ignores `locked`. An
    // empty result means there is no such item.
    std::string item(std::string_view account, const std::string& gateway = "") const {
        const auto it = items.find({std::string(account), gateway});
        return it == items.end() ? "" : it->second;
    }
};

// How one request ended: value holds the gateway's result when ok is true, and the error text when
// it is false.
struct Settled {
    bool ok;
    json value;
};

// Wires a LinkService to a real soup transport, the in-memory store and a gateway on loopback, and
// records in `told` what the service tells the page. Members are destroyed in reverse order, so
// `link` goes first, while the transport, store and list it was given still exist.
class LinkServiceTest : public ::testing::Test {
protected:
    FakeLinkGateway gateway;
    MemoryStore store;
    std::vector<json> told;
    std::unique_ptr<SoupTransport> transport;
    std::unique_ptr<LinkService> link;

    void SetUp() override { make_link(); }
    // Builds a new service and transport but leaves gateway, store and told as they are. Calling
    // it again in a test therefore acts as a restart of the host with its keyring kept.
    void make_link() {
        // The old service was built on the old transport, so it has to go before the next line
        // destroys that transport.
        link.reset();
        transport = std::make_unique<SoupTransport>("Mireo/1.0.0");
        link = std::make_unique<LinkService>(*transport, store, [this](const json& d) { told.push_back(d); }, "1.0.0",
                                             [] { return 0.0; });
    }
    // The address given is the http one, while the device token is kept under the gateway's ws
    // address, which is why the tests look it up with ws_address(). The default token is the one
    // this gateway accepts.
    GatewayLink::Settings settings(std::string token = "shared-secret") {
        return {.enabled = true, .address = gateway.http_address(), .token = std::move(token)};
    }
    std::string state() { return link->status()["state"]; }
    // Turns the loop until the state is s, and gives false on timeout. It succeeds at once if the
    // state is already s, so a test waiting for a state to come back must first wait for the one
    // in between, or count connects.
    bool reaches(const std::string& s, std::chrono::milliseconds timeout = 10s) {
        return spin_until([&] { return state() == s; }, timeout);
    }
    // The states the page was told, in order.
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        // Forwarded gateway events share the list under the type "link-event" and are left out
        // here.
        for (const json& d : told)
            if (d["type"] == "link") out.push_back(d["state"]);
        return out;
    }
    // Starts a request and returns a slot that stays empty until the reply comes. The reply
    // callback shares ownership of the slot, so a late answer still has somewhere to write. A call
    // refused in the host has filled it before this returns, while one that goes to the gateway
    // needs the loop to turn.
    std::shared_ptr<std::optional<Settled>> call(const std::string& method, json params = json::object()) {
        auto result = std::make_shared<std::optional<Settled>>();
        link->request(method, std::move(params), 5s,
                      PendingReply([result](bool ok, json v) { *result = Settled{ok, std::move(v)}; }));
        return result;
    }
};

}  // namespace

TEST_F(LinkServiceTest, OnLoopbackTheFirstConnectJustWorksKeepsItsSecretsAndCarriesThePagesCalls) {
    ASSERT_TRUE(link->configure(settings()));
    ASSERT_TRUE(reaches("live"));
    EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "live"}));
    EXPECT_EQ(gateway.origins, (std::vector<std::string>{""})) << "the host's socket carries no Origin";
    EXPECT_EQ(gateway.paths, (std::vector<std::string>{"/"}));
    ASSERT_EQ(gateway.connects.size(), 1u);
    EXPECT_TRUE(gateway.connects[0].proof_valid);
    EXPECT_EQ(gateway.connects[0].params["auth"], (json{{"token", "shared-secret"}}));
    // At the moment the link becomes live the gateway has counted the subscribe alone. The
    // approval and question lists follow it, and appear in the longer list checked further down.
    EXPECT_EQ(gateway.calls, (std::vector<std::string>{"sessions.messages.subscribe"}));

    // The identity and the device token the gateway issued are in the store, the token under the gateway's address.
    const std::string device_id = gateway.connects[0].params["device"]["id"];
    // The store answers from the loop, so the token can land after the state is already live.
    ASSERT_TRUE(spin_until([&] { return !store.item(device_token_account, gateway.ws_address()).empty(); }));
    EXPECT_EQ(store.item(device_token_account, gateway.ws_address()), gateway.device_token_of(device_id));
    EXPECT_EQ(DeviceIdentity::from_kept(store.item(identity_account))->device_id(), device_id);

    gateway.on_call = [](const std::string& method, const json& params, bool& ok) -> json {
        if (method == "chat.send") {
            // Clearing ok makes the returned object the error of the call. The host joins its two
            // fields, so "session busy" and "UNAVAILABLE" reach the page as "session busy
            // (UNAVAILABLE)".
            ok = false;
            return {{"code", "UNAVAILABLE"}, {"message", "session busy"}};
        }
        return {{"sessionKey", params["sessionKey"]}, {"messages", json::array({{{"role", "user"}}})}};
    };
    const auto history = call("chat.history", {{"sessionKey", "agent:main:main"}, {"limit", 50}});
    const auto send = call("chat.send", {{"sessionKey", "agent:main:main"}, {"message", "hi"}, {"idempotencyKey", "k-1"}});
    const auto refused = call("config.patch", {{"raw", "{}"}});
    // Checked before the loop turns again, so the answer cannot have come from the gateway.
    ASSERT_TRUE(*refused) << "refused in the host, at once";
    EXPECT_FALSE((*refused)->ok);
    EXPECT_EQ((*refused)->value,
              "the link does not carry config.patch; it carries chat.history, chat.send, chat.abort, sessions.abort, "
              "sessions.reset, sessions.rewind, sessions.messages.subscribe, sessions.messages.unsubscribe");
    ASSERT_TRUE(spin_until([&] { return history->has_value() && send->has_value(); }));
    EXPECT_TRUE((*history)->ok);
    EXPECT_EQ((*history)->value["messages"].size(), 1u);
    EXPECT_FALSE((*send)->ok);
    EXPECT_EQ((*send)->value, "the gateway answered chat.send with an error: session busy (UNAVAILABLE)");
    // config.patch is absent from what the gateway counted, and the page's calls come after the
    // link's own three lists.
    EXPECT_EQ(gateway.calls, (std::vector<std::string>{"sessions.messages.subscribe", "exec.approval.list",
                                                       "plugin.approval.list", "question.list", "chat.history",
                                                       "chat.send"}));

    // The page hears the gateway's chat events, not its bookkeeping.
    gateway.push_event("presence", {{"clients", 2}});
    // Pushed after the presence event on the same connection, so once this one has arrived, a
    // forwarded presence would already be in `told`. That gives the check for its absence below a
    // meaning.
    gateway.push_event("chat", {{"runId", "r-1"}, {"state", "delta"}, {"deltaText", "Hel"}});
    ASSERT_TRUE(spin_until([&] { return told.back()["type"] == "link-event"; }));
    EXPECT_EQ(told.back(), (json{{"type", "link-event"},
                                 {"event", "chat"},
                                 {"payload", {{"runId", "r-1"}, {"state", "delta"}, {"deltaText", "Hel"}}}}));
    // State messages carry no "event" field; the empty default lets them pass through the same
    // comparison.
    for (const json& d : told) EXPECT_NE(d.value("event", ""), "presence");
}

TEST_F(LinkServiceTest, AfterARestartTheSameDeviceComesBackWithItsDeviceToken) {
    ASSERT_TRUE(link->configure(settings()));
    ASSERT_TRUE(reaches("live"));
    // The restart below must not come before the token is written, or the second connect would
    // have no device token to present.
    ASSERT_TRUE(spin_until([&] { return !store.item(device_token_account, gateway.ws_address()).empty(); }));
    make_link();
    ASSERT_TRUE(link->configure(settings()));
    ASSERT_TRUE(reaches("live"));
    ASSERT_EQ(gateway.connects.size(), 2u);
    const json& first = gateway.connects[0].params;
    const json& second = gateway.connects[1].params;
    EXPECT_EQ(second["device"]["id"], first["device"]["id"]);
    EXPECT_EQ(second["auth"]["deviceToken"], gateway.device_token_of(first["device"]["id"]));
    EXPECT_TRUE(gateway.connects[1].proof_valid);
    // Both runs share the store, so a second identity write would show that the new service had
    // made another one instead of reading the first.
    EXPECT_EQ(std::ranges::count(store.writes, std::string(identity_account)), 1) << "the identity is made once";
}

TEST_F(LinkServiceTest, AGatewayRestartDropsTheLinkAndItComesBackSubscribedAndLiveAgain) {
    ASSERT_TRUE(link->configure(settings()));
    ASSERT_TRUE(reaches("live"));
    gateway.drop_all();
    // Waiting for the drop first matters: the state is still "live" right after drop_all(), and
    // the wait for "live" below would otherwise be met by the old connection.
    ASSERT_TRUE(reaches("connecting"));
    EXPECT_TRUE(link->status()["reason"].get<std::string>().starts_with("the link dropped: the gateway closed it"))
        << link->status();
    ASSERT_TRUE(reaches("live"));
    EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "live", "connecting", "live"}));
    // The subscription belongs to a connection, so each of the two connects makes its own.
    EXPECT_EQ(gateway.calls, (std::vector<std::string>{"sessions.messages.subscribe", "sessions.messages.subscribe"}));
}

TEST_F(LinkServiceTest, AWrongTokenIsRefusedWithTheGatewaysWordsAndAStaleDeviceTokenIsDropped) {
    ASSERT_TRUE(link->configure(settings("wrong-token")));
    ASSERT_TRUE(reaches("refused"));
    EXPECT_EQ(link->status()["reason"],
              "unauthorized: gateway token mismatch (provide gateway auth token)");
    // The same settings once more (the user saved them again) try once more.
    ASSERT_TRUE(link->configure(settings("wrong-token")));
    // The state was already "refused" from the first attempt, so the wait also asks for a second
    // connect.
    ASSERT_TRUE(spin_until([&] { return gateway.connects.size() == 2 && state() == "refused"; }));

    // A device token the gateway does not know is dropped, and the shared token carries the connect.
    store.items[{std::string(device_token_account), gateway.ws_address()}] = "revoked-token";
    // One configure leads to two connects here: the third overall presents the planted device
    // token, and the fourth goes without it and falls back on the shared token. That one is wrong
    // as well, so both outcomes can be seen before the link ends up refused.
    ASSERT_TRUE(link->configure(settings("also-wrong")));
    ASSERT_TRUE(reaches("refused"));
    EXPECT_EQ(gateway.connects.at(2).outcome, "AUTH_DEVICE_TOKEN_MISMATCH");
    EXPECT_EQ(gateway.connects.at(3).outcome, "AUTH_TOKEN_MISMATCH");
    EXPECT_FALSE(gateway.connects.at(3).params["auth"].contains("deviceToken"));
    // Dropping the token means writing an empty value, which erases the item on a later turn of
    // the loop.
    ASSERT_TRUE(spin_until([&] { return store.item(device_token_account, gateway.ws_address()).empty(); }));
    ASSERT_TRUE(link->configure(settings()));
    ASSERT_TRUE(reaches("live"));
}

TEST_F(LinkServiceTest, PairingShowsTheCommandAndConnectsByItselfOnceApproved) {
    gateway.require_pairing(true);
    ASSERT_TRUE(link->configure(settings()));
    ASSERT_TRUE(reaches("pairing"));
    const json status = link->status();
    const std::string id = status["requestId"];
    EXPECT_TRUE(id.starts_with("req-")) << status;
    EXPECT_EQ(status["command"], "openclaw devices approve " + id);
    EXPECT_EQ(told.back(), status) << "the page is told what status() says";
    // Compares the whole object, so an extra or lost field fails as well as a changed one.
    EXPECT_EQ(status, (json{{"type", "link"}, {"state", "pairing"}, {"reason", "this device waits for approval on the gateway's machine"},
                            {"requestId", id}, {"command", "openclaw devices approve " + id}}));
    gateway.approve_all();
    // There is no second configure after the approval: the link has to connect again on its own
    // within the ten seconds of reaches().
    ASSERT_TRUE(reaches("live"));
}

// The page shows the state's reason until the state changes: a new language tells it once more, in that language.
TEST_F(LinkServiceTest, AChangeOfLanguageTellsThePageTheStateItShowsInTheNewLanguage) {
    // The gateway's own words are told again as they are.
    ASSERT_TRUE(link->configure(settings("wrong-token")));
    ASSERT_TRUE(reaches("refused"));
    const json refused = told.back();
    // Taken before the switch is constructed, because constructing it already changes the
    // language. The count is checked with no turn of the loop between, so the page must be told
    // within the change itself.
    const size_t told_refused = told.size();
    mireo::testing::LanguageSwitch language("de");
    EXPECT_EQ(told.size(), told_refused + 1);
    EXPECT_EQ(told.back(), refused);

    gateway.require_pairing(true);
    ASSERT_TRUE(link->configure(settings()));
    ASSERT_TRUE(reaches("pairing"));
    // The language is still German from the switch above, so the pairing reason is first told in
    // German.
    const json german = told.back();
    EXPECT_EQ(german["reason"], "dieses Gerät wartet auf die Freigabe am Rechner des Gateways");
    language.to("en");
    // Starts from the German message and replaces the reason alone, so the comparison also proves
    // that the request id and command survive the change of language.
    json english = german;
    english["reason"] = "this device waits for approval on the gateway's machine";
    EXPECT_EQ(told.back(), english) << "the same request and command, in other words";
    EXPECT_EQ(link->status(), english);

    // A live link is not told again: the page would catch up with the gateway each time.
    gateway.approve_all();
    ASSERT_TRUE(reaches("live"));
    const size_t told_live = told.size();
    language.to("de");
    EXPECT_EQ(told.size(), told_live);
}

TEST_F(LinkServiceTest, AKeyringThatCannotBeReadGivesAnIdentityForThisRunOnly) {
    // Set before the first configure, so the identity read fails rather than answering with an
    // empty value, which would mean that none is kept yet.
    store.locked = true;
    ASSERT_TRUE(link->configure(settings()));
    ASSERT_TRUE(reaches("live"));
    EXPECT_TRUE(store.items.empty()) << "nothing is written over what a locked keyring may hold";
}

TEST_F(LinkServiceTest, TheSameSettingsLeaveALiveLinkAloneOffTurnsItOffAndABadAddressChangesNothing) {
    ASSERT_TRUE(link->configure(settings()));
    ASSERT_TRUE(reaches("live"));
    const size_t told_before = told.size();
    ASSERT_TRUE(link->configure(settings()));  // the page starting again
    EXPECT_EQ(state(), "live");
    // Configuring with equal settings sends the page nothing, not even a repeat of "live".
    EXPECT_EQ(told.size(), told_before);

    // The address is rejected in the return value of configure, and the running link keeps its old
    // settings and connection.
    const auto bad = link->configure({.enabled = true, .address = "gopher://gw", .token = "t"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "the gateway address must start with http:// or https://");
    EXPECT_EQ(state(), "live");

    // The loop does not turn between this call and the switch to off, so the request is still
    // unanswered when the link goes.
    const auto pending = call("chat.history", {{"sessionKey", "agent:main:main"}});
    ASSERT_TRUE(link->configure({.enabled = false}));
    EXPECT_EQ(state(), "off");
    EXPECT_EQ(told.back(), (json{{"type", "link"}, {"state", "off"}}));
    // Turning the link off settles waiting requests before configure returns. Closing the socket
    // takes turns of the loop, hence the wait at the end.
    ASSERT_TRUE(pending->has_value());
    EXPECT_EQ((*pending)->value, "the link to the gateway was turned off");
    ASSERT_TRUE(spin_until([&] { return gateway.open_connections() == 0; }));
}

// The link holds the admin scope, so a page call reaches the gateway only as the host builds it: Mireo's own session,
// bounded reads, and no field the host does not know.
TEST_F(LinkServiceTest, APageCallCarriesOnlyTheFieldsTheHostBuildsAndAnyOtherIsRefusedByName) {
    ASSERT_TRUE(link->configure(settings()));
    ASSERT_TRUE(reaches("live"));
    // Answers each call with an empty object and leaves ok alone, so the carried calls below count
    // as successes.
    gateway.on_call = [](const std::string&, const json&, bool&) -> json { return json::object(); };
    // The link's own lists after going live come first.
    ASSERT_TRUE(spin_until([&] { return std::ranges::count(gateway.calls, "question.list") == 1; }));
    // The baseline for the final count. It holds only once question.list, the last of the link's
    // own calls after going live, has arrived; an earlier reading would count those calls as the
    // page's.
    const std::size_t calls_before = gateway.calls.size();
    // An attachment the host accepts, as a carried call below shows. The refused variants differ
    // from it in one field, so the refusal can be put down to that field.
    const json picture = {{"type", "image"}, {"mimeType", "image/png"}, {"fileName", "screen.png"}, {"content", "iVBORw0KGgo="}};
    const std::string own = "agent:main:main";
    const auto picture_with = [&](const char* key, const char* value) {
        json changed = picture;
        changed[key] = value;
        return changed;
    };

    // A call the host must turn down, with the text its refusal has to contain: the offending
    // field in backquotes, or the method when the call as a whole is at fault.
    struct Refused {
        const char* method;
        json params;
        const char* names;  // what the refusal must name
    };
    // Rows that leave out the session are not refused for that, since the host fills in its own.
    // Several rows sit just beside an accepted call: two pictures where one is carried, and a
    // limit of 0 or 100000 where 200 passes.
    const Refused refused[] = {
        {"chat.send", {{"sessionKey", own}, {"message", "hi"}, {"idempotencyKey", "k"}, {"deliver", true}}, "`deliver`"},
        {"chat.send", {{"message", "hi"}, {"idempotencyKey", "k"}, {"originatingChannel", "telegram"}}, "`originatingChannel`"},
        {"chat.send", {{"message", "hi"}, {"idempotencyKey", "k"}, {"to", "+15550100"}}, "`to`"},
        {"chat.send", {{"sessionKey", "agent:main:telegram:dm:1"}, {"message", "hi"}, {"idempotencyKey", "k"}}, "`sessionKey`"},
        {"chat.send", {{"message", "hi"}, {"idempotencyKey", "k"}, {"attachments", {picture, picture}}}, "`attachments`"},
        {"chat.send", {{"message", "hi"}, {"idempotencyKey", "k"}, {"attachments", {{{"type", "file"}, {"path", "/etc/passwd"}}}}}, "`attachments[0].path`"},
        {"chat.send", {{"message", "hi"}, {"idempotencyKey", "k"}, {"attachments", {picture_with("mimeType", "text/html")}}}, "`attachments[0].mimeType`"},
        {"chat.send", {{"message", "hi"}, {"idempotencyKey", "k"}, {"attachments", {picture_with("content", "not base64!")}}}, "`attachments[0].content`"},
        {"chat.send", {{"message", "hi"}}, "`idempotencyKey`"},
        {"chat.send", {{"message", 7}, {"idempotencyKey", "k"}}, "`message`"},
        {"chat.history", {{"sessionKey", "agent:other:main"}}, "`sessionKey`"},
        {"chat.history", {{"limit", 100000}}, "`limit`"},
        {"chat.history", {{"limit", 0}}, "`limit`"},
        {"chat.history", {{"includeTools", true}}, "`includeTools`"},
        {"chat.abort", {{"sessionKey", "global"}, {"runId", "r"}}, "`sessionKey`"},
        {"chat.abort", {{"runId", std::string(300, 'r')}}, "`runId`"},
        {"sessions.abort", {{"key", "agent:main:cron:x"}, {"runId", "r"}}, "`key`"},
        {"sessions.reset", {{"key", "agent:main:other"}, {"reason", "reset"}}, "`key`"},
        {"sessions.reset", {{"reason", "wipe"}}, "`reason`"},
        {"sessions.rewind", {{"sessionKey", "agent:main:other"}, {"entryId", "e"}}, "`sessionKey`"},
        {"sessions.rewind", {{"entryId", "e"}, {"keep", 3}}, "`keep`"},
        {"sessions.messages.subscribe", {{"key", "agent:main:other"}}, "`key`"},
        {"sessions.messages.subscribe", {{"includeApprovals", true}}, "`includeApprovals`"},
        {"sessions.messages.unsubscribe", {{"key", "global"}}, "`key`"},
        {"chat.history", json::array(), "chat.history"},
        {"config.patch", {{"raw", "{}"}}, "config.patch"},
    };
    for (const auto& c : refused) {
        const auto answer = call(c.method, c.params);
        // No turn of the loop comes between the call and this check, so a call that was sent on to
        // the gateway would fail here.
        ASSERT_TRUE(answer->has_value()) << c.method << " " << c.params << ": refused in the host, at once";
        EXPECT_FALSE((*answer)->ok) << c.method << " " << c.params;
        EXPECT_NE((*answer)->value.get<std::string>().find(c.names), std::string::npos)
            << c.method << " " << c.params << ": " << (*answer)->value;
    }

    // The calls as the page makes them; what reaches the gateway is what the host built.
    struct Carried {
        const char* method;
        json params, sent;
    };
    // The rows with left-out fields show the defaults: an empty chat.history goes out with Mireo's
    // own session and a limit of 200, and an empty subscribe gets the same session as its key. The
    // other rows arrive unchanged.
    const Carried carried[] = {
        {"chat.history", {{"sessionKey", own}, {"limit", 200}}, {{"sessionKey", own}, {"limit", 200}}},
        {"chat.history", json::object(), {{"sessionKey", own}, {"limit", 200}}},
        {"chat.send", {{"sessionKey", own}, {"message", "look"}, {"idempotencyKey", "k-2"}, {"attachments", {picture}}},
         {{"sessionKey", own}, {"message", "look"}, {"idempotencyKey", "k-2"}, {"attachments", {picture}}}},
        {"chat.send", {{"message", "hi"}, {"idempotencyKey", "k-3"}}, {{"sessionKey", own}, {"message", "hi"}, {"idempotencyKey", "k-3"}}},
        {"chat.abort", {{"sessionKey", own}, {"runId", "r-1"}}, {{"sessionKey", own}, {"runId", "r-1"}}},
        {"sessions.abort", {{"key", own}, {"runId", "r-1"}}, {{"key", own}, {"runId", "r-1"}}},
        {"sessions.reset", {{"key", own}, {"reason", "reset"}}, {{"key", own}, {"reason", "reset"}}},
        {"sessions.rewind", {{"sessionKey", own}, {"entryId", "e-1"}}, {{"sessionKey", own}, {"entryId", "e-1"}}},
        {"sessions.messages.unsubscribe", {{"key", own}}, {{"key", own}}},
        {"sessions.messages.subscribe", json::object(), {{"key", own}}},
    };
    for (const auto& c : carried) {
        const auto answer = call(c.method, c.params);
        // Each call is finished before the next begins, so the last entry the gateway recorded
        // belongs to this row.
        ASSERT_TRUE(spin_until([&] { return answer->has_value(); })) << c.method;
        EXPECT_TRUE((*answer)->ok) << c.method << " " << c.params << ": " << (*answer)->value;
        ASSERT_GT(gateway.calls.size(), calls_before);
        EXPECT_EQ(gateway.calls.back(), c.method) << c.params;
        EXPECT_EQ(gateway.call_params.back(), c.sent) << c.method << " " << c.params;
    }
    // The baseline was taken before the refused calls, so one of them slipping through would raise
    // the difference above the ten carried rows.
    EXPECT_EQ(gateway.calls.size() - calls_before, std::size(carried)) << "no refused call reached the gateway";
}
