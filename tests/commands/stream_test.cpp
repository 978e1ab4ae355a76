// The streamed form of http_post: pieces as the body arrives, then one final answer.

#include "support/fixture.hpp"
#include "support/raw_server.hpp"
#include "http_client.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace mireo::commands::testing {
namespace {

// Everything one stream delivered, as seen on the main thread.
struct Received {
    // Kept apart rather than appended to one string, so that tests can also check single pieces or
    // that none came.
    std::vector<std::string> pieces;
    // Stays empty until the final answer, which is what the tests wait for; after a cancel it must
    // remain empty.
    std::optional<Outcome> outcome;

    // Tests mostly compare the joined text, because where the pieces are split depends on how the
    // data arrives.
    std::string joined() const {
        std::string all;
        for (const std::string& p : pieces) all += p;
        return all;
    }
};

// Opens streams and pumps the main queue. The posted closures run on the test thread inside
// wait_for or run_pending, so a test that does neither sees no progress.
class Streams : public CommandsTest {
protected:
    // Returns without waiting for any answer. The callbacks share ownership of the result, so one
    // that runs late still writes into a live object. When `control` is given it receives the
    // stream's handle, and `after_piece` runs on each delivery.
    std::shared_ptr<Received> open(const std::string& url, std::shared_ptr<StreamControl>* control = nullptr,
                                   std::function<void(Received&)> after_piece = {}) {
        auto received = std::make_shared<Received>();
        auto handle = start_stream(
            *runtime, {{"url", url}, {"headers", R"({"Content-Type":"text/plain"})"}, {"body", "ask"}},
            [received, after_piece](std::string piece) {
                // Stored before the hook runs, so that the hook already sees the new piece.
                received->pieces.push_back(std::move(piece));
                if (after_piece) after_piece(*received);
            },
            [received](Outcome o) { received->outcome = std::move(o); });
        EXPECT_NE(handle, nullptr);
        if (control != nullptr) *control = handle;
        return received;
    }

    // False means the queue's default time of 20 seconds ran out. Callers assert on it, since they
    // go on to read an outcome that would otherwise be empty.
    bool wait_for(const std::function<bool()>& condition) { return main.run_until(condition); }
};

// Announces no length: the body ends with a zero-sized chunk, and a connection closed before that
// chunk is a broken body.
constexpr const char* kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

// Frames data as one chunk: the size in hexadecimal, a line break, the data, a line break. The ten
// bytes of "data: one\n" get the size line "a".
std::string chunk(std::string_view data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

TEST_F(Streams, PiecesArriveInOrderAsTheyAreWrittenThenTheStreamCompletes) {
    // The gates are declared before the server and so outlive it, as its handler holds references
    // to them.
    Gate second;
    Gate third;
    RawServer server([&](const RecordedRequest&, ServerConnection& c) {
        c.send(std::string(kChunkedHead) + chunk("data: one\n"));
        second.wait();
        c.send(chunk("data: two\n"));
        third.wait();
        c.send(chunk("data: three\n") + "0\r\n\r\n");
    });
    auto received = open(server.url("/v1/chat/completions"));
    // Each write is released only once the one before it has reached the main thread.
    ASSERT_TRUE(wait_for([&] { return received->joined() == "data: one\n"; }));
    second.open();
    ASSERT_TRUE(wait_for([&] { return received->joined() == "data: one\ndata: two\n"; }));
    // The third write is still held back, so the stream must not have completed yet.
    EXPECT_FALSE(received->outcome.has_value());
    third.open();
    ASSERT_TRUE(wait_for([&] { return received->outcome.has_value(); }));
    // A completed stream carries no text in its outcome, as the body has already gone out in
    // pieces.
    EXPECT_EQ(*received->outcome, Outcome::success(""));
    EXPECT_EQ(received->joined(), "data: one\ndata: two\ndata: three\n");

    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, "ask");
    EXPECT_EQ(server.requests()[0].value("Content-Type"), "text/plain");
}

TEST_F(Streams, ACharacterSplitAcrossWritesArrivesWhole) {
    Gate rest;
    RawServer server([&](const RecordedRequest&, ServerConnection& c) {
        c.send(std::string(kChunkedHead) + chunk("a\xE2\x82"));  // the first two bytes of the euro sign
        rest.wait();
        // The first byte completes the euro sign. The four bytes of the emoji are then split over
        // two chunks, two bytes each.
        c.send(chunk("\xAC b \xF0\x9F") + chunk("\x98\x80") + "0\r\n\r\n");
    });
    auto received = open(server.url());
    // Only "a" may show up; the two bytes of the unfinished character have to be held back until
    // the third arrives.
    ASSERT_TRUE(wait_for([&] { return received->joined() == "a"; }));
    rest.open();
    ASSERT_TRUE(wait_for([&] { return received->outcome.has_value(); }));
    EXPECT_EQ(*received->outcome, Outcome::success(""));
    EXPECT_EQ(received->joined(), "a\xE2\x82\xAC b \xF0\x9F\x98\x80");
    // These bytes are U+FFFD in UTF-8, which would appear if half a character were decoded on its
    // own.
    for (const std::string& piece : received->pieces) EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos);
}

struct BrokenBody {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    std::string name;
    // The whole response as sent, status line and headers included.
    std::string raw;
};

void PrintTo(const BrokenBody& c, std::ostream* os) { *os << c.name; }

class StreamsBreakingOff : public Streams, public ::testing::WithParamInterface<BrokenBody> {};

TEST_P(StreamsBreakingOff, EndInAnErrorAfterWhatDidArrive) {
    // GetParam is static, which is why the handler can call it without capturing anything.
    RawServer server([](const RecordedRequest&, ServerConnection& c) { c.send(GetParam().raw); });
    auto received = open(server.url("/s"));
    ASSERT_TRUE(wait_for([&] { return received->outcome.has_value(); }));
    EXPECT_EQ(*received->outcome,
              Outcome::failure("Request failed: error decoding response body for url (" + server.url("/s") + ")"));
    // The same for all cases: the two bytes of the cut character are neither delivered nor
    // replaced.
    EXPECT_EQ(received->joined(), "partial");
}

// The bodies stop after 7 of 100 bytes, after a full chunk without the closing zero chunk, and
// after 9 of 100 bytes, the last two being an unfinished character.
INSTANTIATE_TEST_SUITE_P(
    Streams, StreamsBreakingOff,
    ::testing::Values(BrokenBody{"ShortOfContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"},
                      BrokenBody{"NoChunkedTerminator", std::string(kChunkedHead) + chunk("partial")},
                      BrokenBody{"CutInsideACharacter", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial\xE2\x82"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Streams, FailuresBeforeTheBodyUseThePostTexts) {
    // With no listener on the port the connection itself fails, before any response exists.
    const std::string dead = "http://127.0.0.1:" + std::to_string(unused_port());
    auto refused = open(dead + "/x");
    // The byte FF never occurs in valid UTF-8, so the error text must show it as U+FFFD, the bytes
    // EF BF BD expected below.
    RawServer server([](const RecordedRequest&, ServerConnection& c) { c.send(http_response(503, "busy \xFF")); });
    auto rejected = open(server.url());
    ASSERT_TRUE(wait_for([&] { return refused->outcome && rejected->outcome; }));
    EXPECT_EQ(*refused->outcome, Outcome::failure("Request failed: error sending request for url (" + dead + "/x)"));
    EXPECT_EQ(*rejected->outcome, Outcome::failure("HTTP 503: busy \xEF\xBF\xBD"));
    EXPECT_TRUE(refused->pieces.empty());
    // The body of an error status goes into the failure text and is not delivered as pieces.
    EXPECT_TRUE(rejected->pieces.empty());
}

TEST_F(Streams, TwoStreamsAtOnceKeepTheirOwnPieces) {
    Gate a_second;
    Gate b_second;
    RawServer server([&](const RecordedRequest& r, ServerConnection& c) {
        // The target picks both the texts and the gate, so each response can be held back on its
        // own.
        const bool is_a = r.target == "/a";
        c.send(std::string(kChunkedHead) + chunk(is_a ? "A1 " : "B1 "));
        (is_a ? a_second : b_second).wait();
        c.send(chunk(is_a ? "A2" : "B2") + "0\r\n\r\n");
    });
    auto a = open(server.url("/a"));
    auto b = open(server.url("/b"));
    // Both first pieces must be in while both responses are still open, which proves that the
    // streams overlap.
    ASSERT_TRUE(wait_for([&] { return a->joined() == "A1 " && b->joined() == "B1 "; }));
    // The stream opened last finishes first, so neither may depend on the other's end.
    b_second.open();
    ASSERT_TRUE(wait_for([&] { return b->outcome.has_value(); }));
    a_second.open();
    ASSERT_TRUE(wait_for([&] { return a->outcome.has_value(); }));
    EXPECT_EQ(a->joined(), "A1 A2");
    EXPECT_EQ(b->joined(), "B1 B2");
    EXPECT_EQ(*a->outcome, Outcome::success(""));
    EXPECT_EQ(*b->outcome, Outcome::success(""));
}

TEST_F(Streams, CancelStopsTheTransferAndNothingMoreIsDelivered) {
    Gate rest;
    // Atomic because the server's handler sets it while the test thread reads it.
    std::atomic<bool> client_closed = false;
    RawServer server([&](const RecordedRequest&, ServerConnection& c) {
        c.send(std::string(kChunkedHead) + chunk("first"));
        rest.wait();
        // The body never ends, so only the cancel can make the client hang up.
        c.send(chunk("second"));
        client_closed = c.wait_for_peer_close();
    });
    std::shared_ptr<StreamControl> control;
    // Cancels from inside the delivery of the first piece. The hook holds `control` by reference,
    // and open has filled it by then, because pieces are delivered only once the test waits.
    auto received = open(server.url(), &control, [&](Received&) { control->cancel(); });
    ASSERT_TRUE(wait_for([&] { return !received->pieces.empty(); }));
    // Opened only after the cancel, so that "second" is written to a stream that has already been
    // cancelled.
    rest.open();
    ASSERT_TRUE(wait_for([&] { return client_closed.load(); }));
    // Runs anything still queued, so that a late piece or outcome would show up in the checks
    // below.
    main.run_pending();
    EXPECT_EQ(received->pieces, std::vector<std::string>{"first"});
    // A cancelled stream reports neither success nor failure.
    EXPECT_FALSE(received->outcome.has_value());
    control->cancel();  // a second cancel is harmless
}

// The engine's idle limit, shortened for the test through its environment setting.
class IdleLimit : public Streams {
protected:
    // The runtime is a member and already exists when SetUp runs, so this works only as long as
    // the limit is read later than the runtime's construction.
    void SetUp() override {
        ::setenv("MIREO_HTTP_IDLE_SECONDS", "1", 1);
        Streams::SetUp();
    }
    // Removes the setting again so that later tests in the same process get the default limit.
    void TearDown() override {
        Streams::TearDown();
        ::unsetenv("MIREO_HTTP_IDLE_SECONDS");
    }
};

TEST_F(IdleLimit, AServerThatGoesQuietEndsTheExchangeAndIsHungUpOn) {
    std::atomic<int> hung_up = 0;
    RawServer server([&](const RecordedRequest& r, ServerConnection& c) {
        // "/silent" never answers; "/stalls" sends its head and a first piece, then nothing more.
        if (r.target == "/stalls") c.send(std::string(kChunkedHead) + chunk("partial"));
        // Waiting here keeps the connection open, so the exchange has to be ended by the client's
        // limit and not by the server closing.
        if (c.wait_for_peer_close()) ++hung_up;
    });
    const std::string idle = "Request failed: timed out: nothing received for 1 s for url (";
    // The plain, unstreamed call is bound by the same limit and reports it with the same text.
    const Outcome silent_post =
        call("http_post", {{"url", server.url("/silent")}, {"headers", "{}"}, {"body", "ask"}});
    EXPECT_EQ(silent_post, Outcome::failure(idle + server.url("/silent") + ")"));

    auto silent = open(server.url("/silent"));
    auto stalls = open(server.url("/stalls"));
    ASSERT_TRUE(wait_for([&] { return silent->outcome && stalls->outcome; }));
    EXPECT_EQ(*silent->outcome, Outcome::failure(idle + server.url("/silent") + ")"));
    EXPECT_EQ(*stalls->outcome, Outcome::failure(idle + server.url("/stalls") + ")"));
    EXPECT_TRUE(silent->pieces.empty());
    // What arrived before the silence is still delivered, although the stream ends in a failure.
    EXPECT_EQ(stalls->joined(), "partial");
    // One hang-up each for the plain call, the silent stream and the stalled one.
    ASSERT_TRUE(wait_for([&] { return hung_up.load() == 3; }));
}

TEST_F(IdleLimit, ASlowAnswerThatKeepsArrivingIsNeverCut) {
    RawServer server([](const RecordedRequest&, ServerConnection& c) {
        c.send(kChunkedHead);
        // Three times the limit in all, but never a second without data.
        for (int i = 0; i < 12; ++i) {
            // A quarter of the limit, which leaves room for a slow machine; a pause near one
            // second would trip it.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            c.send(chunk("."));
        }
        c.send("0\r\n\r\n");
    });
    auto received = open(server.url());
    ASSERT_TRUE(wait_for([&] { return received->outcome.has_value(); }));
    EXPECT_EQ(*received->outcome, Outcome::success(""));
    EXPECT_EQ(received->joined(), std::string(12, '.'));
}

TEST_F(IdleLimit, WhileHeldAQuietServerIsWaitedForAndOnceLetGoTheLimitRunsAgain) {
    RawServer server([](const RecordedRequest& r, ServerConnection& c) {
        c.send(std::string(kChunkedHead) + chunk("a"));
        // Quiet for over twice the limit (the other side waits for its user), then the rest; "/quiet" stays quiet.
        if (r.target == "/quiet") return void(c.wait_for_peer_close());
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        c.send(chunk("b") + "0\r\n\r\n");
    });
    // Set on the runtime, not on a stream, and before the stream is opened.
    runtime->hold_idle_limits(true);
    auto held = open(server.url("/waits"));
    ASSERT_TRUE(wait_for([&] { return held->outcome.has_value(); }));
    EXPECT_EQ(*held->outcome, Outcome::success(""));
    // With the limit running, the stream would have failed after one second with only "a".
    EXPECT_EQ(held->joined(), "ab");

    // From here the one-second limit counts again. The server keeps "/quiet" open until the client
    // closes it, so nothing but the limit can end that stream.
    runtime->hold_idle_limits(false);
    auto quiet = open(server.url("/quiet"));
    ASSERT_TRUE(wait_for([&] { return quiet->outcome.has_value(); }));
    EXPECT_EQ(*quiet->outcome, Outcome::failure("Request failed: timed out: nothing received for 1 s for url (" +
                                                server.url("/quiet") + ")"));
}

TEST(IdleLimitSetting, IsTwoMinutesUnlessAWholeNumberOfSecondsIsSet) {
    // A null value stands for an unset variable. Only "5" is taken as given; empty, zero,
    // negative, fractional and non-numeric values fall back to 120. So does 99999999999, although
    // a 64-bit long could hold it.
    const std::pair<const char*, long> cases[] = {
        {nullptr, 120}, {"", 120}, {"5", 5}, {"0", 120}, {"-3", 120}, {"2.5", 120}, {"ten", 120}, {"99999999999", 120}};
    for (const auto& [value, seconds] : cases) {
        if (value == nullptr) ::unsetenv("MIREO_HTTP_IDLE_SECONDS");
        else ::setenv("MIREO_HTTP_IDLE_SECONDS", value, 1);
        // The expected value changes from case to case within one process, so the function has to
        // read the environment on every call. A null pointer must not be streamed as text, hence
        // the substitute.
        EXPECT_EQ(idle_limit_seconds(), seconds) << (value ? value : "(unset)");
    }
    ::unsetenv("MIREO_HTTP_IDLE_SECONDS");
}

}  // namespace
}  // namespace mireo::commands::testing
