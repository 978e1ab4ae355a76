// Taking a question that went without its answer back out of the gateway's session, with no page to do it: its
// record found among the session's newest, the session rewound to before it, each step asked again for a while.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "shell/question_takeback.hpp"

using namespace mireo::host;
using nlohmann::json;

namespace {

// Answers the calls with what the test queued, in order, and runs the taker's "later" at once when asked.
struct ScriptedLink : GatewayLink {
    // Used up from the front, one for each request. Once it is empty, a request is answered as if
    // the link were not live, so a test with no answers plays a dead link.
    std::deque<std::pair<bool, json>> answers;
    std::vector<std::pair<std::string, json>> calls;
    mireo::Result<void> configure(Settings) override { return {}; }
    json status() override { return {{"state", "live"}}; }
    // Answers before it returns, so a whole exchange runs inside the first call. The call is
    // recorded first, which means that requests the queue has no answer for are counted too.
    void request(std::string method, json params, std::chrono::milliseconds, PendingReply answer) override {
        calls.emplace_back(std::move(method), std::move(params));
        if (answers.empty()) return answer(false, "the link to the gateway is not live (connecting)");
        // The answer is moved out and removed from the queue before the callback runs, because the
        // callback may send the next request from within and must find the next answer in front.
        auto [ok, value] = std::move(answers.front());
        answers.pop_front();
        answer(ok, std::move(value));
    }
    json pending_asks() override { return json::array(); }
    void resolve_ask(json, PendingReply answer) override { answer(false, "nothing is asked here"); }
    void dismiss_asks(const std::string&) override {}
};

// A message whose content is a list of typed parts. The id under "__openclaw" is what a rewind
// later names as its entryId.
json row(const std::string& role, const std::string& text, const std::string& id) {
    return {{"role", role}, {"content", json::array({{{"type", "text"}, {"text", text}}})}, {"__openclaw", {{"id", id}}}};
}

json history(std::vector<json> rows) { return {{"messages", std::move(rows)}}; }

}  // namespace

TEST(QuestionTakeBack, TheNewestQuestionWithTheTextIsTheRecordAndNoOlderOne) {
    struct Case {
        const char* what;
        std::vector<json> rows;
        std::string expected;
    };
    // Rows run from oldest to newest. Replies are passed over and the newest user row alone
    // decides: in the second case "tell me" is there as e-1, but "other" came after it, so the
    // result is empty.
    const Case cases[] = {
        {"the newest question, its aborted reply after it",
         {row("user", "tell me", "e-1"), row("assistant", "told", "e-2"), row("user", "tell me", "e-3"), row("assistant", "Once", "e-4")},
         "e-3"},
        {"another question after it: not ours to take back", {row("user", "tell me", "e-1"), row("user", "other", "e-2")}, ""},
        {"not there yet", {row("user", "older", "e-1"), row("assistant", "answer", "e-2")}, ""},
        {"content as a plain text", {{{"role", "user"}, {"content", "tell me"}, {"__openclaw", {{"id", "e-9"}}}}}, "e-9"},
        {"no rows", {}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(QuestionTakeBack::record_of(json(c.rows), "tell me"), c.expected) << c.what;
}

TEST(QuestionTakeBack, TheRecordIsWaitedForAndARewindRefusedForNowIsAskedAgain) {
    ScriptedLink link;
    std::vector<std::chrono::milliseconds> waits;
    // Runs the delayed step at once and notes the delay, so the retries take no real time and can
    // be counted.
    QuestionTakeBack taker(link, [&](std::chrono::milliseconds delay, std::function<void()> fn) {
        waits.push_back(delay);
        fn();
    });
    // Two answers make the taker wait: a history without the question, and a rewind refused as
    // UNAVAILABLE. That gives four calls, two for the history and two for the rewind, with two
    // waits between them.
    link.answers = {
        {true, history({row("user", "older", "e-1")})},                       // the record has not come yet
        {true, history({row("user", "older", "e-1"), row("user", "tell me", "e-2")})},
        {false, "the gateway answered sessions.rewind with an error: Rewind is unavailable while the agent is working. (UNAVAILABLE)"},
        {true, {{"editorText", ""}}},
    };
    bool done = false;
    taker.take_back({"agent:main:main", "tell me"}, [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(taker.in_progress(), 0u);
    ASSERT_EQ(link.calls.size(), 4u);
    EXPECT_EQ(link.calls[0], (std::pair<std::string, json>{"chat.history", {{"sessionKey", "agent:main:main"}, {"limit", 20}}}));
    EXPECT_EQ(link.calls[1].first, "chat.history");
    // The id e-2 comes from the second history, the first one that held the question.
    EXPECT_EQ(link.calls[2], (std::pair<std::string, json>{"sessions.rewind", {{"sessionKey", "agent:main:main"}, {"entryId", "e-2"}}}));
    EXPECT_EQ(link.calls[3].first, "sessions.rewind");
    EXPECT_EQ(waits.size(), 2u);
}

TEST(QuestionTakeBack, ALinkThatIsNotLiveOrARefusalForGoodEndsItSaidOnce) {
    // The first pass queues nothing, so the history request meets a dead link and ends it after
    // one call. The second finds e-2 but is refused with INVALID_REQUEST, which ends it after two.
    for (const bool refused_for_good : {false, true}) {
        ScriptedLink link;
        QuestionTakeBack taker(link, [](std::chrono::milliseconds, std::function<void()> fn) { fn(); });
        if (refused_for_good)
            link.answers = {{true, history({row("user", "tell me", "e-2")})},
                            {false, "the gateway answered sessions.rewind with an error: session not found (INVALID_REQUEST)"}};
        // A counter instead of a flag, so that a second report of the end would show.
        int done = 0;
        taker.take_back({"agent:main:main", "tell me"}, [&] { ++done; });
        EXPECT_EQ(done, 1) << refused_for_good;
        EXPECT_EQ(link.calls.size(), refused_for_good ? 2u : 1u);
    }
}
