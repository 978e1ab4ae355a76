// http_post against a loopback server that records every header line and body byte.

#include "support/fixture.hpp"
#include "support/raw_server.hpp"

#include <algorithm>
#include <cstdlib>

namespace mireo::commands::testing {
namespace {

RawServer::Handler answer(int status, std::string body, std::vector<std::string> headers = {}) {
    return [=](const RecordedRequest&, ServerConnection& c) { c.send(http_response(status, body, headers)); };
}

json post_args(const std::string& url, const std::string& headers, const std::string& body) {
    return {{"url", url}, {"headers", headers}, {"body", body}};
}

using HttpPost = CommandsTest;

TEST_F(HttpPost, SendsThePagesHeadersAndBodyAndNothingElse) {
    RawServer server(answer(200, "{\"ok\":true}"));
    const std::string body = "{\"text\":\"na\xC3\xAFve \\\"q\\\"\"}";
    const Outcome outcome =
        call("http_post", post_args(server.url("/v1/chat/completions?x=1"),
                                    R"({"Content-Type":"application/json","Authorization":"Bearer s3cret","X-Note":"caf\u00e9"})",
                                    body));
    EXPECT_EQ(outcome, Outcome::success("{\"ok\":true}"));

    ASSERT_EQ(server.requests().size(), 1u);
    const RecordedRequest r = server.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat/completions?x=1");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.value("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.value("Authorization"), "Bearer s3cret");
    EXPECT_EQ(r.value("X-Note"), "caf\xC3\xA9");
    EXPECT_EQ(r.values("Accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(r.value("Host"), "127.0.0.1:" + std::to_string(server.port()));
    // Every line accounted for: no User-Agent, Accept-Encoding, Expect or anything else of the client's own.
    std::vector<std::string> names;
    for (const std::string& line : r.header_lines) names.push_back(line.substr(0, line.find(':')));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Authorization", "Content-Length", "Content-Type", "Host",
                                               "X-Note"}));
}

TEST_F(HttpPost, HeaderNamesEqualButForCaseGiveTwoLinesAndARepeatedNameKeepsItsLastValue) {
    RawServer server(answer(200, ""));
    EXPECT_TRUE(call("http_post", post_args(server.url(), R"({"X-Dup":"1","x-dup":"2","X-Once":"a","X-Once":"b"})", ""))
                    .has_value());
    ASSERT_EQ(server.requests().size(), 1u);
    auto dup = server.requests()[0].values("x-dup");
    std::sort(dup.begin(), dup.end());
    EXPECT_EQ(dup, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(server.requests()[0].values("X-Once"), std::vector<std::string>{"b"});
}

TEST_F(HttpPost, PageValuesForAcceptAndEmptyHeadersAreKept) {
    RawServer server(answer(200, ""));
    EXPECT_TRUE(call("http_post", post_args(server.url(), R"({"accept":"text/plain","X-Empty":""})", "")).has_value());
    ASSERT_EQ(server.requests().size(), 1u);
    const RecordedRequest r = server.requests()[0];
    EXPECT_EQ(r.values("Accept"), std::vector<std::string>{"text/plain"});
    EXPECT_EQ(r.values("X-Empty"), std::vector<std::string>{""});
    EXPECT_EQ(r.value("Content-Length"), "0");
}

TEST_F(HttpPost, FramingFollowsTheBodyEvenWhenThePageStatesItsOwn) {
    RawServer server(answer(200, ""));
    EXPECT_TRUE(call("http_post", post_args(server.url(), R"({"Content-Length":"2","Transfer-Encoding":"chunked"})",
                                            "0123456789"))
                    .has_value());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].values("Content-Length"), std::vector<std::string>{"10"});
    EXPECT_FALSE(server.requests()[0].has("Transfer-Encoding"));
    EXPECT_EQ(server.requests()[0].body, "0123456789");
}

TEST_F(HttpPost, LargeBodyGoesOutWholeWithoutExpect) {
    RawServer server(answer(200, "got it"));
    std::string body(3 * 1024 * 1024, 'x');
    for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(call("http_post", post_args(server.url(), "{}", body)), Outcome::success("got it"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.requests()[0].has("Expect"));
    EXPECT_TRUE(server.requests()[0].body == body);
}

struct AnswerCase {
    std::string raw_answer;  // sent as is, then the connection is closed
    Outcome expected;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.raw_answer); }

class Answers : public CommandsTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, StatusDecidesAndTheBodyIsReadAsLossyText) {
    RawServer server([](const RecordedRequest&, ServerConnection& c) { c.send(GetParam().raw_answer); });
    EXPECT_EQ(call("http_post", post_args(server.url(), "{}", "x")), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    HttpPost, Answers,
    ::testing::Values(
        AnswerCase{http_response(200, "hello"), Outcome::success("hello")},
        AnswerCase{http_response(201, "<html>made</html>", {"Content-Type: text/html; charset=latin1"}),
                   Outcome::success("<html>made</html>")},
        AnswerCase{"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", Outcome::success("")},
        AnswerCase{http_response(500, "boom"), Outcome::failure("HTTP 500: boom")},
        AnswerCase{http_response(404, ""), Outcome::failure("HTTP 404: ")},
        AnswerCase{http_response(300, "pick one", {"Location: /elsewhere"}), Outcome::failure("HTTP 300: pick one")},
        AnswerCase{http_response(302, "no location"), Outcome::failure("HTTP 302: no location")},
        AnswerCase{http_response(200, "caf\xE9 \xF0\x9F\x98 ok\xFF", {"Content-Type: text/plain; charset=latin1"}),
                   Outcome::success("caf\xEF\xBF\xBD \xEF\xBF\xBD ok\xEF\xBF\xBD")},
        AnswerCase{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nchunk\r\n4\r\ned!!\r\n0\r\n\r\n",
                   Outcome::success("chunked!!")},
        AnswerCase{"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + http_response(200, "after hints"),
                   Outcome::success("after hints")},
        AnswerCase{"HTTP/1.0 200 OK\r\n\r\nuntil close", Outcome::success("until close")},
        // The body breaks off after the head: it reads as empty and the status decides.
        AnswerCase{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", Outcome::success("")},
        AnswerCase{"HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\npartial", Outcome::failure("HTTP 500: ")},
        AnswerCase{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nchunk\r\n", Outcome::success("")}));

TEST_F(HttpPost, FailuresBeforeAnAnswerDescribeTheRequest) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(unused_port());
    EXPECT_EQ(call("http_post", post_args(dead, "{}", "x")),
              Outcome::failure("Request failed: error sending request for url (" + dead + "/)"));
    EXPECT_EQ(call("http_post", post_args("not a url", "{}", "x")), Outcome::failure("Request failed: builder error"));
    EXPECT_EQ(call("http_post", post_args("", "{}", "x")), Outcome::failure("Request failed: builder error"));
    EXPECT_EQ(call("http_post", post_args("http://", "{}", "x")), Outcome::failure("Request failed: builder error"));
    EXPECT_EQ(call("http_post", post_args("ftp://127.0.0.1/file", "{}", "x")),
              Outcome::failure("Request failed: builder error for url (ftp://127.0.0.1/file)"));
    // A server that hangs up without an answer, or answers with something that is not HTTP.
    for (const char* reply : {"", "SSH-2.0-OpenSSH_9.2\r\n"}) {
        RawServer server([reply](const RecordedRequest&, ServerConnection& c) { c.send(reply); });
        EXPECT_EQ(call("http_post", post_args(server.url("/p"), "{}", "x")),
                  Outcome::failure("Request failed: error sending request for url (" + server.url("/p") + ")"));
    }
    // The address in the text is the one the request went to, as the URL parser writes it.
    const std::string port = std::to_string(unused_port());
    EXPECT_EQ(call("http_post", post_args("  HTTP://LocalHost:" + port + "/a/../b c\n  ", "{}", "")),
              Outcome::failure("Request failed: error sending request for url (http://localhost:" + port + "/b%20c)"));
}

TEST_F(HttpPost, HeadersInvalidInHttpAreABuilderErrorAndNothingIsSent) {
    RawServer server(answer(200, "ok"));
    for (const char* headers : {R"({"Bad Name":"x"})", R"({"":"x"})", R"({"X-A":"1\r\nInjected: yes"})",
                                R"({"X-A":"line\nbreak"})", R"({"X-A":"nul\u0000"})", R"({"X-A":"del\u007f"})",
                                R"({"Na:me":"x"})", R"({"X-Custom;":"x"})"}) {
        EXPECT_EQ(call("http_post", post_args(server.url("/bad"), headers, "x")),
                  Outcome::failure("Request failed: builder error"))
            << headers;
    }
    EXPECT_TRUE(call("http_post", post_args(server.url("/good"), R"({"X-Tab":"a\tb","X-Latin":"\u00ff"})", "x")).has_value());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/good");
    EXPECT_EQ(server.requests()[0].value("X-Tab"), "a\tb");
}

class Proxies : public CommandsTest {
protected:
    void TearDown() override {
        for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "NO_PROXY"}) ::unsetenv(name);
    }
};

TEST_F(Proxies, TheProxyFromTheEnvironmentCarriesTheRequestUnlessExcepted) {
    RawServer target(answer(200, "direct"));
    RawServer proxy(answer(200, "via proxy"));
    const std::string url = target.url("/path");

    ::setenv("HTTP_PROXY", proxy.url("").c_str(), 1);
    EXPECT_EQ(call("http_post", post_args(url, "{}", "b")), Outcome::success("via proxy"));
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, url);
    ::unsetenv("HTTP_PROXY");

    ::setenv("ALL_PROXY", proxy.url("").c_str(), 1);
    EXPECT_EQ(call("http_post", post_args(url, "{}", "b")), Outcome::success("via proxy"));
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    EXPECT_EQ(call("http_post", post_args(url, "{}", "b")), Outcome::success("direct"));
    EXPECT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(target.requests().size(), 1u);
}

}  // namespace
}  // namespace mireo::commands::testing
