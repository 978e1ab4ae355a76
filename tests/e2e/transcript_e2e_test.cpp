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
        return host.eval(R"(return [...document.querySelectorAll('#messages > .msg')].map((m) => [
          [...m.classList].filter((c) => c !== 'msg').join(' '),
          [...m.childNodes].filter((n) => !(n.classList && (n.classList.contains('msg-actions') ||
            n.classList.contains('msg-note') || n.classList.contains('msg-hint')))).map((n) => n.textContent).join('')]);)");
    }

    static void three_turns(HostDriver& host, FakeGateway& gateway) {
        for (int i = 1; i <= 3; ++i) {
            gateway.set_reply({{"Answer " + std::to_string(i) + "."}, 5});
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
        host.eval("mireoPage.updateConfig({ conversationMemory: 'mireo' }); return 0;");
        three_turns(host, gateway);
    }
    HostDriver restarted(widget_override(widget));
    ASSERT_TRUE(restarted.wait_for("document.querySelectorAll('#messages > .msg.earlier').length === 6"));
    gateway.set_reply({{"Fourth."}, 5});
    restarted.eval("mireoPage.sendMessage('Question 4'); return 0;");
    ASSERT_TRUE(restarted.wait_for("!mireoPage.processing && document.querySelectorAll('#messages .msg.agent:not(.earlier) .msg-actions').length === 1"));
    const json messages = gateway.requests().back().body["messages"];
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
    first_start(widget, gateway);
    const std::string sly = R"(" data-x='1'><img src=x onerror="window.__ran=1"></body><script>window.__ran=2</script> &amp; done)";
    {
        std::ofstream out(home_ + "/.local/share/mireo/transcript.jsonl", std::ios::trunc);
        out << json{{"role", "user"}, {"text", "Plain question"}, {"at", 1}}.dump() << "\n"
            << json{{"role", "assistant"}, {"text", sly}, {"at", 2}}.dump() << "\n";
    }
    const std::string probe = R"(
      document.addEventListener('DOMContentLoaded', () => {
        window.__atParsed = document.querySelectorAll('#messages > .msg.earlier').length;
      });)";
    HostDriver restarted(std::string(widget_override(widget)) + probe);
    ASSERT_TRUE(restarted.wait_for("document.querySelectorAll('#messages > .msg.earlier').length === 2"));
    EXPECT_EQ(restarted.eval("return window.__atParsed;"), 2) << "the entries were in the list before the page's first frame";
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
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string("\x00\x01garbage\n\xff\xfe\n", 14);
    HostDriver restarted(widget_override(widget));
    ASSERT_TRUE(restarted.wait_for("document.querySelectorAll('#messages > .msg.system').length >= 1"));
    EXPECT_EQ(bubbles(restarted), json::array({json::array({"system", "⚠ Your saved conversation was damaged; it was put aside as " +
                                                                          file + ".damaged and a new one started."})}));
    EXPECT_TRUE(fs::exists(file + ".damaged"));
    gateway.set_reply({{"Fresh answer."}, 5});
    restarted.eval("mireoPage.sendMessage('Fresh question'); return 0;");
    ASSERT_TRUE(restarted.wait_for("!mireoPage.processing && document.querySelectorAll('#messages .msg.agent .msg-actions').length === 1"));
    EXPECT_EQ(files_holding("Fresh question"), std::vector<std::string>{file});
}
