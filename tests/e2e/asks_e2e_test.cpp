// What the agent asks, in the real host with a gateway of the client protocol on loopback: a decision leaves only
// on the user's own press of its button (never on the page's call alone, never for a decision the gateway does not
// offer), by mouse or by keyboard; and while the window is out of view the desktop's notification service tells of
// the ask, and activating the notice brings the window back with the card focused.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <stdexcept>

#include "driver.hpp"
#include "fake_link_gateway.hpp"
#include "fakes.hpp"
#include "tray_watcher.hpp"

using namespace mireo::e2e;
using mireo::link::testing::FakeLinkGateway;
using nlohmann::json;

namespace {

json exec_request(const std::string& id, json decisions = {"allow-once", "deny"}) {
    return {{"approvalKind", "exec"},
            {"id", id},
            {"request",
             {{"command", "touch /tmp/mireo-e2e-" + id},
              {"cwd", "/tmp"},
              {"host", "gateway"},
              {"allowedDecisions", decisions},
              {"sessionKey", "agent:main:main"},
              {"runId", "run-elsewhere"}}},
            {"createdAtMs", 1},
            {"expiresAtMs", 99'999'999'999'999}};
}

class AgentAsks : public ::testing::Test {
protected:
    void SetUp() override {
        use_fresh_home();
        // Each resolve the gateway takes it answers, and tells how the ask ended.
        gateway.on_call = [this](const std::string& method, const json& params, bool&) -> json {
            if (method == "exec.approval.resolve") {
                gateway.push_event("exec.approval.resolved",
                                   {{"id", params["id"]}, {"decision", params["decision"]}, {"resolvedBy", "openclaw-linux"}});
                return {{"ok", true}};
            }
            if (method.ends_with(".list")) return method == "question.list" ? json{{"questions", json::array()}} : json::array();
            return json::object();
        };
    }

    void live(HostDriver& host) {
        host.skip_onboarding();
        ASSERT_EQ(host.eval("await window.__HOST__.link.configure({ url: " + json(gateway.http_address()).dump() +
                            ", token: 'shared-secret', enabled: true }); return true;"),
                  true);
        ASSERT_TRUE(host.wait_for("mireoPage.linkState.state === 'live'"));
        ASSERT_TRUE(HostDriver::spin_until([&] { return std::ranges::count(gateway.calls, "question.list") == 1; }));
    }
    void ask(HostDriver& host, const std::string& id, json decisions = {"allow-once", "deny"}) {
        gateway.push_event("exec.approval.requested", exec_request(id, std::move(decisions)));
        ASSERT_TRUE(host.wait_for("document.querySelector('#messages .ask-card[data-ask-id=" + json(id).dump() +
                                  "]:not(.settled)')"));
    }
    std::vector<json> resolves() const {
        std::vector<json> out;
        for (std::size_t i = 0; i < gateway.calls.size(); ++i)
            if (gateway.calls[i] == "exec.approval.resolve") out.push_back(gateway.call_params[i]);
        return out;
    }
    static std::string button(const std::string& id, const std::string& decision) {
        return "#messages .ask-card[data-ask-id=\"" + id + "\"] [data-decision=\"" + decision + "\"]";
    }

    FakeLinkGateway gateway;
};

constexpr const char* not_pressed = "Mireo sends the agent a decision only when you press its button yourself.";

}  // namespace

TEST_F(AgentAsks, ADecisionLeavesOnlyOnTheUsersOwnPressOfItsButton) {
    HostDriver host;
    live(host);
    ask(host, "a1");
    const auto page_call = [&](const std::string& decision) {
        return host
            .eval("try { await window.__HOST__.link.resolveAsk({ kind: 'exec', id: 'a1', decision: " +
                  json(decision).dump() + " }); return 'sent'; } catch (e) { return String(e); }")
            .get<std::string>();
    };
    // The page's call alone, and the call right after a press elsewhere (the message box, a space typed there):
    // refused in the host, and nothing reaches the gateway.
    EXPECT_NE(page_call("allow-once").find(not_pressed), std::string::npos);
    host.click("#msg-input");
    EXPECT_NE(page_call("allow-once").find(not_pressed), std::string::npos);
    host.type_into("#msg-input", " ");
    EXPECT_NE(page_call("allow-once").find(not_pressed), std::string::npos);
    // A press on Deny does not stand for Allow.
    host.eval("document.querySelector('" + button("a1", "deny") + "').addEventListener('click', (e) => "
              "e.stopImmediatePropagation(), { capture: true, once: true }); return true;");
    host.click(button("a1", "deny"));
    EXPECT_NE(page_call("allow-once").find(not_pressed), std::string::npos);

    // A button the page made for a decision the gateway does not offer: pressed for real, still refused by name.
    host.eval("const b = document.querySelector('" + button("a1", "deny") + "').cloneNode(true); b.dataset.decision ="
              " 'allow-always'; b.id = 'forged'; b.textContent = 'Always'; document.querySelector('#messages "
              ".ask-card .ask-actions').appendChild(b); b.addEventListener('click', async () => { try { await "
              "window.__HOST__.link.resolveAsk({ kind: 'exec', id: 'a1', decision: 'allow-always' }); window.forged "
              "= 'sent'; } catch (e) { window.forged = String(e); } }); return true;");
    host.click("#forged");
    ASSERT_TRUE(host.wait_for("window.forged !== undefined"));
    EXPECT_NE(host.eval("return window.forged;").get<std::string>().find("is not an answer the gateway offers here"),
              std::string::npos)
        << host.eval("return window.forged;");
    EXPECT_TRUE(resolves().empty()) << "a refused decision reached the gateway";

    // The real press on the card's own button: sent, as built by the host.
    host.click(button("a1", "allow-once"));
    ASSERT_TRUE(host.wait_for("document.querySelector('#messages .ask-card[data-ask-id=\"a1\"]').classList.contains('settled')"))
        << host.eval("return document.querySelector('#messages .ask-card[data-ask-id=\"a1\"]').textContent;");
    ASSERT_EQ(resolves().size(), 1u);
    EXPECT_EQ(resolves()[0], (json{{"decision", "allow-once"}, {"id", "a1"}}));
    EXPECT_NE(host.eval("return document.querySelector('#messages .ask-card[data-ask-id=\"a1\"]').textContent;")
                  .get<std::string>()
                  .find("Allowed once"),
              std::string::npos);

    // By keyboard: the card takes the focus, Tab reaches its buttons, Return presses the focused one.
    ask(host, "a2");
    ASSERT_TRUE(host.wait_for("document.activeElement === document.querySelector('#messages .ask-card[data-ask-id=\"a2\"]')"));
    host.press_key("Tab");
    host.press_key("Tab");
    ASSERT_TRUE(host.wait_for("document.activeElement === document.querySelector('" + button("a2", "allow-once") + "')"))
        << host.eval("return document.activeElement.outerHTML;");
    host.press_key("Tab");
    host.press_key("Return");
    ASSERT_TRUE(HostDriver::spin_until([&] { return resolves().size() == 2; }));
    EXPECT_EQ(resolves()[1], (json{{"decision", "deny"}, {"id", "a2"}}));
}

TEST_F(AgentAsks, HostileTextIsShownInertAndACommandTooLongToShowCanOnlyBeDenied) {
    HostDriver host;
    live(host);
    json request = exec_request("hostile");
    request["request"]["command"] = "<img src=x onerror=\"window.owned=1\"><script>window.owned=2</script> printf "
                                    "'\x1b[2J' \u202Etxt.exe " + std::string(1024 * 1024, 'x');
    request["request"]["commandAnalysis"] = {{"warningLines", {"<b>bold</b> \u0007 bell"}}};
    gateway.push_event("exec.approval.requested", request);
    ASSERT_TRUE(host.wait_for("document.querySelector('#messages .ask-card[data-ask-id=\"hostile\"]')", 30s));
    const json shown = host.eval(R"(
        const card = document.querySelector('#messages .ask-card[data-ask-id="hostile"]');
        const pre = card.querySelector('.ask-command');
        return { owned: window.owned === undefined ? null : window.owned,
                 injected: card.querySelectorAll('img, script, b').length,
                 start: pre.textContent.slice(0, 59), scrolls: pre.scrollHeight > pre.clientHeight,
                 warning: [...card.querySelectorAll('.ask-warning')].at(-1).textContent,
                 decisions: [...card.querySelectorAll('[data-decision]')].map((b) => b.dataset.decision) };)");
    EXPECT_EQ(shown["owned"], nullptr);
    EXPECT_EQ(shown["injected"], 0);
    EXPECT_EQ(shown["start"], "<img src=x onerror=\"window.owned=1\"><script>window.owned=2<");
    EXPECT_EQ(shown["scrolls"], true);
    EXPECT_EQ(shown["warning"], "⚠ <b>bold</b> ␇ bell");
    EXPECT_EQ(shown["decisions"], json::array({"deny"})) << "a command cut for showing can only be denied";
    EXPECT_NE(host.eval("return document.querySelector('#messages .ask-card[data-ask-id=\"hostile\"]').textContent;")
                  .get<std::string>()
                  .find("too long to show whole"),
              std::string::npos);
    // The page still answers at once: a press on Deny goes through.
    host.click(button("hostile", "deny"));
    ASSERT_TRUE(HostDriver::spin_until([&] { return resolves().size() == 1; }));
    EXPECT_EQ(resolves()[0], (json{{"decision", "deny"}, {"id", "hostile"}}));
}

TEST_F(AgentAsks, OutOfViewTheDesktopTellsOfTheAskAndItsNoticeBringsTheCardBack) {
    TestNotifications notices;
    HostDriver host;
    live(host);
    // In view: the card alone, no notice.
    ask(host, "in-view");
    // Out of view (minimised): a notice that tells, with no decision of its own.
    run_capture({"xdotool", "windowminimize", "--sync", std::to_string(host.xid())});
    ASSERT_TRUE(host.wait_for("document.hidden || !document.hasFocus()", 10s));
    ask(host, "out-of-view");
    ASSERT_TRUE(HostDriver::spin_until([&] { return !notices.shown().empty(); }, 10s));
    ASSERT_EQ(notices.shown().size(), 1u) << "the ask shown in view gave a notice too";
    const auto& notice = notices.shown()[0];
    EXPECT_EQ(notice.app, "Mireo");
    EXPECT_EQ(notice.summary, "The agent asks for your approval");
    EXPECT_EQ(notice.body, "The agent wants to run touch /tmp/mireo-e2e-out-of-view. Allow it?");
    EXPECT_EQ(notice.actions, (std::vector<std::string>{"default", "Show Mireo"}));

    notices.activate(notice.id);
    ASSERT_TRUE(host.wait_for("document.activeElement === document.querySelector('#messages .ask-card[data-ask-id=\"out-of-view\"]')", 10s));
    EXPECT_TRUE(HostDriver::spin_until([&] {
        return run_capture({"xprop", "-id", std::to_string(host.xid()), "WM_STATE"}).find("Normal") != std::string::npos;
    }));
    // Settled, its notice is taken away.
    host.click(button("out-of-view", "deny"));
    ASSERT_TRUE(HostDriver::spin_until([&] { return !notices.closed().empty(); }, 10s));
    EXPECT_EQ(notices.closed()[0], notice.id);
}
