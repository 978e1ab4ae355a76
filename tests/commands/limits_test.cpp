// What the commands refuse to take from the page or the server: malformed headers, answers too large to hold,
// a stream reader that falls behind; and what they never let out: passwords in error texts, sockets to children.

#include "engine.hpp"
#include "support/fixture.hpp"
#include "support/raw_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <set>

namespace mireo::commands::testing {
namespace {

json post_args(const std::string& url, const std::string& headers, const std::string& body = "x") {
    return {{"url", url}, {"headers", headers}, {"body", body}};
}

std::string headers_error(const std::string& reason, const std::string& command = "http_post") {
    return "invalid args `headers` for command `" + command + "`: " + reason;
}

TEST(InputFaults, HeadersThatAreNotAnObjectOfTextsAreAnArgumentErrorAndNothingIsSent) {
    struct Case {
        std::string headers, error;
    };
    const std::string not_object = "expected the JSON text of an object of header texts, found ";
    const Case cases[] = {
        {R"({"X-A":"1","Content-Type":2})", "header `Content-Type`: invalid type: integer `2`, expected a string"},
        {R"({"Authorization":null})", "header `Authorization`: invalid type: null, expected a string"},
        {R"({"X-List":["a"]})", "header `X-List`: invalid type: array, expected a string"},
        {R"({"X-On":true})", "header `X-On`: invalid type: boolean `true`, expected a string"},
        {"not json", not_object + "text that is not JSON"},
        {R"({"X-A":"1"} trailing)", not_object + "text that is not JSON"},
        {R"(["X-A","1"])", not_object + "array"},
        {R"("X-A")", not_object + "string"},
        {"null", not_object + "null"},
        {"42", not_object + "integer `42`"},
    };
    MainQueue main;
    Runtime runtime(main.poster());
    RawServer server([](const RecordedRequest&, ServerConnection& c) { c.send(http_response(200, "sent")); });
    for (const Case& c : cases) {
        for (const char* command : {"http_post", "http_post_stream"}) {
            auto answer = std::make_shared<std::optional<Outcome>>();
            const json args = post_args(server.url(), c.headers);
            const auto done = [answer](Outcome o) { *answer = std::move(o); };
            if (std::string_view(command) == "http_post")
                dispatch(runtime, command, args, done);
            else
                EXPECT_EQ(start_stream(runtime, args, [](std::string) {}, done), nullptr);
            ASSERT_TRUE(main.run_until([&] { return answer->has_value(); }));
            EXPECT_EQ(**answer, Outcome::failure(headers_error(c.error, command))) << c.headers;
        }
    }
    EXPECT_EQ(server.connections(), 0u) << "no request went out";
}

class Limits : public CommandsTest {};

TEST_F(Limits, EmptyHeadersTextSendsNoHeaderOfThePage) {
    RawServer server([](const RecordedRequest&, ServerConnection& c) { c.send(http_response(200, "fine")); });
    EXPECT_EQ(call("http_post", post_args(server.url(), "")), Outcome::success("fine"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.requests()[0].has("Content-Type"));
    EXPECT_EQ(server.requests()[0].value("Accept"), "*/*");
}

TEST_F(Limits, UserNameAndPasswordInTheAddressNeverReachAnErrorText) {
    const std::string port = std::to_string(unused_port());
    EXPECT_EQ(call("http_post", post_args("http://alice:s3cret@127.0.0.1:" + port + "/p", "{}")),
              Outcome::failure("Request failed: error sending request for url (http://***@127.0.0.1:" + port + "/p)"));
    EXPECT_EQ(call("http_post", post_args("http://token@127.0.0.1:" + port + "/?a=b@c", "{}")),
              Outcome::failure("Request failed: error sending request for url (http://***@127.0.0.1:" + port +
                               "/?a=b@c)"));
    EXPECT_EQ(call("chat_with_openclaw",
                   {{"openclawUrl", "http://u:pw@127.0.0.1:" + port}, {"token", "t"}, {"message", "hi"}}),
              Outcome::failure("Failed to reach OpenClaw: error sending request for url (http://***@127.0.0.1:" +
                               port + "/v1/chat/completions)"));
    EXPECT_EQ(call("http_post", post_args("ftp://me:pw@127.0.0.1/file", "{}")),
              Outcome::failure("Request failed: builder error for url (ftp://***@127.0.0.1/file)"));
}

// Sends `total` bytes of body after `head`, as fast as the client takes them; records how much got out.
RawServer::Handler big_answer(std::string head, size_t total, std::atomic<size_t>& sent) {
    return [head, total, &sent](const RecordedRequest&, ServerConnection& c) {
        if (!c.send(head)) return;
        const std::string block(64 * 1024, 'a');
        for (size_t left = total; left > 0;) {
            const size_t n = std::min(left, block.size());
            if (!c.send(std::string_view(block).substr(0, n))) return;
            sent += n;
            left -= n;
        }
    };
}

std::string length_head(int status, size_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
}

TEST_F(Limits, AnAnswerOver16MiBEndsTheTransferWithASizeError) {
    constexpr size_t limit = 16 * 1024 * 1024;
    constexpr size_t huge = 100 * 1024 * 1024;
    struct Case {
        const char* command;
        int status;
        std::string expected;
    };
    const Case cases[] = {
        {"http_post", 200, "Request failed: the answer is larger than 16 MiB"},
        {"http_post", 500, "Request failed: the answer is larger than 16 MiB"},
        {"chat_with_openclaw", 200, "Failed to reach OpenClaw: the answer is larger than 16 MiB"},
        {"transcribe_audio", 200, "Groq request failed: the answer is larger than 16 MiB"},
    };
    for (const Case& c : cases) {
        std::atomic<size_t> sent = 0;
        RawServer server(big_answer(length_head(c.status, huge), huge, sent));
        runtime->engine().set_groq_base_url(server.url(""));
        json args = post_args(server.url(), "{}");
        if (std::string_view(c.command) == "chat_with_openclaw")
            args = {{"openclawUrl", server.url("")}, {"token", "t"}, {"message", "hi"}};
        if (std::string_view(c.command) == "transcribe_audio") args = {{"audioBytes", {1, 2}}, {"groqKey", "k"}};
        EXPECT_EQ(call(c.command, args), Outcome::failure(c.expected)) << c.command << " " << c.status;
        EXPECT_LT(sent.load(), huge / 2) << "the client stopped reading";
    }
    // Exactly the limit still fits.
    std::atomic<size_t> sent = 0;
    RawServer server(big_answer(length_head(200, limit), limit, sent));
    const Outcome whole = call("http_post", post_args(server.url(), "{}"));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size(), limit);
}

TEST_F(Limits, AStreamPausesWhileTheReaderIsBehindAndResumesWhenItReads) {
    // Far more than the loopback's socket buffers can hold, so that a paused client stalls the server.
    constexpr size_t total = 32 * 1024 * 1024;
    std::atomic<size_t> sent = 0;
    // Numbered lines, so that order and completeness can be checked at the end.
    std::string body;
    for (size_t i = 0; body.size() < total; ++i) body += "line " + std::to_string(i) + "\n";
    RawServer server([&](const RecordedRequest&, ServerConnection& c) {
        if (!c.send(length_head(200, body.size()))) return;
        for (size_t at = 0; at < body.size(); at += 16 * 1024) {
            if (!c.send(std::string_view(body).substr(at, 16 * 1024))) return;
            sent = std::min(body.size(), at + 16 * 1024);
        }
    });
    std::string received;
    std::optional<Outcome> outcome;
    auto control = start_stream(
        *runtime, post_args(server.url(), "{}"), [&](std::string piece) { received += piece; },
        [&](Outcome o) { outcome = std::move(o); });
    ASSERT_NE(control, nullptr);

    // Nothing is read: past the limit the client stops taking bytes, and the server's writes stall.
    ASSERT_TRUE(main.run_until([&] { return received.size() > kMaxUnreadStreamBytes; }));
    bool stalled = false;
    for (size_t last = 0, still = 0, round = 0; !stalled && round < 150; ++round) {
        main.run_pending();
        const size_t now = sent.load();
        still = now > 0 && now == last ? still + 1 : 0;
        stalled = still >= 3;  // no progress for 0.6 s
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    main.run_pending();
    ASSERT_TRUE(stalled) << "the server's writes never stalled";
    EXPECT_LT(received.size(), kMaxUnreadStreamBytes + 256 * 1024);
    EXPECT_LT(sent.load(), total) << "the server could not write everything";

    // Reading lets it go on, to the end, every byte in order.
    size_t reported = 0;
    ASSERT_TRUE(main.run_until(
        [&] {
            if (received.size() > reported) {
                control->consumed(received.size() - reported);
                reported = received.size();
            }
            return outcome.has_value();
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(*outcome, Outcome::success(""));
    EXPECT_TRUE(received == body) << "received " << received.size() << " of " << body.size() << " bytes";
}

// The sockets of this process whose peer listens on `port`.
std::vector<int> client_sockets_to(uint16_t port) {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        sockaddr_in peer{}, local{};
        socklen_t n = sizeof peer, m = sizeof local;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0 || peer.sin_family != AF_INET) continue;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &m) != 0) continue;
        if (ntohs(peer.sin_port) == port && ntohs(local.sin_port) != port) fds.push_back(fd);
    }
    closedir(dir);
    return fds;
}

std::set<int> open_fds() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    closedir(dir);
    return fds;
}

TEST_F(Limits, EverySocketAndPipeOfTheEngineIsCloseOnExec) {
    const std::set<int> before = open_fds();
    MainQueue other_main;
    Runtime other(other_main.poster());
    for (int fd : open_fds()) {
        if (before.contains(fd)) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) {
            EXPECT_TRUE(flags & FD_CLOEXEC) << "engine descriptor " << fd;
        }
    }

    Gate finish;
    RawServer server([&](const RecordedRequest&, ServerConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        finish.wait();
        c.send("0\r\n\r\n");
    });
    std::string received;
    std::optional<Outcome> outcome;
    auto control = start_stream(
        *runtime, post_args(server.url(), "{}"), [&](std::string p) { received += p; },
        [&](Outcome o) { outcome = std::move(o); });
    ASSERT_TRUE(main.run_until([&] { return received == "first"; }));
    const std::vector<int> sockets = client_sockets_to(server.port());
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_TRUE(fcntl(sockets[0], F_GETFD) & FD_CLOEXEC) << "the connection would pass to a child process";
    finish.open();
    ASSERT_TRUE(main.run_until([&] { return outcome.has_value(); }));
}

}  // namespace
}  // namespace mireo::commands::testing
