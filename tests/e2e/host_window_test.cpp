// The real window and the page in it.
#include <gtest/gtest.h>

#include "driver.hpp"

using namespace mireo::e2e;

// gtest builds a new fixture and runs SetUp before each test body, so the home is replaced before
// the body constructs its HostDriver. A driver made earlier, as a fixture member for example,
// would start with the previous home.
class HostWindow : public ::testing::Test {
protected:
    void SetUp() override { home = use_fresh_home(); }
    std::string home;
};

TEST_F(HostWindow, OpensTitledPortraitAboveOthersWithThePageFromTheAppOrigin) {
    HostDriver host;
    // The window manager maintains this property in its own time, so it is polled instead of read
    // once.
    ASSERT_TRUE(HostDriver::spin_until([&] { return host.net_wm_state().find("_NET_WM_STATE_ABOVE") != std::string::npos; }))
        << host.net_wm_state();
    const std::string info = run_capture({"xwininfo", "-id", std::to_string(host.xid())});
    // The newline in the pattern closes the number: "Width: 3600" would not match.
    EXPECT_NE(info.find("Width: 360\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 640\n"), std::string::npos) << info;
    EXPECT_NE(run_capture({"xprop", "-id", std::to_string(host.xid()), "WM_NAME"}).find("\"Mireo\""), std::string::npos);

    EXPECT_EQ(host.eval("return location.href;"), "mireo://localhost/index.html");
    EXPECT_EQ(host.eval("return location.origin;"), "mireo://localhost");
    EXPECT_EQ(host.eval("return isSecureContext;"), true);
    EXPECT_EQ(host.eval("return document.getElementById('app') !== null;"), true);
    // The style element applies: its nonce matched the served policy.
    EXPECT_EQ(host.eval("return getComputedStyle(document.body).overflow;"), "hidden");
}

TEST_F(HostWindow, ContentPolicyBlocksScriptsNotCoveredByTheHash) {
    HostDriver host;
    host.eval(R"(
        window.__injected = 'no';
        const s = document.createElement('script');
        s.textContent = "window.__injected = 'yes'";
        document.body.appendChild(s);
        const d = document.createElement('div');
        d.innerHTML = '<img src="data:," onerror="window.__injected = \'handler\'">';
        document.body.appendChild(d);
        // A listener added now runs after the attribute's handler would have.
        await new Promise((r) => d.firstChild.addEventListener('error', r));
    )");
    // Each route writes its own value, so a failure names the one that ran: "yes" for the inline
    // script, "handler" for the onerror attribute.
    EXPECT_EQ(host.eval("return window.__injected;"), "no");
}

TEST_F(HostWindow, LocalStorageSurvivesARestart) {
    {
        // The inner scope destroys the first host before the second starts; both share the one
        // home that SetUp made.
        HostDriver first;
        first.eval("localStorage.setItem('e2e-probe', 'kept across restarts');");
    }
    HostDriver second;
    EXPECT_EQ(second.eval("return localStorage.getItem('e2e-probe');"), "kept across restarts");
}

TEST_F(HostWindow, ThePageAsksWhetherTheWindowHasItsFrame) {
    HostDriver host;
    const std::string ask = "return await __HOST__.window.getCurrentWindow().isDecorated();";
    EXPECT_EQ(host.eval(ask), true);
    // The frame is changed through GTK directly, behind the page's back, so the second answer has
    // to come from the window's current state.
    gtk_window_set_decorated(host.app().window(), FALSE);
    EXPECT_EQ(host.eval(ask), false);
}
