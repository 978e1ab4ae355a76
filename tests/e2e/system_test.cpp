// The whole system as a user meets it: the real host, the embedded page, the bridge, the commands and the
// Secret Service, against a fake gateway and a fake avatar widget on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <iostream>
#include <sstream>

#include "driver.hpp"
#include "fakes.hpp"

using namespace mireo::e2e;
using nlohmann::json;

namespace {

const std::vector<std::string> three_sentences = {"Hello there", ". How are", " you today? ", "I am", " fine."};

// Gives each test a fresh HOME and an empty keyring entry. The token is cleared before and after,
// apart from HOME, so one saved by a test cannot reach the next. The hosts a test starts one after
// another share its HOME, which is how the restart tests find what the first run saved.
class System : public ::testing::Test {
protected:
    void SetUp() override {
        home = use_fresh_home();
        clear_keyring_token();
    }
    void TearDown() override { clear_keyring_token(); }

    // The script's answer is compared with true as JSON, so anything but a boolean true counts as
    // not open.
    static bool overlay_open(HostDriver& host, const char* id) {
        return host.eval(std::string("return document.getElementById('") + id + "').classList.contains('open');") ==
               true;
    }
    // Returns a [class names, trimmed text] pair for each bubble. Tests search the dumped JSON for
    // a text, which finds it whichever bubble holds it.
    static json bubbles(HostDriver& host) {
        return host.eval(R"(return [...document.querySelectorAll('#messages .msg')].map((m) => [m.className, m.textContent.trim()]);)");
    }

    std::string home;
};

}  // namespace

// Here the gateway accepts requests from the page, so the page fetches the stream itself; the
// origin recorded with the request proves which side sent it.
TEST_F(System, FirstStartSkipOnboardingThenAStreamedReplyIsSpokenSentenceBySentence) {
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/true);
    gateway.set_reply({three_sentences, 150});
    HostDriver host(widget_override(widget));

    ASSERT_TRUE(host.wait_for("document.getElementById('onboarding-overlay').classList.contains('open')"));
    host.click("#ob-skip");
    ASSERT_TRUE(host.wait_for("!document.getElementById('onboarding-overlay').classList.contains('open')"));
    // The frame is awaited before anything is sent, so that there is an avatar to speak the reply.
    ASSERT_TRUE(HostDriver::spin_until([&] { return widget.frame_loads() > 0; })) << "the avatar frame did not load";
    ASSERT_TRUE(host.wait_for("document.getElementById('status-dot').classList.contains('connected')"));

    host.use_gateway(gateway.base());
    host.send("Hi Ava");
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent').length === 1"));
    ASSERT_TRUE(HostDriver::spin_until([&] { return widget.spoken().size() >= 3; }));

    EXPECT_EQ(widget.spoken(), (std::vector<std::string>{"Hello there.", "How are you today?", "I am fine."}));
    const auto reqs = gateway.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().body["stream"], true) << "the page streamed straight from the gateway";
    EXPECT_EQ(reqs.back().origin, "mireo://localhost");
    // A fresh HOME has no earlier conversation, so the request carries this one user message and
    // nothing before it.
    EXPECT_EQ(reqs.back().body["messages"], (json::array({{{"role", "user"}, {"content", "Hi Ava"}}})));
    const json shown = bubbles(host);
    EXPECT_NE(shown.dump().find("Hello there. How are you today? I am fine."), std::string::npos) << shown;
    EXPECT_NE(shown.dump().find("Hi Ava"), std::string::npos) << shown;
}

// Without CORS the page cannot read the gateway's answer, so the host makes the request in its
// place. The test checks that this way still streams and does not deliver the reply in one piece
// at the end.
TEST_F(System, GatewayThatRefusesThePageStillAnswersThroughTheHost) {
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    gateway.set_reply({three_sentences, 400});
    HostDriver host(widget_override(widget));
    host.use_gateway(gateway.base());
    ASSERT_TRUE(host.wait_for("document.getElementById('status-dot').classList.contains('connected')"));

    host.send("Are you there?");
    ASSERT_TRUE(HostDriver::spin_until([&] { return !widget.spoken().empty(); }));
    // Read before the wait for all three sentences: back() is the newest message the widget
    // received, and after that wait it would be a later one. The first sentence is complete with
    // the second of five fragments, so with a delay of 400 ms there is more than a second before
    // the last fragment.
    const double first_speak_at = widget.received().back().at;
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent').length === 1"));
    ASSERT_TRUE(HostDriver::spin_until([&] { return widget.spoken().size() >= 3; }));

    EXPECT_EQ(widget.spoken(), (std::vector<std::string>{"Hello there.", "How are you today?", "I am fine."}));
    // Speech began while the gateway was still streaming: the first sentence did not wait for the last fragment.
    EXPECT_LT(first_speak_at, gateway.last_fragment_at());
    EXPECT_NE(bubbles(host).dump().find("Hello there. How are you today? I am fine."), std::string::npos);
    // The refused attempt and the host's own must leave a single turn in the history, one user
    // entry and one assistant entry.
    EXPECT_EQ(host.eval("return mireoPage.conversationHistory.map((e) => e.role);"), (json{"user", "assistant"}));
    for (const auto& r : gateway.requests()) EXPECT_EQ(r.origin, "") << "the host's requests carry no page origin";
}

// Covers a gateway that is down and then comes up at the same address: the error line with its
// hint, the status dot's return from the error state, and a next message that works without any
// change to the settings.
TEST_F(System, GatewayDownShowsTheErrorAndTheNextMessageWorks) {
    FakeWidget widget;
    int port = 0;
    { FakeGateway probe(false); port = probe.port(); }  // a port that nothing listens on now
    HostDriver host(widget_override(widget));
    host.use_gateway("http://127.0.0.1:" + std::to_string(port));
    // The dot says connected although nothing listens on the port, so this wait shows that the
    // page is ready, not that the gateway answers.
    ASSERT_TRUE(host.wait_for("document.getElementById('status-dot').classList.contains('connected')"));

    host.send("Hello?");
    ASSERT_TRUE(host.wait_for("[...document.querySelectorAll('#messages .msg.system')].some((m) => m.textContent.startsWith('⚠ '))"));
    // The first child holds the error's text apart from the hint, so the two are compared
    // separately. With the optional chaining a missing hint fails the comparison below instead of
    // breaking the script.
    const json line = host.eval(
        "const m = [...document.querySelectorAll('#messages .msg.system')].pop();"
        "return [m.firstChild.textContent, m.querySelector('.msg-hint')?.textContent];");
    EXPECT_EQ(line, (json{"⚠ Request failed: error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                              "/v1/chat/completions)",
                          "No gateway answers at this address. Is OpenClaw running?"}));
    EXPECT_EQ(host.eval("return document.getElementById('status-dot').className;"), "error");
    // The 6 s limit leaves room for a slow machine over the 3 s the error state lasts.
    ASSERT_TRUE(host.wait_for("document.getElementById('status-dot').className !== 'error'", 6s))
        << "the dot leaves the error state after 3 s";

    // Takes the port the page is already set to, so the same address now answers.
    FakeGateway gateway(false, port);
    gateway.set_reply({{"Back online."}, 10});
    host.send("Again");
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent').length === 1"));
    EXPECT_NE(bubbles(host).dump().find("Back online."), std::string::npos);
}

// Follows a token typed during onboarding through two runs of the host: it must reach the keyring,
// go out with each request, and turn up nowhere in the files left under HOME.
TEST_F(System, OnboardingTokenGoesToTheSecretServiceOnlyAndIsUsedAfterARestart) {
    const std::string token = "tok-e2e-7f3a9c2b";
    // Everything the host and its web processes print goes to a file under HOME, searched below with the rest.
    std::optional<OutputCapture> capture(std::in_place, home + "/host-output.log");

    FakeWidget widget;
    FakeGateway gateway(false);
    gateway.set_token(token);
    gateway.set_reply({{"Authorised."}, 10});
    {
        HostDriver host(widget_override(widget));
        ASSERT_TRUE(host.wait_for("document.getElementById('onboarding-overlay').classList.contains('open')"));
        host.click("#ob-next-0");
        host.type_into("#ob-openclaw", gateway.base());
        host.type_into("#ob-token", token);
        host.click("#ob-next-1");
        host.click("#ob-finish");
        ASSERT_TRUE(host.wait_for("!document.getElementById('onboarding-overlay').classList.contains('open')"));
        // Checked while the first host still runs, so that the restart below can count on a stored
        // token.
        ASSERT_TRUE(HostDriver::spin_until([&] { return keyring_token() == token; }));
        host.send("Who am I?");
        ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent').length === 1"));
    }
    {
        // The first host is gone by now and HOME is the same, so this one starts from what was
        // saved: onboarding stays closed and the token can come from the keyring.
        HostDriver restarted(widget_override(widget));
        EXPECT_TRUE(restarted.wait_for("!document.getElementById('onboarding-overlay').classList.contains('open')"));
        restarted.send("Still me?");
        // Replies marked as earlier are left out, so the count reaches one with the answer to this
        // message and not with a reply from the first run.
        ASSERT_TRUE(restarted.wait_for("document.querySelectorAll('#messages .msg.agent:not(.earlier)').length === 1"));
        // Dumping the token as JSON gives a quoted string that can stand in the script as a
        // literal.
        EXPECT_EQ(restarted.eval("return localStorage.getItem('mireo-config').includes(" + json(token).dump() + ");"),
                  false);
    }
    // Ends the capture once both hosts have gone and before HOME is searched, so the search covers
    // the output of both runs.
    capture.reset();

    const auto reqs = gateway.requests();
    // One request for each run at least; without this check the loop below would pass on an empty
    // list.
    ASSERT_GE(reqs.size(), 2u);
    for (const auto& r : reqs) EXPECT_EQ(r.authorization, "Bearer " + token);

    // The token is nowhere under HOME but in the keyring: not in web storage, caches or the host's output.
    expect_nowhere_under(home, token, "the token");
}

TEST_F(System, AlwaysOnTopUntickedInSettingsStaysOffAfterARestart) {
    FakeWidget widget;
    // Reads the state from the window's X property, so the test judges the window itself and not
    // what the page believes about it.
    const auto above = [](HostDriver& h) { return h.net_wm_state().find("_NET_WM_STATE_ABOVE") != std::string::npos; };
    {
        HostDriver host(widget_override(widget));
        // The window has to be seen above the others first; otherwise its absence after saving
        // could just mean that the state had not been set yet.
        ASSERT_TRUE(HostDriver::spin_until([&] { return above(host); }));
        host.skip_onboarding();
        host.open_settings();
        ASSERT_EQ(host.eval("return document.getElementById('cfg-always-on-top').checked;"), true);
        // The desktop rows arrive with the host's answer and change the dialog's layout; click after that.
        ASSERT_TRUE(host.wait_for("document.getElementById('settings-desktop-section').classList.contains('available')"));
        host.click("#cfg-always-on-top");
        host.click("#settings-save");
        EXPECT_TRUE(HostDriver::spin_until([&] { return !above(host); })) << host.net_wm_state();
    }
    HostDriver restarted(widget_override(widget));
    // The window opens above others and the page turns that off again as it starts.
    EXPECT_TRUE(HostDriver::spin_until([&] { return !above(restarted); })) << restarted.net_wm_state();
    // The host's own window call has to agree with the X property.
    EXPECT_EQ(restarted.eval("return await __HOST__.window.getCurrentWindow().isAlwaysOnTop();"), false);
}

// The link must go to the desktop's browser, once, while the page keeps its address and its open
// onboarding. The recorder is installed before the host starts and notes the addresses it is asked
// to open.
TEST_F(System, DashboardLinkInOnboardingOpensTheBrowserAndThePageStays) {
    const std::string record = install_browser_recorder(home);
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    ASSERT_TRUE(host.wait_for("document.getElementById('onboarding-overlay').classList.contains('open')"));
    const std::string href = host.eval("return document.querySelector('#onboarding-overlay a.dashboard-link').href;");
    ASSERT_TRUE(href.starts_with("https://")) << href;
    host.click("#onboarding-overlay a.dashboard-link");
    ASSERT_TRUE(HostDriver::spin_until([&] { return !recorded_addresses(record).empty(); }));
    EXPECT_EQ(recorded_addresses(record), std::vector<std::string>{href});
    EXPECT_EQ(host.eval("return location.href;"), "mireo://localhost/index.html");
    EXPECT_TRUE(overlay_open(host, "onboarding-overlay"));
}

// Walks the whole set-up with keys sent to the window, checking after each move where the focus
// is. The steps depend on the tab order of the page: a control added to the gateway step changes
// the numbers of Tab presses below.
TEST_F(System, OnboardingByKeyboardAloneEndsWithASavedConfiguration) {
    const std::string token = "tok-keys-41c8";
    FakeWidget widget;
    FakeGateway gateway(false);
    HostDriver host(widget_override(widget));
    ASSERT_TRUE(host.wait_for("document.getElementById('onboarding-overlay').classList.contains('open')"));
    // Counts every pointer press the page sees: the run below must need none.
    host.eval("window.__presses = 0; document.addEventListener('mousedown', () => { window.__presses++; }, true);");
    // Typing goes to whichever window has the focus, so the call waits until the host's window is
    // active.
    run_capture({"xdotool", "windowactivate", "--sync", std::to_string(host.xid())});

    // Waits for the focus to arrive instead of reading it once, as a key press takes effect some
    // time after it is sent.
    const auto focused = [&](const std::string& id) {
        return host.wait_for("document.activeElement && document.activeElement.id === " + json(id).dump());
    };
    // Keys go to the focused window, as a user's typing does.
    const auto type = [&](const std::string& text) {
        // Waits for the typed text to be in the field, so the next key cannot overtake the last
        // characters.
        run_capture({"xdotool", "type", "--delay", "5", text});
        ASSERT_TRUE(host.wait_for("document.activeElement.value.endsWith(" + json(text).dump() + ")"));
    };

    // The first field has the focus with its text selected: typing replaces the example ID.
    ASSERT_TRUE(focused("ob-avatar"));
    type("kbdAvatar01");
    host.press_key("Return");
    ASSERT_TRUE(focused("ob-openclaw"));
    type(gateway.base());
    host.press_key("Tab");
    ASSERT_TRUE(focused("ob-token"));
    type(token);
    // Tab goes round inside onboarding: past the last control (after Test connection and Use this computer's
    // OpenClaw) it comes back to the first field of the step.
    for (int i = 0; i < 7; ++i) host.press_key("Tab");
    // One Tab led from the address to the token and seven lead from there back to the address, so
    // this step has eight stops.
    ASSERT_TRUE(focused("ob-openclaw"));
    // Shift+Tab as a keyboard gives it (X sends ISO_Left_Tab), held down around the key rather than as a chord.
    run_capture({"xdotool", "keydown", "Shift_L", "key", "Tab", "keyup", "Shift_L"});
    // Backwards from the first field the focus wraps to the last stop, Skip. Two Tabs forward from
    // there pass the address and land on the token again.
    ASSERT_TRUE(focused("ob-skip"));
    host.press_key("Tab");
    host.press_key("Tab");
    ASSERT_TRUE(focused("ob-token"));
    // Test connection by keyboard (past the link to OpenClaw's configuration): the button keeps the focus while
    // and after it asks, so the user's place is not lost.
    host.press_key("Tab");
    host.press_key("Tab");
    ASSERT_TRUE(focused("ob-test-connection"));
    host.press_key("Return");
    ASSERT_TRUE(host.wait_for("document.getElementById('ob-gateway-result').classList.contains('ok')"))
        << host.eval("return document.getElementById('ob-gateway-result').textContent;");
    ASSERT_TRUE(focused("ob-test-connection"));
    // Two steps back undo the two Tabs that led here: from the button to the link, then to the
    // token field.
    for (int i = 0; i < 2; ++i) run_capture({"xdotool", "keydown", "Shift_L", "key", "Tab", "keyup", "Shift_L"});
    ASSERT_TRUE(focused("ob-token"));
    // Return in the token field moves on to the last step as the Next button would, and the focus
    // lands on the button that finishes.
    host.press_key("Return");
    ASSERT_TRUE(focused("ob-finish"));
    EXPECT_EQ(host.eval("return document.querySelector('.onboarding-step.active').dataset.step;"), "2");
    host.press_key("Return");

    ASSERT_TRUE(host.wait_for("!document.getElementById('onboarding-overlay').classList.contains('open')"));
    // With onboarding closed the focus goes to the message box, so the user can type at once.
    ASSERT_TRUE(focused("msg-input"));
    ASSERT_TRUE(HostDriver::spin_until([&] { return keyring_token() == token; })) << "token not in the keyring";
    const json saved = host.eval("return JSON.parse(localStorage.getItem('mireo-config'));");
    // An exact match also proves that the typing replaced the selected example ID, since the wait
    // after typing looks just at the end of the field.
    EXPECT_EQ(saved["avatar"], "kbdAvatar01") << saved;
    EXPECT_EQ(saved["openclaw"], gateway.base()) << saved;
    EXPECT_FALSE(saved.contains("token")) << saved;
    EXPECT_EQ(host.eval("return localStorage.getItem('mireo-onboarded');"), "1");
    ASSERT_TRUE(HostDriver::spin_until([&] { return widget.frame_loads() > 0; })) << "the avatar frame did not load";
    // The ID typed in the first step has to be the one in the avatar frame's address, not just in
    // the saved settings.
    EXPECT_NE(host.eval("return document.getElementById('avatar-frame').src;").get<std::string>().find("/a/kbdAvatar01/"),
              std::string::npos);
    // The listener was added for the capture phase, so a handler deeper in the page cannot hide a
    // press from it. A reload would have lost the counter, so 0 also says that this is still the
    // same page.
    EXPECT_EQ(host.eval("return window.__presses;"), 0);
}

// Takes address and token from a configuration file in HOME instead of from typing. The fake
// gateway's port and token are written into it, so the reply at the end depends on both having
// been read correctly.
TEST_F(System, OnboardingTakesThisComputersOpenClawTestsItAndTalks) {
    const std::string token = "tok-local-config-88";
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    gateway.set_token(token);
    gateway.set_reply({{"Found you."}, 10});
    std::filesystem::create_directories(home + "/.openclaw");
    // Uses what a hand-written file may hold and strict JSON forbids: a comment, keys without
    // quotes, single-quoted strings and trailing commas.
    std::ofstream(home + "/.openclaw/openclaw.json")
        << "// written by hand\n{\n  gateway: {\n    port: " << gateway.port()
        << ",\n    auth: { mode: 'token', token: '" << token << "', },\n  },\n}\n";

    HostDriver host(widget_override(widget));
    ASSERT_TRUE(host.wait_for("document.getElementById('onboarding-overlay').classList.contains('open')"));
    host.click("#ob-next-0");
    host.click("#ob-use-local");
    ASSERT_TRUE(host.wait_for("document.getElementById('ob-gateway-result').classList.contains('ok')"));
    EXPECT_EQ(host.eval("return document.getElementById('ob-openclaw').value;"), gateway.base());
    host.click("#ob-test-connection");
    // The result already has the class ok from the step before, so the wait is for the text that
    // the connection test writes.
    ASSERT_TRUE(host.wait_for("document.getElementById('ob-gateway-result').textContent.startsWith('Connected')"));
    EXPECT_EQ(host.eval("return document.getElementById('ob-gateway-result').textContent;"),
              "Connected. Agent main answers.");
    host.click("#ob-next-1");
    // The token must be in the keyring after Next, before Finish is clicked.
    ASSERT_TRUE(HostDriver::spin_until([&] { return keyring_token() == token; }));
    host.click("#ob-finish");
    ASSERT_TRUE(host.wait_for("!document.getElementById('onboarding-overlay').classList.contains('open')"));
    host.send("Where are you?");
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent').length === 1"));
    EXPECT_NE(bubbles(host).dump().find("Found you."), std::string::npos);
    EXPECT_EQ(host.eval("return localStorage.getItem('mireo-config').includes(" + json(token).dump() + ");"), false);
}

// The name chosen in Settings is the window's name from the next start on: the top bar, the window's document and
// the message box say it alike at once, before the avatar's widget (here one that never loads) says anything.
TEST_F(System, TheDisplayNameFromTheSettingsNamesTheTopBarAndTheMessageBoxAtStart) {
    // Collects the three places that show the name, so that one comparison covers them all; the
    // message box wraps the name, as in "Talk to Max...".
    const auto named = [](HostDriver& host) {
        return host.eval("return [document.getElementById('avatar-title').textContent, document.title,"
                         " document.getElementById('msg-input').placeholder];");
    };
    // The probe takes a free port and gives it up at once, which leaves an address where no widget
    // answers.
    int dead_port = 0;
    {
        FakeGateway probe(false);
        dead_port = probe.port();
    }
    {
        HostDriver host(widget_override("http://127.0.0.1:" + std::to_string(dead_port)));
        host.skip_onboarding();
        host.open_settings();
        host.type_into("#cfg-display-name", "Max");
        host.click("#settings-save");
        ASSERT_TRUE(host.wait_for("!document.getElementById('settings-overlay').classList.contains('open')"));
        EXPECT_EQ(named(host), json::array({"Max", "Max", "Talk to Max..."}));
    }
    // The first host has closed and HOME is the same, so the name can come from the saved settings
    // alone.
    HostDriver again(widget_override("http://127.0.0.1:" + std::to_string(dead_port)));
    // Shows that the avatar has not loaded at this point, so the name read next did not come from
    // it.
    EXPECT_EQ(again.eval("return mireoPage.avatarReady;"), false);
    EXPECT_EQ(named(again), json::array({"Max", "Max", "Talk to Max..."}));
}
