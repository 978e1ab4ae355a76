// The page bridge in the real host: who may call it, window operations, links and the gateway token.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "driver.hpp"
#include "fakes.hpp"

using namespace mireo::e2e;
using nlohmann::json;

namespace {

// What a foreign document tries: the bridge object, and the raw message handler with made-up envelopes.
constexpr const char* probe_page = R"(<!doctype html><html><body><script>
(async () => {
  const results = { host: typeof window.__HOST__ };
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mireo;
  results.handler = !!h;
  const attempt = async (msg) => {
    try { return JSON.stringify(await h.postMessage(msg)); } catch (e) { return 'threw ' + e; }
  };
  if (h) {
    results.setToken = await attempt({ s: '', k: 'cmd', n: 'set_gateway_token', a: JSON.stringify({ token: 'pwned' }) });
    results.onTop = await attempt({ s: 'guess', k: 'op', n: 'window.set_always_on_top', a: JSON.stringify({ value: false }) });
    results.getToken = await attempt({ k: 'cmd', n: 'get_gateway_token', a: '{}' });
  }
  window.probeResults = results;
  if (parent !== window) parent.postMessage({ probe: results }, '*');
})();
</script></body></html>)";

// Serves the probe page to frames and to the main frame.
class ProbeSite : public LoopbackHttp {
public:
    // The route is registered before start(), so the page is there for the first request.
    ProbeSite() {
        server_.Get("/probe.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(probe_page, "text/html");
        });
        start();
    }
    std::string url(const std::string& path) const { return base() + path; }
};

class Bridge : public ::testing::Test {
protected:
    // The token is cleared before a test, in case an earlier run left one behind, and again
    // afterwards.
    void SetUp() override {
        home = use_fresh_home();
        clear_keyring_token();
    }
    void TearDown() override { clear_keyring_token(); }
    std::string home;
};

}  // namespace

TEST_F(Bridge, PresentBeforeThePageScriptsAndSettlesEveryCallOnItsOwn) {
    // The script given to the host notes the bridge's type at the moment it runs, so the next line
    // tells whether the bridge was there that early.
    HostDriver host("window.__hostAtStart = typeof window.__HOST__;");
    EXPECT_EQ(host.eval("return window.__hostAtStart;"), "object");
    EXPECT_EQ(host.eval("return Object.isFrozen(window.__HOST__);"), true);

    // Thirty calls are under way at once and those at multiples of three must fail. allSettled
    // keeps the order of the calls, so an answer delivered to the wrong call shows up at its
    // index.
    const json settled = host.eval(R"(
        const calls = [];
        for (let i = 0; i < 30; i++)
            calls.push(i % 3 === 0 ? __HOST__.core.invoke('no_such_' + i) : __HOST__.app.getVersion());
        const out = await Promise.allSettled(calls);
        return out.map((r) => [r.status, typeof (r.value ?? r.reason), r.value ?? r.reason]);
    )");
    ASSERT_EQ(settled.size(), 30u);
    for (int i = 0; i < 30; ++i) {
        if (i % 3 == 0)
            EXPECT_EQ(settled[i], (json{"rejected", "string", "command no_such_" + std::to_string(i) + " not found"}));
        else
            EXPECT_EQ(settled[i], (json{"fulfilled", "string", "1.0.0"}));
    }
    // The rejection is a plain string, not an Error object, so the catch can return it as it is.
    EXPECT_EQ(host.eval("try { await __HOST__.core.operate('tray.new'); } catch (e) { return e; }"),
              "operation tray.new not allowed on window main, origin mireo://localhost");
}

TEST_F(Bridge, ForeignDocumentsCannotReachAnyCommand) {
    const std::string record = install_browser_recorder(home);
    ProbeSite server;
    HostDriver host;
    ASSERT_EQ(host.eval("return await __HOST__.core.invoke('set_gateway_token', { token: 'original' });"), "");

    // A cross-origin frame inside the app page.
    const json frame = host.eval(R"(
        const got = new Promise((resolve) => addEventListener('message', (e) => e.data && e.data.probe && resolve(e.data.probe)));
        const f = document.createElement('iframe');
        f.src = ')" + server.url("/probe.html") + R"(';
        document.body.appendChild(f);
        return await got;
    )");
    EXPECT_EQ(frame["host"], "undefined");
    for (const char* key : {"setToken", "onTop", "getToken"}) {
        const std::string r = frame.value(key, std::string("not tried"));
        // Either the handler does not exist there at all, or every envelope is refused.
        if (frame["handler"] == true) {
            EXPECT_NE(r.find("call refused"), std::string::npos) << key << ": " << r;
        }
    }

    // The main frame cannot be sent to a remote document at all (the bridge would refuse it anyway): the window
    // keeps the app page, bridge included. No user's click sent it there, so nothing goes to the browser either
    // (it would have been handed over at the response, before the load ended).
    webkit_web_view_load_uri(host.app().web_view(), server.url("/probe.html").c_str());
    HostDriver::spin_until([&] { return webkit_web_view_is_loading(host.app().web_view()); }, 1s);
    HostDriver::spin_until([&] { return !webkit_web_view_is_loading(host.app().web_view()); });
    EXPECT_EQ(host.eval("return [location.href, typeof window.__HOST__, window.probeResults === undefined];"),
              (json{"mireo://localhost/index.html", "object", true}));
    EXPECT_EQ(recorded_addresses(record), std::vector<std::string>{});

    EXPECT_EQ(keyring_token(), "original");
    EXPECT_NE(host.net_wm_state().find("_NET_WM_STATE_ABOVE"), std::string::npos);
}

TEST_F(Bridge, SetAlwaysOnTopTogglesKeepAbove) {
    HostDriver host;
    // This asks for the window's current state anew at each call, so it can serve as a condition
    // to wait on.
    const auto above = [&] { return host.net_wm_state().find("_NET_WM_STATE_ABOVE") != std::string::npos; };
    // The window starts out above others. Without this, the change to false would prove nothing.
    ASSERT_TRUE(HostDriver::spin_until(above));
    EXPECT_EQ(host.eval("return await __HOST__.window.getCurrentWindow().setAlwaysOnTop(false);"), nullptr);
    // The window manager applies the change in its own time, so the state is polled even though
    // the call has already returned.
    EXPECT_TRUE(HostDriver::spin_until([&] { return !above(); })) << host.net_wm_state();
    EXPECT_EQ(host.eval("return await __HOST__.window.getCurrentWindow().isAlwaysOnTop();"), false);
    host.eval("await __HOST__.window.getCurrentWindow().setAlwaysOnTop(true);");
    EXPECT_TRUE(HostDriver::spin_until(above)) << host.net_wm_state();
}

TEST_F(Bridge, NewWindowLinksGoToTheDefaultBrowserOnTheUsersClickAndThePageStays) {
    const std::string record = install_browser_recorder(home);

    HostDriver host;
    // Clicks the element (the user's real click, or a script's) and reports whether the link handler took it over.
    const auto click = [&](const std::string& markup, bool by_user) {
        host.eval(R"(
            const box = document.createElement('div');
            box.id = 'link-box';
            Object.assign(box.style, { position: 'fixed', top: '120px', left: '20px', zIndex: '100000',
                                       background: '#fff', padding: '8px' });
            box.innerHTML = `)" + markup + R"(`;
            document.body.appendChild(box);
            window.__prevented = null;
            window.__seen = (e) => { window.__prevented = e.defaultPrevented; e.preventDefault(); };
            addEventListener('click', window.__seen);
            return 0;
        )");
        if (by_user) host.click("#target");
        else host.eval("document.querySelector('#target').click(); return 0;");
        EXPECT_TRUE(host.wait_for("window.__prevented !== null")) << markup;
        return host.eval("removeEventListener('click', window.__seen); document.getElementById('link-box').remove();"
                         " return window.__prevented;");
    };
    EXPECT_EQ(click(R"(<a href="ftp://files.example/x" target="_blank"><span id="target">ftp</span></a>)", true), false);
    EXPECT_EQ(click(R"(<a id="target" href="https://no-target.example/">same window</a>)", true), false);
    EXPECT_EQ(click(R"(<a href="https://xy.example/scripted" target="_blank"><span id="target">script</span></a>)", false),
              false)
        << "a script's click on a link is not the user's";
    EXPECT_EQ(click(R"(<a href="https://xy.example/dashboard" target="_blank"><span id="target">open</span></a>)", true), true);
    EXPECT_EQ(click(R"(<a id="target" href="mailto:hello@example.com" target="_blank">mail</a>)", true), true);

    // window.open never makes a second web view or window.
    EXPECT_EQ(host.eval("return window.open('https://xy.example/popup', '_blank') === null;"), true);
    // A frame of the page after the call, and its answer back through the main loop, come after anything the call
    // had the host do.
    host.eval("await new Promise((r) => requestAnimationFrame(r)); return 0;");
    GList* toplevels = gtk_window_list_toplevels();
    int visible = 0;
    for (GList* l = toplevels; l; l = l->next) visible += gtk_widget_get_visible(GTK_WIDGET(l->data)) ? 1 : 0;
    g_list_free(toplevels);
    EXPECT_EQ(visible, 1);

    EXPECT_EQ(host.eval("try { await __HOST__.opener.openUrl('https://x'); return 'opened'; } catch (e) { return e; }"),
              R"(address does not match the link pattern ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    EXPECT_EQ(host.eval("return await __HOST__.opener.openUrl('https://xy');"), nullptr);

    // Each opener runs on its own, so the three may finish in any order.
    const auto opened = [&] {
        const auto lines = recorded_addresses(record);
        return std::multiset<std::string>(lines.begin(), lines.end());
    };
    ASSERT_TRUE(HostDriver::spin_until([&] { return opened().size() >= 3; }));
    // The script's click came before the user's, whose launches have come: it launched nothing.
    EXPECT_EQ(opened(), (std::multiset<std::string>{"https://xy.example/dashboard", "mailto:hello@example.com", "https://xy"}));
    EXPECT_EQ(host.eval("return location.href;"), "mireo://localhost/index.html");
}

TEST_F(Bridge, GatewayTokenLivesInTheSecretServiceAndSurvivesARestart) {
    {
        HostDriver host;
        // The arguments are pasted in as JavaScript source. Success and failure come back as a
        // tagged pair, so one comparison covers both.
        const auto invoke = [&](const std::string& cmd, const std::string& args) {
            return host.eval("try { return ['ok', await __HOST__.core.invoke('" + cmd + "', " + args +
                             ")]; } catch (e) { return ['error', e]; }");
        };
        EXPECT_EQ(invoke("set_gateway_token", "{ token: '' }"), (json{"ok", ""})) << "clearing a missing item";
        EXPECT_EQ(invoke("get_gateway_token", "{}"), (json{"ok", ""}));
        EXPECT_EQ(invoke("set_gateway_token", "{ token: 'first' }"), (json{"ok", ""}));
        // This replaces the stored "first" and takes a non-ASCII letter and quotation marks
        // through the page, the bridge and the keyring.
        EXPECT_EQ(invoke("set_gateway_token", "{ token: 'tok-ü \"quoted\"' }"), (json{"ok", ""}));
        // The keyring is read directly here, so the check does not rest on the command that reads
        // it.
        EXPECT_EQ(keyring_token(), "tok-ü \"quoted\"");
        EXPECT_EQ(invoke("get_gateway_token", "{}"), (json{"ok", "tok-ü \"quoted\""}));
        // A missing token is an error and must not be taken for an empty one, which clears the
        // item.
        EXPECT_EQ(invoke("set_gateway_token", "{}"),
                  (json{"error", "invalid args `token` for command `set_gateway_token`: command set_gateway_token "
                                 "missing required key token"}));
        EXPECT_EQ(invoke("set_gateway_token", "{ token: '' }"), (json{"ok", ""}));
        // An empty token removes the item and does not store an empty string.
        EXPECT_EQ(keyring_token(), std::nullopt);
        EXPECT_EQ(invoke("set_gateway_token", "{ token: 'kept' }"), (json{"ok", ""}));
    }
    // The first host was destroyed at the end of the block, so this one can know the token only
    // from the keyring.
    HostDriver restarted;
    EXPECT_EQ(restarted.eval("return await __HOST__.core.invoke('get_gateway_token');"), "kept");
}

TEST_F(Bridge, WithoutASecretServiceTokenCommandsFailClearlyAndThePageGoesOn) {
    // The address points at a socket that does not exist in the fresh home. It has to be set
    // before the host starts and connects.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home + "/no-bus").c_str(), 1);
    // This keeps GTK's accessibility bridge, which uses the session bus too, from being loaded.
    setenv("NO_AT_BRIDGE", "1", 1);
    HostDriver host;
    // These strings finish a quote opened in the script below, so the first becomes
    // invoke('get_gateway_token', {}).
    for (const char* call : {"get_gateway_token', {}", "set_gateway_token', { token: 'x' }"}) {
        const json r = host.eval(std::string("try { return ['ok', await __HOST__.core.invoke('") + call +
                                 ")]; } catch (e) { return ['error', e]; }");
        ASSERT_EQ(r[0], "error") << r;
        // Worded for the page to show after its own "could not be read from / saved in the keyring: ".
        EXPECT_TRUE(r[1].get<std::string>().starts_with("the desktop's session bus cannot be reached (")) << r;
        // The error must not repeat the token the page tried to store.
        EXPECT_EQ(r[1].get<std::string>().find("'x'"), std::string::npos);
    }
    // A call that needs no keyring still works after the failures.
    EXPECT_EQ(host.eval("return await __HOST__.app.getName();"), "Mireo");
}

TEST_F(Bridge, TheAppSchemeServesOnlyThePage) {
    HostDriver host;
    // What a gateway address without a scheme turns into inside the page: a path at the page's own origin.
    const json r = host.eval(R"(
        const answers = [];
        for (const path of ['127.0.0.1:18789/v1/chat/completions', '/v1/models', '/index.html']) {
          const res = await fetch(path, { method: path === '/index.html' ? 'GET' : 'POST' });
          answers.push([res.status, res.headers.get('content-type')]);
        }
        return answers;)");
    // A scheme cannot start with a digit, so the first address is read as a relative path and gets
    // the scheme's own 404, not a network error.
    EXPECT_EQ(r, (json{{404, "text/plain"}, {404, "text/plain"}, {200, "text/html"}})) << r;
}
