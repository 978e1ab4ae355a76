// The live link in the real host: the page drives it through the bridge, hears its state and the gateway's
// events, and the link's secrets live in the Secret Service and nowhere else.
#include <gtest/gtest.h>

#include "driver.hpp"
#include "fake_link_gateway.hpp"

using namespace mireo::e2e;
using mireo::link::testing::FakeLinkGateway;
using nlohmann::json;

namespace {

// The attributes are a flat list of alternating names and values, as secret-tool takes them.
// Callers treat an empty result as "no such secret".
std::string secret_lookup(const std::vector<std::string>& attributes) {
    std::vector<std::string> argv = {"secret-tool", "lookup"};
    argv.insert(argv.end(), attributes.begin(), attributes.end());
    return run_capture(argv);
}

// The keyring does not live in the test's home, so a fresh home alone would leave secrets from an
// earlier test. Clearing matches on the attributes given: without a gateway attribute, the device
// tokens of all gateways go.
void clear_link_secrets() {
    for (const char* account : {"device-identity", "device-token"})
        run_capture({"secret-tool", "clear", "service", "com.semblanco.mireo", "account", account});
}

// Records what the host tells the page about the link, from the page's first script on.
constexpr const char* listen_script = R"JS(
window.linkHeard = [];
window.addEventListener('mireo:host', (e) => {
  if (e.detail && (e.detail.type === 'link' || e.detail.type === 'link-event')) window.linkHeard.push(e.detail);
});
)JS";

class LinkE2e : public ::testing::Test {
protected:
    // Clearing here as well as in TearDown covers a previous run that ended before its own
    // cleanup.
    void SetUp() override {
        home = use_fresh_home();
        clear_link_secrets();
    }
    void TearDown() override { clear_link_secrets(); }

    // The ASSERT macros need a function that returns void, and on failure they leave only this
    // helper: the calling test goes on. The host must have been constructed with listen_script,
    // since the wait reads the array that script fills.
    static void configure(HostDriver& host, const FakeLinkGateway& gateway) {
        // Dumping the address as JSON yields a quoted and escaped string literal that can stand in
        // the script.
        ASSERT_EQ(host.eval("await window.__HOST__.link.configure({ url: " + json(gateway.http_address()).dump() +
                            ", token: 'shared-secret', enabled: true }); return true;"),
                  true);
        // The array keeps every state heard, so a "live" that arrived before this wait began still
        // counts.
        ASSERT_TRUE(host.wait_for("window.linkHeard.some((d) => d.type === 'link' && d.state === 'live')"));
    }
    // Everything of the link the page can see: what it heard, its status, its storage, its document.
    static std::string page_view(HostDriver& host) {
        // The parts are joined into one string so that a secret can be looked for with a single
        // find.
        return host
            .eval("return JSON.stringify([window.linkHeard, await window.__HOST__.link.status(), "
                  "Object.entries(localStorage), document.documentElement.outerHTML]);")
            .get<std::string>();
    }

    std::string home;
};

}  // namespace

TEST_F(LinkE2e, TheDeviceKeyAndTokenSurviveARestartAndAreNowhereButInTheKeyring) {
    // The log is written inside home, so the search of home at the end covers the host's output
    // too. The optional lets the capture end before that search.
    std::optional<OutputCapture> capture(std::in_place, home + "/host-output.log");
    FakeLinkGateway gateway;
    std::string identity, device_token, first_view;
    {
        HostDriver host(listen_script);
        configure(host, gateway);
        EXPECT_EQ(host.eval("return await window.__HOST__.link.status();"), (json{{"type", "link"}, {"state", "live"}}));

        // The page hears the gateway's chat events, and its calls are carried.
        gateway.push_event("chat", {{"runId", "r-1"}, {"state", "delta"}, {"deltaText", "Hello"}});
        ASSERT_TRUE(host.wait_for("window.linkHeard.some((d) => d.type === 'link-event' && d.event === 'chat' && "
                                  "d.payload.deltaText === 'Hello')"));
        gateway.on_call = [](const std::string& method, const json& params, bool&) -> json {
            if (method != "chat.history") return json::array();  // the link's own lists: nothing waits
            return {{"sessionKey", params["sessionKey"]}, {"messages", json::array()}};
        };
        // The handler echoes the session key it received, so this result shows that the parameters
        // reached the gateway as well as the method name.
        EXPECT_EQ(host.eval("return await window.__HOST__.link.request({ method: 'chat.history', params: "
                            "{ sessionKey: 'agent:main:main', limit: 50 } });"),
                  (json{{"sessionKey", "agent:main:main"}, {"messages", json::array()}}));
        // The exact text has no "Error: " prefix, so the promise must reject with a plain string;
        // String() of an Error object would add one.
        EXPECT_EQ(host.eval("try { await window.__HOST__.link.request({ method: 'config.apply', params: {} }); "
                            "return 'carried'; } catch (e) { return String(e); }"),
                  "the link does not carry config.apply; it carries chat.history, chat.send, chat.abort, sessions.abort, "
                  "sessions.reset, sessions.rewind, sessions.messages.subscribe, sessions.messages.unsubscribe");

        // A live link does not show that the token has already been written to the keyring, so the
        // lookup is repeated until it returns something.
        ASSERT_TRUE(HostDriver::spin_until([&] {
            return !secret_lookup({"service", "com.semblanco.mireo", "account", "device-token", "gateway",
                                   gateway.ws_address()})
                        .empty();
        }));
        identity = secret_lookup({"service", "com.semblanco.mireo", "account", "device-identity"});
        device_token = secret_lookup({"service", "com.semblanco.mireo", "account", "device-token", "gateway",
                                      gateway.ws_address()});
        first_view = page_view(host);
    }
    // An empty identity would be found at position 0 of any text and make the searches below
    // meaningless, so the test stops here.
    ASSERT_FALSE(identity.empty());
    ASSERT_EQ(gateway.connects.size(), 1u);
    const std::string device_id = gateway.connects[0].params["device"]["id"];
    // Comparing with the gateway's own record shows that the keyring holds the token issued to
    // this device.
    EXPECT_EQ(device_token, gateway.device_token_of(device_id));

    std::string second_view;
    {
        HostDriver restarted(listen_script);
        configure(restarted, gateway);
        second_view = page_view(restarted);
    }
    capture.reset();
    ASSERT_EQ(gateway.connects.size(), 2u);
    EXPECT_EQ(gateway.connects[1].params["device"]["id"], device_id) << "the same device after a restart";
    // The restarted host was given only the shared token by configure, so the device token it
    // presents must have been kept from the first run.
    EXPECT_EQ(gateway.connects[1].params["auth"]["deviceToken"], device_token);
    EXPECT_TRUE(gateway.connects[1].proof_valid);
    EXPECT_EQ(gateway.origins, (std::vector<std::string>{"", ""}));

    // Both secrets are searched for in the page's view before and after the restart, then in the
    // files under home.
    for (const auto& [what, secret] : {std::pair{"the device key", identity}, std::pair{"the device token", device_token}}) {
        SCOPED_TRACE(what);
        for (const std::string& view : {first_view, second_view}) EXPECT_EQ(view.find(secret), std::string::npos);
        expect_nowhere_under(home, secret, what);
    }
}
