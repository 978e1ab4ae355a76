// What the agent waits for the user on, as the link keeps it: the gateway's events and lists in (payloads as
// 2026.9.6 sends them), what the page is told and which answers may leave.
#include <gtest/gtest.h>

#include "asks.hpp"

using namespace mireo::link;
using nlohmann::json;

namespace {

// Shared by the tests in this file: the payload builders below stamp their times from it when they
// are called, and the first test moves it forward without putting it back. Tests should therefore
// use times relative to it and not the literal value.
std::int64_t clock_ms = 1'799'071'845'000;
std::int64_t fake_clock() { return clock_ms; }

// The defaults make an ask of the session the tests treat as Mireo's own, offering two decisions
// and running out 1,800,000 ms after the clock's value at the call. Pass another session, run or
// decision list to vary just that part.
json exec_request(const std::string& id, const std::string& run = "chatcmpl_1",
                  json decisions = {"allow-once", "deny"}, const std::string& session = "agent:main:main") {
    return {{"approvalKind", "exec"},
            {"id", id},
            {"request",
             {{"command", "touch /tmp/x"},
              {"cwd", "/home/u/.openclaw/workspace"},
              {"host", "gateway"},
              {"commandAnalysis", {{"warningLines", {"writes a file"}}, {"riskKinds", json::array()}}},
              {"warningText", nullptr},
              {"allowedDecisions", decisions},
              {"unavailableDecisions", {"allow-always"}},
              {"sessionKey", session},
              {"runId", run},
              {"turnSourceChannel", "webchat"}}},
            {"createdAtMs", clock_ms},
            {"expiresAtMs", clock_ms + 1'800'000}};
}

// The two questions differ on purpose, and the answer cases further down rest on it: `colour`
// takes one answer and, through `isOther`, free text, while `sizes` takes several answers but has
// no `isOther`, so it accepts listed options alone.
json question_request(const std::string& id, const std::string& run = "chatcmpl_2") {
    return {{"id", id},
            {"questions",
             {{{"questionId", "colour"},
               {"header", "Colour"},
               {"question", "Which colour?"},
               {"options", {{{"label", "Red"}}, {{"label", "Blue"}}}},
               {"isOther", true}},
              {{"questionId", "sizes"},
               {"header", "Sizes"},
               {"question", "Which sizes?"},
               {"options", {{{"label", "Small"}}, {{"label", "Large"}}}},
               {"multiSelect", true}}}},
            {"sessionKey", "agent:main:main"},
            {"runId", run},
            {"createdAtMs", clock_ms},
            {"expiresAtMs", clock_ms + 900'000},
            {"status", "pending"}};
}

// "pending <id>" or "settled <id> <outcome>" for each thing the page is told.
std::vector<std::string> told(const std::vector<json>& news) {
    std::vector<std::string> lines;
    for (const json& n : news) {
        // Pending news carries the whole ask under `ask`, while settled news has its id and
        // outcome at the top level. A missing or non-string field makes `get` throw, which fails
        // the test.
        if (n["change"] == "pending") lines.push_back("pending " + n["ask"]["id"].get<std::string>());
        else lines.push_back("settled " + n["id"].get<std::string>() + " " + n["outcome"].get<std::string>());
    }
    return lines;
}

}  // namespace

TEST(Asks, EventsOfTheSessionAreToldOnceAndSettledWithHowTheyEnded) {
    Asks asks(fake_clock);
    EXPECT_EQ(told(asks.on_event("exec.approval.requested", exec_request("a1"))), (std::vector<std::string>{"pending a1"}));
    EXPECT_TRUE(asks.on_event("exec.approval.requested", exec_request("a1")).empty()) << "a repeat is not news";
    // Same kind of event with a new id, so the session key is what keeps it out; run and decisions
    // play no part in the refusal.
    EXPECT_TRUE(asks.on_event("exec.approval.requested", exec_request("other", "r", {"deny"}, "agent:main:telegram:dm:1"))
                    .empty())
        << "another session's ask is not Mireo's to answer";
    EXPECT_TRUE(asks.waiting());

    // A copy, so the checks below don't depend on what later events do to the pending list.
    const json shown = asks.pending()[0];
    EXPECT_EQ(shown["command"], "touch /tmp/x");
    // The warnings come from `commandAnalysis.warningLines`; the null `warningText` in the payload
    // adds no entry.
    EXPECT_EQ(shown["warnings"], json({"writes a file"}));
    EXPECT_EQ(shown["decisions"], json({"allow-once", "deny"}));
    EXPECT_EQ(shown["runId"], "chatcmpl_1");

    EXPECT_EQ(told(asks.on_event("exec.approval.resolved",
                                 {{"id", "a1"}, {"decision", "allow-once"}, {"resolvedBy", "openclaw-control-ui"}})),
              (std::vector<std::string>{"settled a1 allow-once"}));
    EXPECT_FALSE(asks.waiting());

    // Settled by nobody at its expiry time: expired. A question's own status says it.
    asks.on_event("exec.approval.requested", exec_request("a2"));
    // Moves the clock to exactly a2's `expiresAtMs`, so the boundary itself counts as expired. The
    // request has to go in before this step, since its expiry is worked out from the clock. The
    // event still says `deny`, but with `resolvedBy` null at that time the outcome told is
    // `expired`.
    clock_ms += 1'800'000;
    EXPECT_EQ(told(asks.on_event("exec.approval.resolved", {{"id", "a2"}, {"decision", "deny"}, {"resolvedBy", nullptr}})),
              (std::vector<std::string>{"settled a2 expired"}));
    // Built after the clock moved, so this question has 900,000 ms left when it is resolved: the
    // outcome below can come only from its `status`, not from the time.
    asks.on_event("question.requested", question_request("ask_1"));
    EXPECT_EQ(told(asks.on_event("question.resolved", {{"id", "ask_1"}, {"status", "expired"}})),
              (std::vector<std::string>{"settled ask_1 expired"}));
}

TEST(Asks, AListIsReconciledWithTheEventsThatCameWhileItWasOnTheWay) {
    Asks asks(fake_clock);
    asks.on_event("exec.approval.requested", exec_request("known-and-listed"));
    asks.on_event("exec.approval.requested", exec_request("known-gone"));
    // The mark divides what was known before the list was asked for from what came after. It must
    // be taken before the request is sent; taken later, `came-meanwhile` would look like an old
    // ask the list no longer has, and be settled as gone.
    const auto mark = asks.list_asked(AskKind::exec);
    // While the list is on the way: one new request comes (the list was made before it), one listed ask is settled.
    asks.on_event("exec.approval.requested", exec_request("came-meanwhile"));
    // This id was never requested here, yet its settlement has to be remembered: the older list
    // still names it, and it must not come up as pending.
    asks.on_event("exec.approval.resolved", {{"id", "settled-meanwhile"}, {"decision", "deny"}});
    const json list = {exec_request("known-and-listed"), exec_request("settled-meanwhile"), exec_request("new-in-list")};
    // Of the three listed asks one is already known and one already settled, which leaves one to
    // tell. `known-gone` was there before the mark and is not listed, so it ends as `gone`. New
    // asks are told ahead of settled ones.
    EXPECT_EQ(told(asks.on_list(AskKind::exec, mark, list)),
              (std::vector<std::string>{"pending new-in-list", "settled known-gone gone"}));
    std::vector<std::string> ids;
    for (const json& ask : asks.pending()) ids.push_back(ask["id"]);
    // Asks stay in the order they arrived, with those learned from a list added at the end.
    EXPECT_EQ(ids, (std::vector<std::string>{"known-and-listed", "came-meanwhile", "new-in-list"}));

    // Questions come listed under `questions`; only pending ones count.
    json done = question_request("ask_done");
    done["status"] = "answered";
    EXPECT_EQ(told(asks.on_list(AskKind::question, asks.list_asked(AskKind::question),
                                {{"questions", {question_request("ask_2"), done}}})),
              (std::vector<std::string>{"pending ask_2"}));
    // Three approvals and `ask_2` are pending at this point, and forgetting tells the page about
    // each of the four.
    EXPECT_EQ(told(asks.forget_all()).size(), 4u);
    EXPECT_FALSE(asks.waiting());
    // Turned on again, the lists bring them back: they were forgotten here, not settled on the gateway.
    EXPECT_EQ(told(asks.on_list(AskKind::exec, asks.list_asked(AskKind::exec), json::array({exec_request("came-meanwhile")}))),
              (std::vector<std::string>{"pending came-meanwhile"}));
}

TEST(Asks, OnlyAnAnswerTheGatewayOffersForAPendingAskLeaves) {
    Asks asks(fake_clock);
    asks.on_event("exec.approval.requested", exec_request("a1"));
    // This request has no `allowedDecisions`, so the case below that denies it exercises the
    // default choices.
    asks.on_event("plugin.approval.requested",
                  {{"approvalKind", "plugin"},
                   {"id", "plugin:p1"},
                   {"request", {{"title", "Send mail"}, {"description", "to bob"}, {"sessionKey", "agent:main:main"}}},
                   {"createdAtMs", clock_ms},
                   {"expiresAtMs", clock_ms + 30'000}});
    asks.on_event("question.requested", question_request("ask_1"));

    struct Case {
        const char* what;
        json resolve;
        std::string method;  // "" when refused
        json params;         // the call, or a word the refusal must name
    };
    // The cases share one `asks`, and `resolve_call` only builds the call: a1 and ask_1 stay
    // pending after an accepted answer, so later rows can use them again. The overlong answer goes
    // to `colour`, which takes free text, so that its length is the reason for refusal.
    const Case cases[] = {
        {"an offered decision", {{"kind", "exec"}, {"id", "a1"}, {"decision", "allow-once"}}, "exec.approval.resolve",
         {{"decision", "allow-once"}, {"id", "a1"}}},
        {"a decision the gateway did not offer", {{"kind", "exec"}, {"id", "a1"}, {"decision", "allow-always"}}, "",
         "allow-once, deny"},
        {"an id not pending", {{"kind", "exec"}, {"id", "a9"}, {"decision", "deny"}}, "", "a9"},
        {"the id under another kind", {{"kind", "plugin"}, {"id", "a1"}, {"decision", "deny"}}, "", "a1"},
        {"a field of the page's own", {{"kind", "exec"}, {"id", "a1"}, {"decision", "deny"}, {"reviewer", "x"}}, "",
         "`reviewer`"},
        {"a plugin approval without decisions named: allow once or deny",
         {{"kind", "plugin"}, {"id", "plugin:p1"}, {"decision", "deny"}}, "plugin.approval.resolve",
         {{"decision", "deny"}, {"id", "plugin:p1"}}},
        {"options and another answer", {{"kind", "question"}, {"id", "ask_1"},
                                        {"answers", {{"colour", {"Green"}}, {"sizes", {"Small", "Large"}}}}},
         "question.resolve", {{"answers", {{"answers", {{"colour", {"Green"}}, {"sizes", {"Small", "Large"}}}}}}, {"id", "ask_1"}}},
        {"skipped", {{"kind", "question"}, {"id", "ask_1"}, {"skip", true}}, "question.resolve",
         {{"cancel", true}, {"id", "ask_1"}}},
        {"another answer where only options go", {{"kind", "question"}, {"id", "ask_1"},
                                                  {"answers", {{"colour", {"Red"}}, {"sizes", {"Huge"}}}}},
         "", "options only"},
        {"two answers to a one-answer question", {{"kind", "question"}, {"id", "ask_1"},
                                                  {"answers", {{"colour", {"Red", "Blue"}}, {"sizes", {"Small"}}}}},
         "", "one answer"},
        {"a question left unanswered", {{"kind", "question"}, {"id", "ask_1"}, {"answers", {{"colour", {"Red"}}}}}, "",
         "sizes"},
        {"a part the question does not have", {{"kind", "question"}, {"id", "ask_1"},
                                               {"answers", {{"colour", {"Red"}}, {"sizes", {"Small"}}, {"x", {"y"}}}}},
         "", "\"x\""},
        {"an answer too long", {{"kind", "question"}, {"id", "ask_1"},
                                {"answers", {{"colour", {std::string(longest_answer + 1, 'a')}}, {"sizes", {"Small"}}}}},
         "", "bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto call = asks.resolve_call(c.resolve);
        if (c.method.empty()) {
            // An ASSERT leaves the whole test, so the first wrongly accepted answer ends the loop
            // before `error()` is read from a success.
            ASSERT_FALSE(call);
            EXPECT_NE(call.error().text.find(c.params.get<std::string>()), std::string::npos) << call.error().text;
        } else {
            ASSERT_TRUE(call) << call.error().text;
            EXPECT_EQ(call->method, c.method);
            // Compares the whole object, so an extra field sent to the gateway fails as well as a
            // missing one.
            EXPECT_EQ(call->params, c.params);
        }
    }
    EXPECT_TRUE(Asks::is_approval({{"kind", "plugin"}}));
    EXPECT_FALSE(Asks::is_approval({{"kind", "question"}}));
}

TEST(Asks, ACommandTooLongToShowWholeCanOnlyBeDeniedAndAStoppedRunIsDismissed) {
    Asks asks(fake_clock);
    json huge = exec_request("big", "run-7");
    // Ten bytes over the limit, enough to have the shown command cut while `commandLength` below
    // still reports the full length.
    huge["request"]["command"] = std::string(longest_ask_text + 10, 'x');
    asks.on_event("exec.approval.requested", huge);
    asks.on_event("question.requested", question_request("ask_7", "run-7"));
    asks.on_event("exec.approval.requested", exec_request("elsewhere", "run-8"));
    const json shown = asks.pending()[0];
    EXPECT_TRUE(shown["cut"].get<bool>());
    EXPECT_EQ(shown["commandLength"], longest_ask_text + 10);
    // The request offered `allow-once` too; it is withdrawn because the user cannot see the whole
    // command, and `resolve_call` then refuses it.
    EXPECT_EQ(shown["decisions"], json({"deny"}));
    EXPECT_FALSE(asks.resolve_call({{"kind", "exec"}, {"id", "big"}, {"decision", "allow-once"}}));

    // Picks by run id across both kinds: the approval is denied, the question cancelled, and the
    // ask of `run-8` left alone.
    const auto calls = asks.dismiss_calls("run-7");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "exec.approval.resolve");
    EXPECT_EQ(calls[0].params, (json{{"decision", "deny"}, {"id", "big"}}));
    EXPECT_EQ(calls[1].method, "question.resolve");
    EXPECT_EQ(calls[1].params, (json{{"cancel", true}, {"id", "ask_7"}}));
    // An empty run id matches nothing, although asks are still pending here.
    EXPECT_TRUE(asks.dismiss_calls("").empty());
}
