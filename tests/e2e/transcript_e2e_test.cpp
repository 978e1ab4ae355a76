// The conversation kept across restarts in the real host: what a restart shows before anything is typed, history
// mode's next request, and clearing it so that nothing of it is left in Mireo's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver.hpp"
#include "fakes.hpp"

using namespace mireo::e2e;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class Transcript : public ::testing::Test {
protected:
    void SetUp() override { home_ = use_fresh_home(); }

    // Bubbles as [class list without "msg", own text].
    static json bubbles(HostDriver& host) {
        // Drops the actions, note and hint inside a bubble so that its text can be compared
        // exactly. Text nodes have no classList, hence the check before contains. The child
        // selector takes only bubbles directly in the list.
        return host.eval(R"(return [...document.querySelectorAll('#messages > .msg')].map((m) => [
          [...m.classList].filter((c) => c !== 'msg').join(' '),
          [...m.childNodes].filter((n) => !(n.classList && (n.classList.contains('msg-actions') ||
            n.classList.contains('msg-note') || n.classList.contains('msg-hint')))).map((n) => n.textContent).join('')]);)");
    }

    // Expects a chat without live replies: after turn i the page must show exactly i action rows,
    // so turn 2 waits for two. Only the questions carry the marker that files_holding looks for.
    static void three_turns(HostDriver& host, FakeGateway& gateway) {
        for (int i = 1; i <= 3; ++i) {
            gateway.set_reply({{"Answer " + std::to_string(i) + "."}, 5});
            // Returning 0 ends the script at once instead of waiting for the whole turn; the wait
            // below does that.
            host.eval("mireoPage.sendMessage('Question " + std::to_string(i) + " zebra-marker'); return 0;");
            ASSERT_TRUE(host.wait_for("!mireoPage.processing && document.querySelectorAll('#messages .msg.agent .msg-actions').length === " +
                                      std::to_string(i)));
        }
    }

    // A first start that leaves Mireo set up (onboarding done, the gateway saved) and the conversation file made.
    static void first_start(FakeWidget& widget, FakeGateway& gateway) {
        HostDriver host(widget_override(widget));
        host.use_gateway(gateway.base());
        host.eval("mireoPage.keepInTranscript('system', 'set up'); return 0;");
        // The host answers the file's calls in order: once a later read is answered, the entry is written.
        host.eval("await __HOST__.transcript.read({ limit: 1 }); return 0;");
    }

    // Every file under the data folder that holds `text`.
    std::vector<std::string> files_holding(const std::string& text) const {
        // Compares raw bytes, so `text` should be something stored without escapes, such as a
        // plain word. A missing data folder throws and fails the test instead of counting as no
        // match.
        std::vector<std::string> out;
        for (const auto& f : fs::recursive_directory_iterator(home_ + "/.local/share/mireo")) {
            if (!f.is_regular_file()) continue;
            std::ifstream in(f.path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            if (s.str().find(text) != std::string::npos) out.push_back(f.path().string());
        }
        return out;
    }

    std::string home_;
};

}  // namespace

TEST_F(Transcript, ThreeTurnsShowAgainAfterARestartBeforeAnythingIsTypedAndNothingIsSpoken) {
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    {
        HostDriver host(widget_override(widget));
        host.use_gateway(gateway.base());
        three_turns(host, gateway);
        // The last answer's "speak" is on record before the count below is taken (the widget's record of it travels
        // on its own and can come after the turn's end).
        ASSERT_TRUE(HostDriver::spin_until([&] {
            const auto spoken = widget.spoken();
            return std::find(spoken.begin(), spoken.end(), "Answer 3.") != spoken.end();
        }, 30s));
    }
    const auto spoken_before = widget.spoken().size();
    HostDriver restarted(widget_override(widget));
    ASSERT_TRUE(restarted.wait_for("document.querySelectorAll('#messages > .msg.earlier').length === 6"));
    EXPECT_EQ(bubbles(restarted), json::parse(R"([
        ["user earlier", "Question 1 zebra-marker"], ["agent earlier", "Answer 1."],
        ["user earlier", "Question 2 zebra-marker"], ["agent earlier", "Answer 2."],
        ["user earlier", "Question 3 zebra-marker"], ["agent earlier", "Answer 3."]])"));
    ASSERT_TRUE(restarted.wait_for("mireoPage.avatarReady"));
    // The next reply is spoken, and it is all that is spoken since the start: nothing of the kept conversation.
    gateway.set_reply({{"A fresh answer."}, 5});
    restarted.eval("mireoPage.sendMessage('One more question'); return 0;");
    ASSERT_TRUE(HostDriver::spin_until([&] {
        const auto spoken = widget.spoken();
        return std::find(spoken.begin(), spoken.end(), "A fresh answer.") != spoken.end();
    }, 30s));
    EXPECT_EQ(widget.spoken().size(), spoken_before + 1) << "the kept conversation is not read out";
    const fs::path file = home_ + "/.local/share/mireo/transcript.jsonl";
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Transcript, InHistoryModeTheNextRequestCarriesTheKeptTurns) {
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    {
        HostDriver host(widget_override(widget));
        host.use_gateway(gateway.base());
        // Set only in the first run, so the restarted page must have kept the choice along with
        // the turns.
        host.eval("mireoPage.updateConfig({ conversationMemory: 'mireo' }); return 0;");
        three_turns(host, gateway);
    }
    HostDriver restarted(widget_override(widget));
    ASSERT_TRUE(restarted.wait_for("document.querySelectorAll('#messages > .msg.earlier').length === 6"));
    gateway.set_reply({{"Fourth."}, 5});
    restarted.eval("mireoPage.sendMessage('Question 4'); return 0;");
    ASSERT_TRUE(restarted.wait_for("!mireoPage.processing && document.querySelectorAll('#messages .msg.agent:not(.earlier) .msg-actions').length === 1"));
    const json messages = gateway.requests().back().body["messages"];
    // Three kept turns give 3 × 2 = 6 messages and the new question is the seventh: index 5 is the
    // last kept answer and index 6 the new question, which must not appear twice.
    ASSERT_EQ(messages.size(), 7u) << messages;
    EXPECT_EQ(messages[0], (json{{"role", "user"}, {"content", "Question 1 zebra-marker"}}));
    EXPECT_EQ(messages[5], (json{{"role", "assistant"}, {"content", "Answer 3."}}));
    EXPECT_EQ(messages[6], (json{{"role", "user"}, {"content", "Question 4"}}));
}

TEST_F(Transcript, ClearingLeavesNothingOfTheConversationInMireosFilesAndARestartShowsNothing) {
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    {
        HostDriver host(widget_override(widget));
        host.use_gateway(gateway.base());
        three_turns(host, gateway);
        ASSERT_FALSE(files_holding("zebra-marker").empty()) << "the conversation was kept";
        host.open_settings();
        host.click("#cfg-clear-conversation");
        ASSERT_TRUE(host.wait_for("!mireoPage.ui.cfgClearConfirm.classList.contains('hidden')"));
        host.click("#cfg-clear-yes");
        ASSERT_TRUE(host.wait_for("mireoPage.ui.cfgClearResult.textContent === 'The conversation was cleared.'"));
        EXPECT_EQ(bubbles(host), json::array());
    }
    EXPECT_EQ(files_holding("zebra-marker"), std::vector<std::string>{});
    HostDriver restarted(widget_override(widget));
    // The page asks for the file's entries as it starts; the host answers in order, so a later read's answer (and a
    // task after it) comes after the page's own.
    restarted.eval("await __HOST__.transcript.read({ limit: 1 }); await new Promise((r) => setTimeout(r, 0)); return 0;");
    EXPECT_EQ(bubbles(restarted), json::array());
}

// The newest entries come with the page itself: they are in the list when the document has been parsed, before
// its first frame, and whatever markup an entry holds stays text.
TEST_F(Transcript, TheKeptEntriesComeWithThePageAndMarkupInThemStaysText) {
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    // With the set-up finished and the file's folder made, the entries below can be written
    // straight to disk.
    first_start(widget, gateway);
    // Each part would break out of a different place: the quote and bracket out of an attribute,
    // the closing body tag out of the page, the img and script tags by running code. The &amp;
    // must stay as typed and not turn into a bare ampersand.
    const std::string sly = R"(" data-x='1'><img src=x onerror="window.__ran=1"></body><script>window.__ran=2</script> &amp; done)";
    {
        std::ofstream out(home_ + "/.local/share/mireo/transcript.jsonl", std::ios::trunc);
        out << json{{"role", "user"}, {"text", "Plain question"}, {"at", 1}}.dump() << "\n"
            << json{{"role", "assistant"}, {"text", sly}, {"at", 2}}.dump() << "\n";
    }
    // Counts at DOMContentLoaded, so entries fetched and added later would not be included even
    // though the wait below would accept them.
    const std::string probe = R"(
      document.addEventListener('DOMContentLoaded', () => {
        window.__atParsed = document.querySelectorAll('#messages > .msg.earlier').length;
      });)";
    HostDriver restarted(std::string(widget_override(widget)) + probe);
    ASSERT_TRUE(restarted.wait_for("document.querySelectorAll('#messages > .msg.earlier').length === 2"));
    EXPECT_EQ(restarted.eval("return window.__atParsed;"), 2) << "the entries were in the list before the page's first frame";
    // The outer json::array is needed: in plain braces, a list of pairs that each start with a
    // string becomes an object.
    EXPECT_EQ(bubbles(restarted), (json::array({json::array({"user earlier", "Plain question"}), json::array({"agent earlier", sly})})));
    EXPECT_EQ(restarted.eval("return window.__ran ?? null;"), nullptr);
    EXPECT_EQ(restarted.eval("return document.querySelector('img[src=\"x\"], [data-x]') === null;"), true);
    EXPECT_EQ(restarted.eval("return 'keptConversation' in document.body.dataset;"), false) << "taken off the page once read";
}

TEST_F(Transcript, ADamagedFileIsPutAsideWithOneLineInTheChatAndANewOneStarted) {
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    first_start(widget, gateway);
    const std::string file = home_ + "/.local/share/mireo/transcript.jsonl";
    // The length is given because the text starts with a zero byte, at which a plain string
    // literal would end and leave the file empty.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string("\x00\x01garbage\n\xff\xfe\n", 14);
    HostDriver restarted(widget_override(widget));
    ASSERT_TRUE(restarted.wait_for("document.querySelectorAll('#messages > .msg.system').length >= 1"));
    EXPECT_EQ(bubbles(restarted), json::array({json::array({"system", "⚠ Your saved conversation was damaged; it was put aside as " +
                                                                          file + ".damaged and a new one started."})}));
    EXPECT_TRUE(fs::exists(file + ".damaged"));
    gateway.set_reply({{"Fresh answer."}, 5});
    restarted.eval("mireoPage.sendMessage('Fresh question'); return 0;");
    ASSERT_TRUE(restarted.wait_for("!mireoPage.processing && document.querySelectorAll('#messages .msg.agent .msg-actions').length === 1"));
    // One match, in the new file: the damaged copy is not written to, and no other file in the
    // data folder holds the question.
    EXPECT_EQ(files_holding("Fresh question"), std::vector<std::string>{file});
}

// The worst kept conversations the file takes: one run of characters without a space of 1 and 4 MiB (the longest
// text kept), of 20 MiB (more than Mireo keeps, written by something else), and a full file of the longest. Each
// starts with its chat shown, folded under "Show all", and a second start does the same.
TEST_F(Transcript, TheWorstKeptConversationsStartWithTheChatShownTwiceInARow) {
    const auto unbroken = [](std::size_t bytes) {
        std::string text(bytes, 'x');
        for (std::size_t i = 0; i < bytes; ++i) text[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7919) % 64];
        return text;
    };
    struct Case {
        const char* what;
        std::size_t bytes;
        std::size_t entries;  // of that size, the user's and the agent's in turn, the newest the agent's
    };
    const std::size_t longest = 4u << 20;
    const Case cases[] = {
        {"a reply of 1 MiB", 1u << 20, 1},
        {"a reply of 4 MiB", longest, 1},
        {"a reply of 20 MiB", 20u << 20, 1},
        {"a full file of the longest", longest, (16u << 20) / longest + 2},
    };
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    first_start(widget, gateway);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = unbroken(c.bytes);
        {
            std::ofstream out(home_ + "/.local/share/mireo/transcript.jsonl", std::ios::trunc);
            for (std::size_t i = c.entries; i-- > 0;)
                out << json{{"role", i % 2 == 0 ? "assistant" : "user"}, {"text", text}, {"at", 1765843200000LL}}.dump() << "\n";
        }
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            HostDriver host(widget_override(widget));
            ASSERT_TRUE(host.wait_for("[...document.querySelectorAll('#messages > .msg.agent.earlier')].at(-1)?.querySelector('.msg-show-all')", 60s));
            const json opening = host.eval("const b = [...document.querySelectorAll('#messages > .msg.agent.earlier')].at(-1);"
                                           " const t = b.querySelector('p').textContent; return [t.length, t.slice(0, 64), t.at(-1)];");
            EXPECT_LE(opening[0].get<int>(), 2001);
            EXPECT_EQ(opening[1], text.substr(0, 64));
            EXPECT_EQ(opening[2], "…");
        }
    }

    // Shown whole on its press: every character, in blocks drawn as they come into view.
    HostDriver host(widget_override(widget));
    const std::string show_all = "#messages > .msg.agent.earlier .msg-show-all";
    ASSERT_TRUE(host.wait_for("document.querySelector(" + json(show_all).dump() + ")", 60s));
    host.click(show_all);
    ASSERT_TRUE(host.wait_for("!document.querySelector(" + json(show_all).dump() + ")"));
    EXPECT_EQ(host.eval("const b = [...document.querySelectorAll('#messages > .msg.agent.earlier')].at(-1);"
                        " return [...b.querySelectorAll('.msg-chunk')].reduce((n, c) => n + c.textContent.length, 0);"),
              longest);
}

// A kept conversation that ends the page's process every time it is shown (here the page hangs as it shows it, and
// its process is ended, as WebKit's watchdog would): at the second end the file is set aside, the page comes back
// with a line saying where, and the conversation goes on in a new file.
TEST_F(Transcript, AConversationThatEndsThePageTwiceIsSetAsideAndTheUserToldWhere) {
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    first_start(widget, gateway);
    const std::string file = home_ + "/.local/share/mireo/transcript.jsonl";
    {
        std::ofstream out(file, std::ios::trunc);
        out << json{{"role", "user"}, {"text", "the question that hangs"}, {"at", 1765843200000LL}}.dump() << "\n";
    }
    HostDriver host(widget_override(widget));
    ASSERT_TRUE(host.wait_for("document.querySelector('#messages > .msg.earlier')"));
    WebKitWebView* view = host.app().web_view();
    // The page's process does not say it hangs: a key pressed in the window, which it never answers, makes WebKit
    // find it unresponsive.
    g_autoptr(WebKitUserScript) hang = webkit_user_script_new(
        "new MutationObserver(() => { if (document.querySelector('#messages > .msg.earlier')) for (;;) {} })"
        ".observe(document.documentElement, { subtree: true, childList: true });",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), hang);
    const auto hung = [&] {
        return HostDriver::spin_until([&] {
            if (!webkit_web_view_get_is_web_process_responsive(view)) return true;
            host.press_key("shift");
            HostDriver::spin_until([] { return false; }, 500ms);
            return false;
        }, 90s);
    };
    webkit_web_view_reload(view);
    for (int end = 1; end <= 2; ++end) {
        SCOPED_TRACE(end);
        ASSERT_TRUE(hung());
        webkit_web_view_terminate_web_process(view);
        // The host loads the page again, which hangs again the first time.
        ASSERT_TRUE(HostDriver::spin_until([&] { return webkit_web_view_get_is_web_process_responsive(view); }, 60s));
    }
    host.wait_for_load();
    ASSERT_TRUE(host.wait_for("[...document.querySelectorAll('#messages .msg.system')].some((m) => m.textContent.includes('put aside'))", 60s));
    EXPECT_EQ(host.eval("return [...document.querySelectorAll('#messages .msg.system')].map((m) => m.textContent).find((t) => t.includes('put aside'));"),
              "⚠ Your saved conversation could not be shown; it was put aside as " + file + ".set-aside and a new one started.");
    EXPECT_EQ(host.eval("return document.querySelectorAll('#messages > .msg.earlier').length;"), 0);
    EXPECT_EQ(files_holding("the question that hangs"), (std::vector<std::string>{file + ".set-aside"}));
    host.eval("mireoPage.keepInTranscript('user', 'a new start'); return 0;");
    ASSERT_TRUE(HostDriver::spin_until([&] { return files_holding("a new start") == std::vector<std::string>{file}; }));
}
