// Calls in flight together: each is answered on its own, in the order the exchanges finish.

#include "support/fixture.hpp"
#include "support/raw_server.hpp"

namespace mireo::commands::testing {
namespace {

using Concurrency = CommandsTest;

TEST_F(Concurrency, ASlowCallDoesNotHoldBackAFasterOne) {
    // Declared before the server, whose handler refers to it, so that it is destroyed after the
    // server.
    Gate release_slow;
    RawServer server([&](const RecordedRequest& r, ServerConnection& c) {
        if (r.target == "/slow") {
            release_slow.wait();
            c.send(http_response(200, "slow answer"));
        } else {
            c.send(http_response(500, "fast failure"));
        }
    });
    std::vector<std::string> order;
    auto slow = start("http_post", {{"url", server.url("/slow")}, {"headers", "{}"}, {"body", "1"}});
    auto fast = start("chat_with_openclaw", {{"openclawUrl", server.url("/fast")}, {"token", "t"}, {"message", "m"}});

    // The call started second finishes first, and its failure does not touch the other one.
    EXPECT_EQ(wait(fast), Outcome::failure("OpenClaw returned 500: fast failure"));
    // The slow handler is still waiting at the gate, so an outcome here would have to be a wrong
    // one. The gate makes the order certain without any sleeping.
    EXPECT_FALSE(slow->has_value());
    release_slow.open();
    EXPECT_EQ(wait(slow), Outcome::success("slow answer"));
}

// The server echoes each body, so a mix-up between calls shows as a wrong number: call 7 has to
// get "call 7" back, in whatever order the 40 exchanges end.
TEST_F(Concurrency, ManyCallsAtOnceEachGetTheirOwnAnswer) {
    RawServer server([](const RecordedRequest& r, ServerConnection& c) { c.send(http_response(200, r.body)); });
    std::vector<PendingOutcome> pending;
    for (int i = 0; i < 40; ++i) {
        pending.push_back(start("http_post", {{"url", server.url()}, {"headers", "{}"}, {"body", "call " + std::to_string(i)}}));
    }
    for (int i = 0; i < 40; ++i) EXPECT_EQ(wait(pending[i]), Outcome::success("call " + std::to_string(i)));
}

// The runtime goes away while the server still holds back its reply; the callback must not run
// afterwards, since what it refers to may be gone by then.
TEST(RuntimeLifetime, DestroyingTheRuntimeDropsAnswersStillInFlight) {
    MainQueue main;
    Gate release;
    RawServer server([&](const RecordedRequest&, ServerConnection& c) {
        release.wait();
        c.send(http_response(200, "too late"));
    });
    bool answered = false;
    {
        Runtime runtime(main.poster());
        ASSERT_TRUE(dispatch(runtime, "http_post", {{"url", server.url()}, {"headers", "{}"}, {"body", ""}},
                             [&](Outcome) { answered = true; }));
        // Without this wait the runtime could be destroyed before the request was sent, and the
        // test would pass without a call in flight.
        ASSERT_TRUE(server.wait_for_requests(1));
    }
    release.open();
    // Runs whatever was posted to the main queue, so that a late answer waiting there would be
    // noticed.
    main.run_pending();
    EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace mireo::commands::testing
