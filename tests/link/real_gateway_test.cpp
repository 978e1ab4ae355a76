// The link service against the real OpenClaw gateway of the tests/gateway fixture (its address and token in
// MIREO_GW_URL and MIREO_GW_TOKEN; skipped without them). Only the gateway accepting the signed connect proves the
// proof right. MIREO_LINK_RECORD=<file> writes what the page was told during the turn (the real event shapes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "fake_link_gateway.hpp"
#include "link_service.hpp"
#include "soup_transport.hpp"

using namespace mireo::link;
using mireo::link::testing::spin_until;
using mireo::commands::Outcome;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Each answer is given inside the call itself, so no turn of the main loop is needed to get a
// secret. The test owns the store, and a link built later on the same one finds what an earlier
// link kept there.
struct MemoryStore : mireo::host::CredentialStore {
    std::map<std::pair<std::string, std::string>, std::string> items;
    void read_token(Done done) override { done(Outcome::success("")); }
    void write_token(std::string, Done done) override { done(Outcome::success("")); }
    void read_secret(std::string account, std::string gateway, Done done) override {
        // A secret that was never kept reads as a success with empty text, not as a failure.
        const auto it = items.find({account, gateway});
        done(Outcome::success(it == items.end() ? "" : it->second));
    }
    void write_secret(std::string account, std::string gateway, std::string value, Done done) override {
        items[{account, gateway}] = value;
        done(Outcome::success(""));
    }
};

class LinkRealGateway : public ::testing::Test {
protected:
    void SetUp() override {
        const char* a = std::getenv("MIREO_GW_URL");
        const char* t = std::getenv("MIREO_GW_TOKEN");
        // An empty address counts as unset, while an empty token is let through. The skip returns
        // from SetUp and gtest then leaves out the test body.
        if (!a || !t || !*a) GTEST_SKIP() << "no gateway: run through tests/gateway/with-gateway.sh";
        address = a;
        token = t;
    }
    // A link with this store, configured, once it has settled (live, or why not).
    std::unique_ptr<LinkService> settled_link(MemoryStore& store, const std::string& with_token) {
        // The link is handed this transport by reference, and the assignment destroys the one
        // before it. A link from an earlier call must therefore be gone by now; the loop below
        // ends each link's scope before it asks for the next.
        transport = std::make_unique<SoupTransport>("Mireo/1.0.0");
        auto link = std::make_unique<LinkService>(*transport, store, [this](const json& d) { told.push_back(d); },
                                                  "1.0.0", [] { return g_random_double(); });
        // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this
        // function has one to return.
        EXPECT_TRUE(link->configure({.enabled = true, .address = address, .token = with_token}));
        // Any state but "connecting" ends the wait, a refusal too, so callers check which one they
        // got.
        EXPECT_TRUE(spin_until([&] { return link->status()["state"] != "connecting"; }, 60s)) << link->status();
        return link;
    }
    // Makes an asynchronous request look synchronous by turning the loop until the reply lands in
    // `answer`. The 40 s wait outlasts the 30 s handed to the request. An empty result means that
    // no reply came at all; a refused call comes back as false with its error.
    std::optional<std::pair<bool, json>> call(LinkService& link, const std::string& method, json params) {
        std::optional<std::pair<bool, json>> answer;
        link.request(method, std::move(params), 30s,
                     mireo::host::PendingReply([&](bool ok, json v) { answer.emplace(ok, std::move(v)); }));
        spin_until([&] { return answer.has_value(); }, 40s);
        return answer;
    }

    std::string address, token;
    std::vector<json> told;
    std::unique_ptr<SoupTransport> transport;
};

}  // namespace

TEST_F(LinkRealGateway, AcceptsTheDevicesProofWithEveryTokenItKeepsAndRefusesAWrongOne) {
    MemoryStore store;
    const std::string ws = websocket_address(address).value();
    struct Case {
        const char* why;
        std::string token;
        const char* state;
    };
    // The order matters, because all cases share one store. The first starts with nothing kept and
    // leaves a device token behind, and the later ones lean on it: the third sends no shared token
    // and the fourth a wrong one, so only the kept token can bring them live.
    const Case cases[] = {
        {"a new device, the shared token", token, "live"},
        {"the same device, the shared token and the device token it was given", token, "live"},
        {"no shared token: the device token alone", "", "live"},
        {"a wrong shared token: the device token still carries it", "wrong-" + token, "live"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto link = settled_link(store, c.token);
        EXPECT_EQ(link->status()["state"], c.state) << link->status();
        // The device token is looked up under the websocket form of the address, not the form
        // given in the settings.
        const auto kept = store.items.find({std::string(device_token_account), ws});
        EXPECT_TRUE(kept != store.items.end() && !kept->second.empty()) << "hello-ok issued a device token";
        const auto history = call(*link, "chat.history", {{"sessionKey", "agent:main:main"}, {"limit", 50}});
        ASSERT_TRUE(history);
        EXPECT_TRUE(history->first) << history->second;
        EXPECT_TRUE(history->second.contains("messages")) << history->second.dump().substr(0, 400);
    }

    // With an empty store there is no device token to fall back on, so the same wrong token that
    // went live in the fourth case must now be refused.
    MemoryStore fresh;
    auto refused = settled_link(fresh, "wrong-" + token);
    EXPECT_EQ(refused->status()["state"], "refused") << refused->status();
    EXPECT_NE(refused->status()["reason"].get<std::string>().find("token"), std::string::npos) << refused->status();
}

TEST_F(LinkRealGateway, ATurnSentOnTheLinkComesBackAsEventsForThePage) {
    MemoryStore store;
    auto link = settled_link(store, token);
    ASSERT_EQ(link->status()["state"], "live");
    // Mireo's own session: the link carries no other.
    const auto started = call(*link, "chat.send", {{"sessionKey", "agent:main:main"}, {"message", "Hello over the link"},
                                                   {"idempotencyKey", "mireo-link-" + std::to_string(g_random_int())}});
    ASSERT_TRUE(started);
    ASSERT_TRUE(started->first) << started->second;
    const std::string run = started->second.value("runId", "");
    EXPECT_FALSE(run.empty()) << started->second;
    // Searches everything told so far, so an event that came before the wait began still counts.
    // The type is tested first because `d` is const, and operator[] on a const json needs the key
    // to exist; a status has no event or payload.
    const auto heard = [&](const char* event, const std::function<bool(const json&)>& matches) {
        return std::ranges::any_of(told, [&](const json& d) {
            return d["type"] == "link-event" && d["event"] == event && matches(d["payload"]);
        });
    };
    // The reply grows in the run's chat deltas and ends with a final one; the agent's own stream comes beside it.
    EXPECT_TRUE(spin_until([&] { return heard("chat", [&](const json& p) { return p.value("runId", "") == run && p.value("state", "") == "final"; }); }, 120s));
    EXPECT_TRUE(heard("chat", [&](const json& p) { return p.value("runId", "") == run && p.contains("deltaText"); }));
    EXPECT_TRUE(heard("agent", [&](const json& p) { return p.value("runId", "") == run; }));
    for (const json& d : told) {
        if (d["type"] == "link-event") {
            EXPECT_TRUE(d["event"] == "chat" || d["event"] == "agent" || d["event"] == "session.message") << d["event"];
        }
    }
    // Failed EXPECTs above do not stop the test, so the record is written after them as well; a
    // failed ASSERT returns before this line.
    if (const char* record = std::getenv("MIREO_LINK_RECORD")) std::ofstream(record) << json(told).dump(1);
}
