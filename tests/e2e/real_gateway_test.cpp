// The real host against the real OpenClaw gateway (tests/gateway brings it up inside a network namespace of its
// own, with the scripted model behind it, and hands its address in MIREO_GW_* variables). Pairing, the
// conversation the gateway keeps, turns over the live link, Stop, tools, messages from elsewhere, and a gateway
// that restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "driver.hpp"
#include "fakes.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"

using namespace mireo::e2e;
using nlohmann::json;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}


// Every request the scripted model got, in order (JSON lines of its log).
std::vector<json> model_requests() {
    std::vector<json> out;
    std::ifstream in(env("MIREO_GW_MODEL_LOG"));
    for (std::string line; std::getline(in, line);) {
        json entry = json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("event", "") == "request") out.push_back(std::move(entry));
    }
    return out;
}

// The texts of a request's messages, as one string (what the model saw).
std::string prompt_text(const json& request) {
    std::string all;
    for (const auto& m : request["messages"]) {
        if (m["content"].is_string()) all += m["content"].get<std::string>() + "\n";
        else if (m["content"].is_array())
            for (const auto& part : m["content"])
                if (part.contains("text") && part["text"].is_string()) all += part["text"].get<std::string>() + "\n";
    }
    return all;
}

// A value of the running gateway's env file, which tests/gateway/gatewayctl.sh keeps up to date (the MIREO_GW_*
// variables of this process are those of the gateway's first start).
std::string gateway_env_value(const std::string& key) {
    std::ifstream in(env("MIREO_GATEWAY_ENV"));
    std::string value;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) value = line.substr(key.size() + 1);
    return value;
}

// The prompt of the model's newest request that holds `marker`, or "" when none does.
std::string prompt_holding(const std::string& marker) {
    std::string found;
    for (const auto& request : model_requests())
        if (const std::string text = prompt_text(request); text.find(marker) != std::string::npos) found = text;
    return found;
}

std::string unique_marker(const char* stem) {
    static int n = 0;
    return std::string(stem) + std::to_string(::getpid()) + "x" + std::to_string(++n);
}

class RealGateway : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("MIREO_GW_URL").empty()) GTEST_SKIP() << "no gateway: run through tests/gateway/with-gateway.sh";
        use_fresh_home();
    }
    // The gateway is the whole suite's: an approval or question a failed test left waiting would hold every later
    // turn of the session, so whatever waits is denied or skipped.
    void TearDown() override {
        if (env("MIREO_GW_URL").empty()) return;
        run_capture({env("MIREO_GW_NODE"), std::string(MIREO_SOURCE_DIR) + "/tests/gateway/other-client.mjs", "clear"});
    }

    std::string url() const { return env("MIREO_GW_URL"); }
    std::string token() const { return env("MIREO_GW_TOKEN"); }

    // Enters the gateway's address and token in Settings, as a user does.
    static void connect(HostDriver& host, const std::string& url, const std::string& token) {
        host.skip_onboarding();
        host.open_settings();
        host.type_into("#cfg-openclaw", url);
        host.type_into("#cfg-token", token);
        host.click("#settings-save");
        ASSERT_TRUE(host.wait_for("!document.getElementById('settings-overlay').classList.contains('open')"));
    }

    static bool link_is(HostDriver& host, const std::string& state, std::chrono::milliseconds timeout = 60s) {
        return host.wait_for("mireoPage.linkState.state === " + json(state).dump(), timeout);
    }

    // Bubbles as [class list without "msg", own text].
    static json bubbles(HostDriver& host) {
        return host.eval(R"(return [...document.querySelectorAll('#messages > .msg')].map((m) => [
          [...m.classList].filter((c) => c !== 'msg').join(' '),
          [...m.childNodes].filter((n) => !(n.classList && (n.classList.contains('msg-actions') ||
            n.classList.contains('msg-note') || n.classList.contains('msg-source')))).map((n) => n.textContent).join('')]);)");
    }

    // Which door the newest question with this text took into the gateway's session, by the record the gateway
    // keeps of it: "link" when it came with this host's chat.send (the record names the client that sent it),
    // "http" when it came through the HTTP door, "" when the session does not hold it.
    static std::string door_of(HostDriver& host, const std::string& question) {
        const json history = host.eval("return await window.__HOST__.link.request({ method: 'chat.history', "
                                       "params: { sessionKey: 'agent:main:main', limit: 40 } });");
        const json messages = history.value("messages", json::array());
        for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
            if (m->value("role", "") != "user") continue;
            std::string text;
            if ((*m)["content"].is_string()) text = (*m)["content"];
            else for (const auto& part : m->value("content", json::array())) text += part.value("text", "");
            if (text != question) continue;
            const json clients = m->value("/__openclaw/transport/clients"_json_pointer, json::array());
            for (const auto& client : clients)
                if (client.value("displayName", "") == "Mireo") return "link";
            return "http";
        }
        return "";
    }

    // Connects as a user does and asks for a long reply (`#slow`, one sentence every 250 ms) with `marker` in its
    // question; returns once this turn's second sentence shows.
    void long_reply_under_way(HostDriver& host, const std::string& marker) {
        connect(host, url(), token());
        ASSERT_TRUE(link_is(host, "live"));
        host.send("Long story " + marker + " #slow");
        ASSERT_TRUE(host.wait_for("[...document.querySelectorAll('#messages .msg.agent:not(.earlier)')].at(-1)"
                                  "?.textContent.includes('sentence 2')", 90s));
    }

    static bool turn_done(HostDriver& host, std::chrono::milliseconds timeout = 90s) {
        return host.wait_for("!mireoPage.processing && document.querySelectorAll('#messages .msg.typing').length === 0", timeout);
    }
};

}  // namespace

TEST_F(RealGateway, ANewDeviceOnLoopbackIsLiveWithoutAnyStepAndTwoTurnsShowAgainAfterARestart) {
    FakeWidget widget;
    const std::string a = unique_marker("alpha"), b = unique_marker("bravo");
    {
        HostDriver host(widget_override(widget));
        connect(host, url(), token());
        ASSERT_TRUE(link_is(host, "live")) << host.eval("return mireoPage.linkState;");
        EXPECT_EQ(host.eval("return mireoPage.ui.cfgLinkText.textContent;"),
                  "Live link: connected. The conversation the gateway keeps shows in the chat.");
        for (const auto& text : {a, b}) {
            host.send("Say " + text);
            ASSERT_TRUE(turn_done(host));
        }
    }
    const double restarted_at = epoch_ms();
    HostDriver restarted(widget_override(widget));
    ASSERT_TRUE(link_is(restarted, "live"));
    ASSERT_TRUE(restarted.wait_for("document.querySelectorAll('#messages .msg.earlier').length >= 4", 30s));
    const std::string shown = restarted.eval("return document.getElementById('messages').textContent;");
    EXPECT_NE(shown.find("Say " + a), std::string::npos) << shown;
    EXPECT_NE(shown.find("Say " + b), std::string::npos) << shown;
    EXPECT_EQ(restarted.eval("return document.querySelector('#messages > .msg-divider')?.textContent;"), "Earlier");
    EXPECT_EQ(restarted.eval("return document.getElementById('announcer').textContent;"), "")
        << "the history is not announced";
    ASSERT_TRUE(restarted.wait_for("mireoPage.avatarReady"));
    // What is spoken after the start, in the order the widget got it, is the next reply from its first piece on
    // ("Reply N says: Say <it>.", maybe cut after its colon): nothing of the history went before it.
    const std::string next = unique_marker("after");
    restarted.send("Say " + next);
    std::string said;
    ASSERT_TRUE(HostDriver::spin_until([&] {
        std::vector<FakeWidget::Message> speaks;
        for (const auto& m : widget.received())
            if (m.at >= restarted_at && m.data.is_object() && m.data.value("type", "") == "speak") speaks.push_back(m);
        std::stable_sort(speaks.begin(), speaks.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
        said.clear();
        for (const auto& m : speaks) said += m.data.value("text", "") + " ";
        return said.find(next) != std::string::npos;
    }, 120s)) << said;
    EXPECT_EQ(said.rfind("Reply ", 0), 0u) << "the history is not read out; spoken since the start: " << said;
    EXPECT_EQ(said.find("Reply ", 1), std::string::npos) << "the history is not read out; spoken since the start: " << said;
}

TEST_F(RealGateway, ATurnGoesThroughTheHttpDoorOnceShowsOnceAndStopKeepsTheStoppedQuestionOutOfTheNextAnswer) {
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    connect(host, url(), token());
    ASSERT_TRUE(link_is(host, "live"));

    const std::string marker = unique_marker("httpturn");
    const size_t before = model_requests().size();
    host.send("Tell me " + marker);
    ASSERT_TRUE(turn_done(host));
    EXPECT_EQ(model_requests().size(), before + 1) << "one model call for one turn";
    EXPECT_NE(prompt_text(model_requests().back()).find(marker), std::string::npos);
    EXPECT_EQ(door_of(host, "Tell me " + marker), "http") << "a message goes through the HTTP door, not chat.send";
    // Shown once: its question and its reply, in the list and in the kept conversation, though the link also
    // brought the run's records and text. (Above them, the conversation the gateway kept from before this run.)
    // The gateway sent the run's events before the reply's end; an answer on the link asked for after that end
    // comes behind them on the same socket, and the page has taken them in once it is read.
    host.eval("await __HOST__.link.request({ method: 'chat.history', params: { sessionKey: 'agent:main:main', limit: 1 } });"
              " await new Promise((r) => setTimeout(r, 0)); return 0;");
    json shown = json::array();
    for (const auto& bubble : bubbles(host))
        if (bubble[0].get<std::string>().find("earlier") == std::string::npos) shown.push_back(bubble);
    ASSERT_EQ(shown.size(), 2u) << shown;
    EXPECT_EQ(shown[0], json::array({"user", "Tell me " + marker}));
    EXPECT_EQ(shown[1][0], "agent");
    const json kept = host.eval("return (await __HOST__.transcript.read({ limit: 10 })).map((e) => e.role);");
    EXPECT_EQ(kept, json::array({"user", "assistant"}));

    // Stop in the middle of a long reply.
    const std::string stopped = unique_marker("stopped");
    host.send("Go on " + stopped + " #slow");
    ASSERT_TRUE(host.wait_for("[...document.querySelectorAll('#messages .msg.agent')].at(-1)?.textContent.includes('sentence 2')", 90s));
    host.click("#send-btn");
    ASSERT_TRUE(turn_done(host, 30s));
    EXPECT_EQ(bubbles(host).back()[0], "agent");
    EXPECT_EQ(host.eval("return [...document.querySelectorAll('#messages .msg.agent')].at(-1).querySelector('.msg-note')?.textContent;"),
              "Stopped.");
    const size_t spoken_at_stop = widget.spoken().size();

    const std::string next = unique_marker("next");
    host.send("Now " + next);
    ASSERT_TRUE(turn_done(host));
    const json last = model_requests().back();
    EXPECT_NE(prompt_text(last).find(next), std::string::npos);
    EXPECT_EQ(prompt_text(last).find("Slow sentence"), std::string::npos) << "the stopped answer came back";
    for (size_t i = spoken_at_stop; i < widget.spoken().size(); ++i)
        EXPECT_EQ(widget.spoken()[i].find("Slow sentence"), std::string::npos) << widget.spoken()[i];
    // Neither the stopped question nor its answer reaches the model again: the session was taken back to before it.
    EXPECT_EQ(prompt_text(last).find(stopped), std::string::npos) << "the stopped question came back";
    EXPECT_EQ(prompt_text(last).find("Queued user message"), std::string::npos);
    EXPECT_EQ(door_of(host, "Now " + next), "http");
}

// The gateway's process stopped (SIGSTOP) and let go on again (SIGCONT), whatever ends the test.
class FrozenGateway {
public:
    explicit FrozenGateway(int pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~FrozenGateway() { thaw(); }
    void thaw() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = 0;
    }

private:
    int pid_;
};

// The gateway freezes in the middle of a reply, for longer than a request may receive nothing: the turn ends with
// the reason, and once the gateway is back the next answer is to the next question only.
TEST_F(RealGateway, AQuestionTheGatewayFrozeOnPastTheIdleDeadlineIsTakenBackAndTheNextAnswerIsToTheNextQuestionOnly) {
    setenv("MIREO_HTTP_IDLE_SECONDS", "4", 1);
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    const std::string frozen = unique_marker("frozen");
    long_reply_under_way(host, frozen);
    if (HasFatalFailure()) return;
    {
        FrozenGateway freeze(std::stoi(gateway_env_value("MIREO_GW_GATEWAY_PID")));
        ASSERT_TRUE(turn_done(host, 60s));
        const json note = host.eval("return [...document.querySelectorAll('#messages .msg.agent')].at(-1).querySelector('.msg-note')?.textContent;");
        EXPECT_NE(note.dump().find("timed out: nothing received for 4 s"), std::string::npos) << note;
    }
    const std::string next = unique_marker("next");
    host.send("Are you back " + next);
    ASSERT_TRUE(turn_done(host, 180s));
    unsetenv("MIREO_HTTP_IDLE_SECONDS");
    EXPECT_NE(bubbles(host).back()[1].get<std::string>().find(next), std::string::npos) << bubbles(host).back();
    const std::string prompt = prompt_holding(next);
    ASSERT_NE(prompt, "");
    EXPECT_EQ(prompt.find(frozen), std::string::npos) << "the frozen question came back: " << prompt;
    EXPECT_EQ(prompt.find("Queued user message"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("Slow sentence"), std::string::npos) << prompt;
}

// Mireo quits in the middle of a reply: no page is left to take its question back, so the host does, and the next
// start's first answer is to its own question only.
TEST_F(RealGateway, QuittingInTheMiddleOfAReplyTakesItsQuestionBackAndTheNextAnswerIsToTheNextQuestionOnly) {
    FakeWidget widget;
    const std::string left = unique_marker("left");
    {
        HostDriver host(widget_override(widget));
        long_reply_under_way(host, left);
        if (HasFatalFailure()) return;
    }
    HostDriver host(widget_override(widget));
    ASSERT_TRUE(link_is(host, "live"));
    const std::string next = unique_marker("next");
    host.send("Hello again " + next);
    ASSERT_TRUE(turn_done(host, 180s));
    const std::string prompt = prompt_holding(next);
    ASSERT_NE(prompt, "");
    EXPECT_EQ(prompt.find(left), std::string::npos) << "the question left at quitting came back: " << prompt;
    EXPECT_EQ(prompt.find("Queued user message"), std::string::npos) << prompt;
}

// The page's process ends in the middle of a reply: the page comes back saying a reply was cut, and the gateway,
// which the host let finish it, fills it in.
TEST_F(RealGateway, AReplyCutByThePagesEndIsSaidAndBroughtBackFromTheGateway) {
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    const std::string cut = unique_marker("cut");
    long_reply_under_way(host, cut);
    if (HasFatalFailure()) return;
    // The model numbers its replies: this one's last sentence, and nothing of an earlier run, is looked for below.
    std::string reply_number;
    for (const auto& request : model_requests())
        if (request.value("current", "").find(cut) != std::string::npos) reply_number = std::to_string(request.value("n", 0));
    ASSERT_NE(reply_number, "");
    WebKitWebView* view = host.app().web_view();
    webkit_web_view_terminate_web_process(view);
    ASSERT_TRUE(HostDriver::spin_until([&] { return webkit_web_view_is_loading(view); }, 30s));
    host.wait_for_load();
    ASSERT_TRUE(host.wait_for("[...document.querySelectorAll('#messages .msg.system')].some((m) => m.textContent.startsWith("
                              "'⚠ A reply was cut off when Mireo\\'s page stopped.'))", 30s))
        << host.eval("return document.getElementById('messages').textContent;");
    EXPECT_EQ(host.eval("return [...document.querySelectorAll('#messages .msg.system .msg-hint')].map((h) => h.textContent);"),
              json::array({"With the live link, the gateway's record of it shows here in full."}));
    ASSERT_TRUE(link_is(host, "live"));
    // The whole reply, as the gateway kept it: its last sentence too, which came after the page had ended.
    EXPECT_TRUE(host.wait_for("[...document.querySelectorAll('#messages .msg.agent')].some((m) => "
                              "m.textContent.includes('Slow sentence 60 of reply " + reply_number + ".'))", 90s))
        << host.eval("return document.getElementById('messages').textContent.slice(-400);");
    EXPECT_NE(host.eval("return document.getElementById('messages').textContent;").get<std::string>().find("Long story " + cut),
              std::string::npos) << bubbles(host);
    // The whole long reply stays in the session the suite shares: later prompts would carry it. A new session.
    EXPECT_TRUE(host.eval("await window.__HOST__.link.request({ method: 'sessions.reset', params: { key: 'agent:main:main', "
                          "reason: 'reset' } }); return true;").get<bool>());
}

TEST_F(RealGateway, AChatCommandIsAnsweredByTheGatewayItselfAndNeverReachesTheModel) {
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    connect(host, url(), token());
    ASSERT_TRUE(link_is(host, "live"));
    const size_t before = model_requests().size();
    host.send("/status");
    ASSERT_TRUE(turn_done(host));
    const std::string reply = bubbles(host).back()[1];
    EXPECT_NE(reply.find("OpenClaw"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Session: agent:main:main"), std::string::npos) << reply;
    EXPECT_EQ(model_requests().size(), before) << "the command reached the model";
    EXPECT_EQ(door_of(host, "/status"), "link") << "a command goes with chat.send";
}

TEST_F(RealGateway, AToolCallShowsItsLineBeforeTheReplyText) {
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    connect(host, url(), token());
    ASSERT_TRUE(link_is(host, "live"));
    host.eval("window.__activity = []; new MutationObserver(() => { const a = document.querySelector('.typing-activity');"
              " if (a && window.__activity.at(-1) !== a.textContent) window.__activity.push(a.textContent); })"
              ".observe(document.getElementById('messages'), { subtree: true, childList: true, characterData: true }); return 0;");
    host.send("Please check #tool");
    ASSERT_TRUE(turn_done(host));
    const json seen = host.eval("return window.__activity;");
    EXPECT_NE(seen.dump().find("Using session_status…"), std::string::npos) << seen;
    EXPECT_NE(bubbles(host).back()[1].get<std::string>().find("session_status"), std::string::npos);
}

TEST_F(RealGateway, AMessageFromElsewhereShowsAndIsSpoken) {
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    connect(host, url(), token());
    ASSERT_TRUE(link_is(host, "live"));
    ASSERT_TRUE(host.wait_for("mireoPage.avatarReady"));

    // Another client of the same session: a plain HTTP request with the session key.
    const std::string marker = unique_marker("elsewhere");
    const json body = {{"model", "openclaw:main"}, {"messages", json::array({{{"role", "user"}, {"content", "From afar " + marker}}})}};
    int status = 0;
    run_capture({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", url() + "/v1/chat/completions",
                 "-H", "Authorization: Bearer " + token(), "-H", "Content-Type: application/json",
                 "-H", "x-openclaw-session-key: agent:main:main", "-H", "x-openclaw-agent-id: main", "-d", body.dump()},
                &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(host.wait_for("[...document.querySelectorAll('#messages .msg.agent.elsewhere')].some((m) => m.textContent.includes(" +
                              json(marker).dump() + "))", 60s));
    ASSERT_TRUE(HostDriver::spin_until([&] {
        for (const auto& s : widget.spoken())
            if (s.find(marker) != std::string::npos) return true;
        return false;
    }, 30s)) << "the reply from elsewhere is read out";
}

TEST_F(RealGateway, AWrongTokenIsRefusedOnTheLinkAndTheChatStillShowsTheHttpHint) {
    // A device the gateway has never seen (earlier tests of this desktop session left one in the keyring, and a
    // paired device connects with its own token, whatever shared token is typed).
    for (const char* account : {"device-identity", "device-token"})
        run_capture({"secret-tool", "clear", "service", "com.semblanco.mireo", "account", account});
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    connect(host, url(), "not-the-token");
    ASSERT_TRUE(link_is(host, "refused")) << host.eval("return mireoPage.linkState;");
    const std::string line = host.eval("return mireoPage.ui.cfgLinkText.textContent;");
    EXPECT_EQ(line.rfind("Live link: refused: ", 0), 0u) << line;
    host.send("Hello?");
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.system').length === 1", 60s));
    EXPECT_EQ(host.eval("return document.querySelector('#messages .msg.system').firstChild.textContent;"),
              "⚠ HTTP 401: Unauthorized");
    EXPECT_EQ(host.eval("return document.querySelector('#messages .msg.system .msg-hint')?.textContent;"),
              "The gateway refused the token. Check it in Settings.");
}

// A reverse proxy with the user's own CA in front of the gateway: the harness's relay (tests/gateway/relay.mjs)
// speaking TLS on a loopback port of its own, with a server certificate of a private CA made for the test.
class TlsProxy {
public:
    explicit TlsProxy(const std::string& gateway_url) {
        const auto certificate = ca_.issue("proxy");
        const std::string port_file = folder_.file("port");
        const std::string target = "tcp:127.0.0.1:" + gateway_url.substr(gateway_url.rfind(':') + 1);
        const std::vector<std::string> argv = {env("MIREO_GW_NODE"), std::string(MIREO_SOURCE_DIR) + "/tests/gateway/relay.mjs",
                                               "tcp:127.0.0.1:0", target, "--port-file", port_file,
                                               "--cert", certificate.cert_file, "--key", certificate.key_file};
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        HostDriver::spin_until([&] {
            std::ifstream in(port_file);
            in >> port_;
            return port_ > 0;
        }, 30s);
        if (port_ <= 0) throw std::runtime_error("the TLS proxy did not start");
    }
    ~TlsProxy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    const std::string& ca_file() const { return ca_.ca_file(); }

private:
    mireo::testing::TempDir folder_;
    mireo::testing::TestCa ca_{folder_.path(), "Home Lab CA", "home"};
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST_F(RealGateway, BehindAProxyOfAPrivateCaBothDoorsSayTheSameReasonUntilItsCaFileIsTrustedThenBothWork) {
    // A device the gateway has never seen at this address: its link is paired on loopback at once.
    for (const char* account : {"device-identity", "device-token"})
        run_capture({"secret-tool", "clear", "service", "com.semblanco.mireo", "account", account});
    TlsProxy proxy(url());
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    connect(host, proxy.url(), token());

    // Without the CA file: the link says which certificate failed and why, in Settings...
    const std::string fault = "the certificate of 127.0.0.1 is not trusted (issued by Home Lab CA)";
    ASSERT_TRUE(host.wait_for("mireoPage.linkState.reason.includes(" + json(fault).dump() + ")", 60s))
        << host.eval("return mireoPage.linkState;");
    EXPECT_EQ(host.eval("return mireoPage.ui.cfgLinkText.textContent;"),
              "Live link: connecting… The last try failed: cannot reach the gateway: " + fault + ". Messages go over HTTP.");
    // ... and a turn ends with the same words, and the hint to name the CA file; nothing reached the model.
    const std::string refused = unique_marker("refused");
    host.send("Hello " + refused);
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.system').length === 1", 60s));
    EXPECT_EQ(host.eval("return document.querySelector('#messages .msg.system').firstChild.textContent;"),
              "⚠ Request failed: error sending request for url (" + proxy.url() + "/v1/chat/completions): " + fault);
    EXPECT_EQ(host.eval("return document.querySelector('#messages .msg.system .msg-hint')?.textContent;"),
              "If the gateway's certificate comes from a certificate authority of your own, name its CA file in Settings.");
    ASSERT_TRUE(turn_done(host));
    EXPECT_TRUE(prompt_holding(refused).empty()) << "a refused certificate let the question through";

    // The CA file named in Settings, as a user does: the live link comes up over wss, a turn is answered over https.
    host.open_settings();
    host.type_into("#cfg-ca-file", proxy.ca_file());
    host.click("#settings-save");
    ASSERT_TRUE(host.wait_for("!document.getElementById('settings-overlay').classList.contains('open')"))
        << host.eval("return document.getElementById('cfg-gateway-result').textContent;");
    ASSERT_TRUE(link_is(host, "live", 90s)) << host.eval("return mireoPage.linkState;");
    EXPECT_EQ(host.eval("return mireoPage.ui.cfgLinkText.textContent;"),
              "Live link: connected. The conversation the gateway keeps shows in the chat.");
    const std::string answered = unique_marker("overhttps");
    host.send("Tell me " + answered);
    ASSERT_TRUE(turn_done(host));
    EXPECT_EQ(bubbles(host).back()[0], "agent");
    EXPECT_NE(bubbles(host).back()[1].get<std::string>().find("Reply "), std::string::npos) << bubbles(host).back();
    EXPECT_FALSE(prompt_holding(answered).empty()) << "the turn never reached the model";
    EXPECT_EQ(door_of(host, "Tell me " + answered), "http");
}

// The gateway stopped and started again alone (tests/gateway/gatewayctl.sh): a new process at the same address,
// with the session it kept; the link comes back by itself and shows what was said meanwhile.
TEST_F(RealGateway, TheGatewayRestartedTheLinkComesBackAndCatchesUp) {
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    connect(host, url(), token());
    ASSERT_TRUE(link_is(host, "live")) << host.eval("return mireoPage.linkState;");
    const std::string before = unique_marker("beforerestart");
    host.send("Before the restart " + before);
    ASSERT_TRUE(turn_done(host));
    const std::string old_pid = gateway_env_value("MIREO_GW_GATEWAY_PID");
    ASSERT_FALSE(old_pid.empty());

    const std::string ctl = std::string(MIREO_SOURCE_DIR) + "/tests/gateway/gatewayctl.sh";
    int status = -1;
    run_capture({ctl, env("MIREO_GATEWAY_ENV"), "stop"}, &status);
    ASSERT_EQ(status, 0);
    errno = 0;
    EXPECT_TRUE(::kill(std::stoi(old_pid), 0) == -1 && errno == ESRCH) << "the old gateway is still there";
    ASSERT_TRUE(host.wait_for("mireoPage.linkState.state !== 'live'", 30s));

    // While the gateway is away, a message is said elsewhere; it shows once the link is back.
    run_capture({ctl, env("MIREO_GATEWAY_ENV"), "start"}, &status);
    ASSERT_EQ(status, 0);
    const std::string new_pid = gateway_env_value("MIREO_GW_GATEWAY_PID");
    EXPECT_FALSE(new_pid.empty());
    EXPECT_NE(new_pid, old_pid);
    const std::string marker = unique_marker("caughtup");
    const json body = {{"model", "openclaw:main"}, {"messages", json::array({{{"role", "user"}, {"content", "Meanwhile " + marker}}})}};
    ASSERT_TRUE(link_is(host, "live", 90s)) << host.eval("return mireoPage.linkState;");
    run_capture({"curl", "-s", "-o", "/dev/null", "-X", "POST", url() + "/v1/chat/completions", "-H",
                 "Authorization: Bearer " + token(), "-H", "Content-Type: application/json", "-H",
                 "x-openclaw-session-key: agent:main:main", "-d", body.dump()},
                &status);
    ASSERT_TRUE(host.wait_for("document.getElementById('messages').textContent.includes(" + json(marker).dump() + ")", 60s));
    // And a turn of Mireo's goes out again, to the session the gateway kept: its prompt holds the turn from before.
    const std::string again = unique_marker("backagain");
    host.send("Back again " + again);
    ASSERT_TRUE(turn_done(host));
    EXPECT_EQ(bubbles(host).back()[0], "agent");
    const std::string prompt = prompt_holding(again);
    ASSERT_FALSE(prompt.empty()) << "the turn never reached the model";
    EXPECT_NE(prompt.find(before), std::string::npos) << "the gateway's session did not survive the restart";
}

TEST_F(RealGateway, ClearConversationStartsANewSessionOnTheGatewayAndTheNextTurnKnowsNothingOfTheOld) {
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    connect(host, url(), token());
    ASSERT_TRUE(link_is(host, "live"));
    const std::string old = unique_marker("forgotten");
    host.send("Remember " + old);
    ASSERT_TRUE(turn_done(host));

    host.open_settings();
    host.click("#cfg-clear-conversation");
    host.click("#cfg-clear-yes");
    ASSERT_TRUE(host.wait_for("mireoPage.ui.cfgClearResult.textContent !== ''", 30s));
    EXPECT_EQ(host.eval("return mireoPage.ui.cfgClearResult.textContent;"), "The conversation was cleared.");
    const json history = host.eval("return (await __HOST__.link.request({ method: 'chat.history', params: "
                                   "{ sessionKey: 'agent:main:main', limit: 200 } })).messages;");
    EXPECT_EQ(history.dump().find(old), std::string::npos) << "the gateway's session still holds the old conversation";
    host.click("#settings-close");

    const std::string next = unique_marker("fresh");
    host.send("Now " + next);
    ASSERT_TRUE(turn_done(host));
    const json last = model_requests().back();
    EXPECT_NE(prompt_text(last).find(next), std::string::npos);
    EXPECT_EQ(prompt_text(last).find(old), std::string::npos) << "the next turn's prompt carries the cleared conversation";
}

// A gateway that asks for approval, as one on another machine does: Settings shows the command, and once the owner
// has run it the link comes up by itself.
TEST_F(RealGateway, AGatewayThatAsksForApprovalShowsTheCommandAndTheLinkComesUpOnceApproved) {
    const std::string cli = std::string(MIREO_SOURCE_DIR) + "/tests/gateway/openclaw-cli.sh";
    const std::string env_file = env("MIREO_GATEWAY_ENV");
    ASSERT_FALSE(env_file.empty());
    const auto set_auto_approve = [&](const char* value) {
        int status = -1;
        const std::string out = run_capture({cli, env_file, "config", "set", "gateway.nodes.pairing.autoApproveLocal", value}, &status);
        ASSERT_EQ(status, 0) << out;
    };
    set_auto_approve("false");
    // The gateway is shared by the whole suite: approval goes back to automatic whatever happens here.
    struct Restore {
        std::function<void()> f;
        ~Restore() { f(); }
    } restore{[&] { set_auto_approve("true"); }};
    // The gateway applies the setting on its own time: until it does, a new device is paired at once. Each try is
    // a device the gateway has never seen (a fresh home, and no device key left in this desktop's keyring).
    FakeWidget widget;
    std::unique_ptr<HostDriver> tried;
    for (int attempt = 0; attempt < 12; ++attempt) {
        tried.reset();
        use_fresh_home();
        for (const char* account : {"device-identity", "device-token"})
            run_capture({"secret-tool", "clear", "service", "com.semblanco.mireo", "account", account});
        tried = std::make_unique<HostDriver>(widget_override(widget));
        connect(*tried, url(), token());
        if (tried->wait_for("['pairing', 'live'].includes(mireoPage.linkState.state)", 60s) &&
            tried->eval("return mireoPage.linkState.state;") == "pairing")
            break;
        HostDriver::spin_until([] { return false; }, std::chrono::seconds(3));
    }
    HostDriver& host = *tried;
    ASSERT_TRUE(link_is(host, "pairing", 1s)) << host.eval("return mireoPage.linkState;");
    host.open_settings();
    const std::string command = host.eval("return mireoPage.ui.cfgLinkCommand.textContent;");
    const std::string request_id = host.eval("return mireoPage.linkState.requestId;");
    ASSERT_FALSE(request_id.empty());
    EXPECT_EQ(command, "openclaw devices approve " + request_id);
    EXPECT_EQ(host.eval("return mireoPage.ui.cfgLinkPairing.classList.contains('hidden');"), false);
    // Meanwhile a message still goes over HTTP and is answered.
    host.click("#settings-close");
    host.send("While waiting " + unique_marker("pairing"));
    ASSERT_TRUE(turn_done(host));
    EXPECT_EQ(bubbles(host).back()[0], "agent");

    int status = -1;
    const std::string out = run_capture({cli, env_file, "devices", "approve", request_id}, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(link_is(host, "live", 120s)) << host.eval("return mireoPage.linkState;");
}

// The agent asking the user (the suite's gateway asks an approver before every command outside its empty allowlist;
// the scripted model runs one for "#exec ..." and asks a question for "#ask").
namespace {

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A file the gateway's command can make (the gateway runs in its own network namespace, on the same files).
std::string made_by_the_agent(const char* stem) {
    return env("MIREO_GW_RUN_DIR") + "/" + unique_marker(stem);
}

const char* const pending_card = "#messages .ask-card:not(.settled)";

}  // namespace

TEST_F(RealGateway, TheTurnsCommandAsksInACardAllowOnceRunsItAndDenyRunsNothing) {
    // The turn's request hears nothing while the card waits: far longer than its idle limit here, and it still ends
    // with the reply.
    setenv("MIREO_HTTP_IDLE_SECONDS", "6", 1);
    struct Unset {
        ~Unset() { unsetenv("MIREO_HTTP_IDLE_SECONDS"); }
    } unset;
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    connect(host, url(), token());
    ASSERT_TRUE(link_is(host, "live"));
    ASSERT_TRUE(host.wait_for("mireoPage.avatarReady"));

    // A name long enough that the command is never short enough to be said whole, whatever the run folder's and
    // the pid's lengths.
    const std::string allowed = made_by_the_agent("allowed-by-the-user-from-its-card");
    host.send("Make it #exec touch " + allowed);
    ASSERT_TRUE(host.wait_for(std::string("document.querySelector('") + pending_card + "')", 90s));
    EXPECT_EQ(host.eval(std::string("return document.querySelector('") + pending_card + " .ask-command').textContent;"),
              "touch " + allowed);
    EXPECT_EQ(host.eval(std::string("return [...document.querySelectorAll('") + pending_card +
                        " [data-decision]')].map((b) => b.textContent);"),
              json::array({"Allow once", "Deny"}))
        << "only what the gateway offers (allow-always is not for this command)";
    EXPECT_EQ(host.eval(std::string("return document.querySelector('") + pending_card + " .ask-run').textContent.split(' · ')[0];"),
              "For your message");
    ASSERT_TRUE(HostDriver::spin_until([&] {
        for (const auto& s : widget.spoken())
            if (s == "The agent wants to run a command. Allow it?") return true;
        return false;
    }, 10s)) << "the avatar says the prompt, not the long command; it said " << json(widget.spoken()).dump();
    // Past the idle limit with nothing heard: the turn waits for the user, not for a stalled gateway.
    HostDriver::spin_until([] { return false; }, std::chrono::milliseconds(9000));
    EXPECT_FALSE(file_exists(allowed)) << "the command ran before it was allowed";
    EXPECT_EQ(host.eval("return document.querySelectorAll('#messages .msg.system').length;"), 0)
        << "the waiting turn gave up: " << host.eval("return document.getElementById('messages').textContent;");

    host.click(std::string(pending_card) + " [data-decision='allow-once']");
    ASSERT_TRUE(turn_done(host));
    EXPECT_TRUE(file_exists(allowed));
    EXPECT_NE(bubbles(host).back()[1].get<std::string>().find("the tool exec answered"), std::string::npos)
        << bubbles(host).back();
    EXPECT_NE(host.eval("return document.querySelector('#messages .ask-card.settled .ask-outcome').textContent;")
                  .get<std::string>()
                  .find("Allowed once"),
              std::string::npos);

    const std::string denied = made_by_the_agent("denied");
    host.send("Then #exec touch " + denied);
    ASSERT_TRUE(host.wait_for(std::string("document.querySelector('") + pending_card + "')", 90s));
    host.click(std::string(pending_card) + " [data-decision='deny']");
    ASSERT_TRUE(turn_done(host));
    EXPECT_FALSE(file_exists(denied));
    const std::string reply = bubbles(host).back()[1];
    EXPECT_NE(reply.find("denied"), std::string::npos) << "the agent was told: " << reply;

    // Stop while the card waits: what the run waits for is denied first, and the session is free for the next turn.
    const std::string stopped = made_by_the_agent("stopped");
    host.send("Or #exec touch " + stopped);
    ASSERT_TRUE(host.wait_for(std::string("document.querySelector('") + pending_card + "')", 90s));
    host.click("#send-btn");
    ASSERT_TRUE(turn_done(host, 30s));
    ASSERT_TRUE(host.wait_for("[...document.querySelectorAll('#messages .ask-card.settled')].at(-1)?.textContent.includes('Denied')", 30s))
        << host.eval("return [...document.querySelectorAll('#messages .ask-card')].at(-1).textContent;");
    const std::string next = unique_marker("afterstop");
    host.send("Still there " + next);
    ASSERT_TRUE(turn_done(host));
    EXPECT_NE(bubbles(host).back()[1].get<std::string>().find(next), std::string::npos) << bubbles(host).back();
    EXPECT_FALSE(file_exists(stopped));
}

namespace {

std::vector<std::string> other_client_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {env("MIREO_GW_NODE"), std::string(MIREO_SOURCE_DIR) + "/tests/gateway/other-client.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Another client of the gateway (tests/gateway/other-client.mjs): its output, or the test fails.
std::string other_client(const std::vector<std::string>& args) {
    int status = -1;
    const std::string out = run_capture(other_client_argv(args), &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// Another client's turn, sent with chat.send: the client stays connected while its run lasts (the gateway denies
// what a run asks once its client has gone), and is ended, by its pid, when this goes.
class OtherClientsTurn {
public:
    explicit OtherClientsTurn(const std::string& text) {
        std::vector<std::string> argv = other_client_argv({"send", text});
        std::vector<char*> raw;
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        g_autoptr(GError) error = nullptr;
        EXPECT_TRUE(g_spawn_async(nullptr, raw.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &error))
            << (error ? error->message : "");
    }
    ~OtherClientsTurn() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ended();
    }
    // Whether its run has ended (the client then goes); waits at most `timeout`.
    bool ended(std::chrono::milliseconds timeout = 120s) {
        if (pid_ <= 0) return true;
        const bool gone = HostDriver::spin_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, timeout);
        if (gone) {
            g_spawn_close_pid(pid_);
            pid_ = 0;
        }
        return gone;
    }
    OtherClientsTurn(const OtherClientsTurn&) = delete;
    OtherClientsTurn& operator=(const OtherClientsTurn&) = delete;

private:
    GPid pid_ = 0;
};

}  // namespace

TEST_F(RealGateway, TheTurnsQuestionIsAnsweredByOptionsByTypedWordsOrSkipped) {
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    connect(host, url(), token());
    ASSERT_TRUE(link_is(host, "live"));
    ASSERT_TRUE(host.wait_for("mireoPage.avatarReady"));
    const std::string card = pending_card;
    const auto reply = [&] { return bubbles(host).back()[1].get<std::string>(); };

    // Two questions: an option, then several.
    host.send("Choose #ask2");
    ASSERT_TRUE(host.wait_for("document.querySelector('" + card + "')", 90s));
    ASSERT_TRUE(HostDriver::spin_until([&] {
        for (const auto& s : widget.spoken())
            if (s == "Which colour should the button be? Red, or Blue.") return true;
        return false;
    }, 10s)) << "the avatar reads the question and its options";
    host.click(card + " [data-key='option-1']");
    ASSERT_TRUE(host.wait_for("document.querySelector('" + card + " .ask-step')?.textContent.startsWith('Question 2 of 2')"));
    host.click(card + " [data-key='option-0']");
    host.click(card + " [data-key='option-2']");
    host.click(card + " [data-key='next']");
    ASSERT_TRUE(turn_done(host));
    EXPECT_NE(reply().find("Colour: Blue Sizes: Small, Large"), std::string::npos) << reply();

    // Typed in the message box while the question waits: its answer, not a new turn.
    const size_t users_before = host.eval("return document.querySelectorAll('#messages .msg.user').length;").get<size_t>();
    host.send("Once more #ask");
    ASSERT_TRUE(host.wait_for("document.querySelector('" + card + "')", 90s));
    host.send("Green, my own");
    ASSERT_TRUE(turn_done(host));
    EXPECT_NE(reply().find("Colour: Green, my own"), std::string::npos) << reply();
    EXPECT_EQ(host.eval("return document.querySelectorAll('#messages .msg.user').length;"), users_before + 1)
        << "the answer became a turn of its own";

    host.send("And again #ask");
    ASSERT_TRUE(host.wait_for("document.querySelector('" + card + "')", 90s));
    host.click(card + " [data-key='skip']");
    ASSERT_TRUE(turn_done(host));
    EXPECT_NE(reply().find("cancelled"), std::string::npos) << reply();
}

// The pending card whose command holds `text`, as a script expression.
std::string card_of(const std::string& text) {
    return std::string("[...document.querySelectorAll('") + pending_card + "')].find((c) => c.querySelector('.ask-command')"
           "?.textContent.includes(" + json(text).dump() + "))";
}

TEST_F(RealGateway, AnotherClientsRunAsksHereIsBackfilledAtTheNextConnectAndSettledElsewhere) {
    FakeWidget widget;
    const std::string allowed = made_by_the_agent("other-allowed"), waits = made_by_the_agent("other-waits");
    std::string id;
    std::unique_ptr<OtherClientsTurn> waiting;
    {
        HostDriver host(widget_override(widget));
        connect(host, url(), token());
        ASSERT_TRUE(link_is(host, "live"));
        OtherClientsTurn first("For the other client #exec touch " + allowed);
        ASSERT_TRUE(host.wait_for(card_of(allowed), 90s));
        EXPECT_EQ(host.eval("return " + card_of(allowed) + ".querySelector('.ask-run').textContent.split(' · ')[0];"),
                  "For a run of another client (from webchat)");
        host.eval("const b = " + card_of(allowed) + ".querySelector('[data-decision=\"allow-once\"]'); b.id = 'allow-this'; return true;");
        host.click("#allow-this");
        ASSERT_TRUE(HostDriver::spin_until([&] { return file_exists(allowed); }, 60s)) << "the other client's command did not run";
        ASSERT_TRUE(first.ended()) << "the other client's run did not end";

        // One more, left waiting when this Mireo ends (its client stays).
        waiting = std::make_unique<OtherClientsTurn>("Again for the other client #exec touch " + waits);
        ASSERT_TRUE(host.wait_for(card_of(waits), 90s));
        id = host.eval("return " + card_of(waits) + ".dataset.askId;");
    }
    HostDriver again(widget_override(widget));
    ASSERT_TRUE(link_is(again, "live"));
    ASSERT_TRUE(again.wait_for(card_of(waits), 30s)) << "not backfilled";

    other_client({"resolve", id, "deny"});
    const std::string settled = "document.querySelector('#messages .ask-card.settled[data-ask-id=" + json(id).dump() + "]')";
    ASSERT_TRUE(again.wait_for(settled, 30s));
    EXPECT_NE(again.eval("return " + settled + ".querySelector('.ask-outcome').textContent;").get<std::string>().find("Denied by"),
              std::string::npos);
    // Once, though the lists come at every connect and the page also asked for what waits (the settling came
    // after both).
    EXPECT_EQ(again.eval("return document.querySelectorAll('#messages .ask-card[data-ask-id=" + json(id).dump() +
                         "]').length;"),
              1);
    EXPECT_FALSE(file_exists(waits));
}
