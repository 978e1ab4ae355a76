// chat_with_openclaw: the request the gateway receives and how its answers become the outcome.

#include "support/fixture.hpp"
#include "support/raw_server.hpp"

namespace mireo::commands::testing {
namespace {

// A complete reply with the members the command does not need, such as id, index and role; only
// the content should come out.
const std::string kReplyHi = R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Hi there"}}]})";

// Makes a handler that gives the same reply to every request, whatever its path. It captures by
// value because it runs after this function has returned and its parameters are gone.
RawServer::Handler answer(int status, std::string body) {
    return [=](const RecordedRequest&, ServerConnection& c) { c.send(http_response(status, body)); };
}

// Arguments that are all strings, so that a test using them gets past the argument checks and
// exercises the request itself.
json chat_args(const std::string& url, const std::string& token, const std::string& message) {
    return {{"openclawUrl", url}, {"token", token}, {"message", message}};
}

using Chat = CommandsTest;

// The body is compared as text, not as parsed JSON, so spacing, key order and escaping are all
// part of what is tested.
TEST_F(Chat, SendsOneUserMessageAsCompactSortedJson) {
    RawServer server(answer(200, kReplyHi));
    // One message with each kind of character that JSON treats differently: quotes, a newline, a
    // tab, a backslash, two- and three-byte UTF-8, and a control character with no short escape.
    const std::string message = "He said \"hi\"\n\tand left \\ na\xC3\xAFve \xE2\x98\x83 \x01";
    EXPECT_EQ(call("chat_with_openclaw", chat_args(server.url(""), "tok-123", message)), Outcome::success("Hi there"));

    ASSERT_EQ(server.requests().size(), 1u);
    const RecordedRequest r = server.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.body,
              "{\"messages\":[{\"content\":\"He said \\\"hi\\\"\\n\\tand left \\\\ na\xC3\xAFve \xE2\x98\x83 \\u0001\","
              "\"role\":\"user\"}],\"model\":\"openclaw:main\",\"user\":\"mireo\"}");
    EXPECT_EQ(r.value("Authorization"), "Bearer tok-123");
    // Comparing the whole list of values also fails when the header is sent twice, which looking
    // up a single value might not show.
    EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.value("x-openclaw-agent-id"), "main");
    EXPECT_EQ(r.value("Accept"), "*/*");
    EXPECT_FALSE(r.has("x-openclaw-session-key"));
    EXPECT_FALSE(r.has("User-Agent"));
}

// An address ending in a slash is not tidied, and an empty token or message is a valid argument:
// only a missing one or one of the wrong type is refused.
TEST_F(Chat, JoinsTheAddressPlainlyAndSendsEmptyTextsAsTheyAre) {
    RawServer server(answer(200, kReplyHi));
    EXPECT_TRUE(call("chat_with_openclaw", chat_args(server.url("/"), "", "")).has_value());
    ASSERT_EQ(server.requests().size(), 1u);
    const RecordedRequest r = server.requests()[0];
    // The path is appended to the address as it stands, so "/" followed by "/v1/chat/completions"
    // gives two slashes.
    EXPECT_EQ(r.target, "//v1/chat/completions");
    // The raw header line is searched for because the space after Bearer is all that is left of an
    // empty token, and it has to be sent.
    EXPECT_EQ(std::count(r.header_lines.begin(), r.header_lines.end(), "Authorization: Bearer "), 1);
    EXPECT_EQ(r.body, R"({"messages":[{"content":"","role":"user"}],"model":"openclaw:main","user":"mireo"})");
}

struct ReplyCase {
    int status;
    std::string body;
    Outcome expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter when a
// case fails; it has to stay in the namespace of ReplyCase.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.status << " " << c.body; }

class ChatReplies : public CommandsTest, public ::testing::WithParamInterface<ReplyCase> {};

// The request is the same in every case, so the outcome depends on the status and body alone.
TEST_P(ChatReplies, BecomeTheOutcome) {
    RawServer server(answer(GetParam().status, GetParam().body));
    EXPECT_EQ(call("chat_with_openclaw", chat_args(server.url(""), "t", "m")), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Chat, ChatReplies,
    ::testing::Values(
        ReplyCase{200, R"({"choices":[{"message":{"content":""}}]})", Outcome::success("")},
        ReplyCase{200, R"({"choices":[{"message":{"content":"caf\u00e9 \ud83d\ude00"}}]})",
                  Outcome::success("caf\xC3\xA9 \xF0\x9F\x98\x80")},
        ReplyCase{200, R"({"choices":[]})", Outcome::success("No response")},
        ReplyCase{200, R"({"choices":[{"message":{"content":null}}]})", Outcome::success("No response")},
        ReplyCase{200, R"({"choices":[{"message":{"content":42}}]})", Outcome::success("No response")},
        ReplyCase{200, R"({"choices":[{"message":{"content":{"text":"x"}}}]})", Outcome::success("No response")},
        ReplyCase{200, R"({"choices":[{"message":{}}]})", Outcome::success("No response")},
        ReplyCase{200, R"({"choices":[{}]})", Outcome::success("No response")},
        ReplyCase{200, R"({"choices":{"0":1}})", Outcome::success("No response")},
        ReplyCase{200, "{}", Outcome::success("No response")},
        ReplyCase{200, "[1,2]", Outcome::success("No response")},
        ReplyCase{401, R"({"error":"invalid token"})", Outcome::failure(R"(OpenClaw returned 401: {"error":"invalid token"})")},
        ReplyCase{502, "", Outcome::failure("OpenClaw returned 502: ")},
        ReplyCase{200, "<!DOCTYPE html><html></html>",
                  Outcome::failure("Failed to parse response: parse error at line 1, column 1: syntax error while "
                                   "parsing value - invalid literal; last read: '<'")},
        ReplyCase{200, "",
                  Outcome::failure("Failed to parse response: parse error at line 1, column 1: syntax error while "
                                   "parsing value - unexpected end of input; expected '[', '{', or a literal")},
        ReplyCase{200, "{\"choices\":[]}\n\n  x",
                  Outcome::failure("Failed to parse response: parse error at line 3, column 3: syntax error while "
                                   "parsing value - invalid literal; last read: '\"choices\":[]}<U+000A><U+000A>  x'; expected "
                                   "end of input")}));

// Two kinds of failure are told apart: a request that was built but could not be sent names the
// full address, path included, while one that could not be built says only "builder error".
TEST_F(Chat, FailuresToReachTheGatewayNameTheAddress) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(unused_port());
    EXPECT_EQ(call("chat_with_openclaw", chat_args(dead, "t", "m")),
              Outcome::failure("Failed to reach OpenClaw: error sending request for url (" + dead +
                               "/v1/chat/completions)"));
    EXPECT_EQ(call("chat_with_openclaw", chat_args("", "t", "m")), Outcome::failure("Failed to reach OpenClaw: builder error"));

    RawServer server(answer(200, kReplyHi));
    // A line break in the token would end the Authorization line and start a header of its own, so
    // the request is refused while it is being built.
    EXPECT_EQ(call("chat_with_openclaw", chat_args(server.url(""), "t\r\nX-Injected: 1", "m")),
              Outcome::failure("Failed to reach OpenClaw: builder error"));
    // The server was there to be reached, so zero connections shows that the refusal came before
    // any connecting, not from the answer.
    EXPECT_EQ(server.connections(), 0u);
}

}  // namespace
}  // namespace mireo::commands::testing
