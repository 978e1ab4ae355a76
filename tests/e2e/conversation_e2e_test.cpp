// Turns in the real host against a gateway that refuses the page (as the real one does), so every request goes
// through the host's stream: a gateway that never answers, a stop in the middle of a reply, text as it arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "driver.hpp"
#include "fakes.hpp"

using namespace mireo::e2e;
using nlohmann::json;

namespace {

class Conversation : public ::testing::Test {
protected:
    void SetUp() override {
        use_fresh_home();
        // The engine's idle limit, shortened through its documented setting.
        setenv("MIREO_HTTP_IDLE_SECONDS", "2", 1);
    }
    void TearDown() override { unsetenv("MIREO_HTTP_IDLE_SECONDS"); }

    // Agent bubbles as [text without the note and actions, note, finished].
    static json agents(HostDriver& host) {
        return host.eval(R"(return [...document.querySelectorAll('#messages .msg.agent')].map((m) => [
          [...m.childNodes].filter((n) => !(n.classList && (n.classList.contains('msg-actions') ||
            n.classList.contains('msg-note')))).map((n) => n.textContent).join(''),
          m.querySelector('.msg-note')?.textContent ?? '', !!m.querySelector('.msg-actions')]);)");
    }
};

}  // namespace

TEST_F(Conversation, AGatewayThatNeverAnswersEndsTheTurnWithTheIdleLineAndTheNextMessageGoesOut) {
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    gateway.set_reply({.fragments = {"never"}, .hang = true});
    HostDriver host(widget_override(widget));
    host.use_gateway(gateway.base());

    host.send("Anyone there?");
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.system').length === 1", 30s));
    EXPECT_EQ(host.eval("return document.querySelector('#messages .msg.system').firstChild.textContent;"),
              "⚠ Request failed: timed out: nothing received for 2 s for url (" + gateway.base() +
                  "/v1/chat/completions)");
    EXPECT_EQ(gateway.requests().size(), 1u) << "a request that went quiet is not asked again";

    gateway.set_reply({{"Here now."}, 10});
    host.send("And now?");
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent .msg-actions').length === 1"));
    EXPECT_EQ(agents(host), json::parse(R"([["Here now.", "", true]])"));
    const auto reqs = gateway.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The first message went without its answer: the next request carries none of it.
    EXPECT_EQ(reqs[1].body["messages"], json::parse(R"([{"role":"user","content":"And now?"}])"));
    gateway.release();
}

TEST_F(Conversation, TextGrowsWhileItStreamsAndStopEndsTheTurnAndTheQueuedMessageGoesOut) {
    FakeWidget widget(/*speak_ms=*/5000);
    FakeGateway gateway(/*allow_cors=*/false);
    gateway.set_reply({.fragments = {"First sentence. ", "Second **part**", " never sent."}, .delay_ms = 20,
                       .hold_after = 2});
    HostDriver host(widget_override(widget));
    host.use_gateway(gateway.base());
    ASSERT_TRUE(host.wait_for("document.getElementById('status-dot').classList.contains('connected')"));

    host.send("Tell me more");
    // The bubble shows the text so far while the stream is held open, before its end.
    ASSERT_TRUE(host.wait_for("document.querySelector('#messages .msg.agent')?.textContent === 'First sentence. Second part'"));
    EXPECT_EQ(agents(host), json::parse(R"([["First sentence. Second part", "", false]])"));
    EXPECT_EQ(host.eval("return document.querySelector('#messages .msg.agent strong')?.textContent;"), "part");
    EXPECT_EQ(host.eval("return document.getElementById('send-btn').title;"), "Stop");

    gateway.set_reply({{"Next reply."}, 10});
    host.send("Then this");
    ASSERT_TRUE(HostDriver::spin_until([&] { return !widget.spoken().empty(); }));
    host.click("#send-btn");

    ASSERT_TRUE(HostDriver::spin_until([&] { return gateway.client_hung_up(); })) << "the request was not closed";
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent .msg-actions').length === 2"));
    EXPECT_EQ(agents(host),
              json::parse(R"([["First sentence. Second part", "Stopped.", true], ["Next reply.", "", true]])"));
    // The widget reports what it got on its own way back, which may lag behind the page under load.
    EXPECT_TRUE(HostDriver::spin_until([&] {
        const auto received = widget.received();
        return std::any_of(received.begin(), received.end(),
                           [](const auto& m) { return m.data.value("type", "") == "stopSpeaking"; });
    })) << "the widget was not told to stop speaking";
    const auto reqs = gateway.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body["messages"], json::parse(R"([{"role":"user","content":"Then this"}])"));
    EXPECT_EQ(host.eval("return document.getElementById('send-btn').title;"), "Send");
    gateway.release();
}

TEST_F(Conversation, ALongReplyDrawnAsItStreamsStandsAsTallAsTheSameReplyDrawnAtOnce) {
    // Past 64 KB the streamed bubble keeps the blocks it was drawn in, and the web view skips those out of view at
    // the size they last had.
    FakeWidget widget(/*speak_ms=*/5);
    FakeGateway gateway(/*allow_cors=*/false);
    std::string reply;
    for (int i = 0; i < 1500; ++i) reply += "A sentence with **bold** and `code` in it. And a second one, to be spoken.\n\n";
    ASSERT_GT(reply.size(), 64u * 1024);
    std::vector<std::string> fragments;
    for (size_t at = 0; at < reply.size(); at += 2000) fragments.push_back(reply.substr(at, 2000));
    gateway.set_reply({.fragments = fragments, .delay_ms = 5});
    HostDriver host(widget_override(widget));
    host.use_gateway(gateway.base());

    host.send("A long one");
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent .msg-actions').length === 1", 120s));
    EXPECT_GT(host.eval("return document.querySelectorAll('#messages .msg-chunk.full').length;").get<int>(), 5);
    // Drawn at once as a bubble of its own (addMessage would fold a text this long).
    const json heights = host.eval(R"(const copy = document.createElement('div');
      copy.className = 'msg agent';
      copy.innerHTML = mireoPage.renderMd(mireoPage.conversationHistory[1].content);
      // With the same note and actions row the bubble holds under its text.
      const streamed = document.querySelector('#messages .msg.agent');
      for (const part of streamed.querySelectorAll(':scope > .msg-note, :scope > .msg-actions'))
        copy.appendChild(part.cloneNode(true));
      document.getElementById('messages').appendChild(copy);
      const heights = [streamed.offsetHeight, copy.offsetHeight];
      copy.remove();
      return heights;)");
    EXPECT_EQ(heights[0], heights[1]) << heights.dump();
}

TEST_F(Conversation, TheFirstSentenceOfEveryParagraphReachesTheAvatarWhileTheReplyIsStillStreaming) {
    // Each reply is held right after the text that completes a paragraph's first sentence (and begins the next):
    // that sentence must reach the avatar before the gateway writes anything more.
    struct Case {
        std::string name;
        std::vector<std::string> fragments;
        std::vector<size_t> holds;
        std::vector<std::string> spoken_while_held;  // one per hold
        std::vector<std::string> all_spoken;
    };
    const std::vector<Case> cases = {
        {"three paragraphs",
         {"The first paragraph opens here.", " It", " closes with this.", "\n\n", "The second paragraph is here.", " It",
          " has two sentences.", "\n\n", "The third one ends the reply.", " Goodbye", " for now."},
         {2, 6, 10},
         {"The first paragraph opens here.", "The second paragraph is here.", "The third one ends the reply."},
         {"The first paragraph opens here.", "It closes with this.", "The second paragraph is here.",
          "It has two sentences.", "The third one ends the reply.", "Goodbye for now."}},
        {"Chinese",
         {"你好！", "我是", "你的助手。", "今天", "我可以帮你回答问题。\n\n", "第二段开始了。", "然后", "继续说。"},
         {2, 7},
         {"你好！", "第二段开始了。"},
         {"你好！", "我是你的助手。", "今天我可以帮你回答问题。", "第二段开始了。", "然后继续说。"}},
    };
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    HostDriver host(widget_override(widget));
    host.use_gateway(gateway.base());
    ASSERT_TRUE(host.wait_for("document.getElementById('status-dot').classList.contains('connected')"));

    for (size_t turn = 0; turn < cases.size(); ++turn) {
        const Case& c = cases[turn];
        SCOPED_TRACE(c.name);
        gateway.set_reply({.fragments = c.fragments, .delay_ms = 20, .holds = c.holds});
        const size_t before = widget.spoken().size();
        host.send("Tell me, " + c.name);
        for (size_t point = 0; point < c.holds.size(); ++point) {
            ASSERT_TRUE(HostDriver::spin_until([&] { return gateway.holding() == static_cast<int>(point); }, 30s))
                << "the stream did not reach hold " << point;
            const auto spoken = [&] {
                const auto all = widget.spoken();
                return std::find(all.begin() + before, all.end(), c.spoken_while_held[point]) != all.end();
            };
            EXPECT_TRUE(HostDriver::spin_until(spoken, 15s))
                << "\"" << c.spoken_while_held[point] << "\" did not reach the avatar while the stream was held";
            gateway.release_hold();
        }
        ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent .msg-actions').length === " +
                                  std::to_string(turn + 1)));
        ASSERT_TRUE(HostDriver::spin_until([&] { return widget.spoken().size() >= before + c.all_spoken.size(); }));
        const auto all = widget.spoken();
        EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.all_spoken);
    }
}

TEST_F(Conversation, TheAvatarStartsOnTheFirstClauseOfALongFirstSentenceWhileTheSentenceStillArrives) {
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    // A word at a time; the stream holds after "including the", before the first sentence has ended. The comma of
    // the number is no pause; the dash after 40 characters is.
    const std::vector<std::string> words = {"The ", "trip ", "costs ", "about ", "1,250 ", "euros ", "for ", "both ", "of ",
                                            "you ", "\u2013 ", "including ", "the ", "two ", "night ", "trains. ",
                                            "Enjoy ", "Lyon."};
    gateway.set_reply({.fragments = words, .delay_ms = 20, .holds = {13}});
    HostDriver host(widget_override(widget));
    host.use_gateway(gateway.base());
    ASSERT_TRUE(host.wait_for("document.getElementById('status-dot').classList.contains('connected')"));

    host.send("How much is the trip?");
    // Spoken while the stream waits before the sentence's last word.
    ASSERT_TRUE(HostDriver::spin_until([&] { return !widget.spoken().empty() && gateway.holding() == 0; }));
    EXPECT_EQ(widget.spoken().front(), "The trip costs about 1,250 euros for both of you \u2013");
    EXPECT_EQ(host.eval("return document.querySelector('#messages .msg.agent').textContent.includes('trains.');"), false);

    gateway.release_hold();
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent .msg-actions').length === 1"));
    ASSERT_TRUE(HostDriver::spin_until([&] { return widget.spoken().size() == 3; }));
    EXPECT_EQ(widget.spoken(), (std::vector<std::string>{"The trip costs about 1,250 euros for both of you \u2013",
                                                         "including the two night trains.", "Enjoy Lyon."}));
}

// A message whose turn failed is sent again by its line's button, pressed as a user does: the same text, once,
// through the host's door as the first try went; the reply comes, and the button is gone.
TEST_F(Conversation, SendAgainSendsTheFailedMessageOnceMoreThroughTheHost) {
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    gateway.set_token("the-right-token");
    HostDriver host(widget_override(widget));
    host.use_gateway(gateway.base());

    host.send("Are you there?");
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.system .msg-line-btn').length === 1"));
    EXPECT_EQ(host.eval("const line = document.querySelector('#messages .msg.system');"
                        " return [line.firstChild.textContent, line.querySelector('.msg-link').textContent,"
                        " line.querySelector('.msg-line-btn').textContent];"),
              json::array({"⚠ HTTP 401: Unauthorized", "Check it in Settings", "Send again"}));
    ASSERT_EQ(gateway.requests().size(), 1u);

    gateway.set_token("");
    gateway.set_reply({{"Yes, ", "here I am."}, 10});
    host.click("#messages .msg.system .msg-line-btn");
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent .msg-actions').length === 1"));
    EXPECT_EQ(agents(host), json::parse(R"([["Yes, here I am.", "", true]])"));
    const auto reqs = gateway.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body["messages"], json::parse(R"([{"role":"user","content":"Are you there?"}])"))
        << "the failed message went again, and only once";
    EXPECT_EQ(host.eval("return [document.querySelectorAll('#messages .msg-line-btn').length,"
                        " [...document.querySelectorAll('#messages .msg.user')].map((m) => m.textContent)];"),
              json::parse(R"([0, ["Are you there?", "Are you there?"]])"));
}
