// Which names the dispatcher takes, and how each command rejects its arguments before anything is sent.

#include "support/fixture.hpp"
#include "support/raw_server.hpp"

namespace mireo::commands::testing {
namespace {

// Names are matched byte for byte: other letter case, a space or newline at either end, and the
// empty name are all refused. http_post_stream is refused too, because that command is started
// through start_stream.
TEST(Dispatcher, TakesOnlyTheExactNames) {
    MainQueue main;
    Runtime runtime(main.poster());
    for (std::string_view name : {"HTTP_POST", "http_post ", " http_post", "Http_Post", "chat_with_openClaw",
                                  "transcribe_audio\n", "", "http_post_stream", "get_gateway_token",
                                  "Test_gateway_connection", "read_local_openclaw_config "}) {
        bool answered = false;
        // An unknown name is reported by the return value alone. That differs from bad arguments
        // to a known command, which are answered through the callback with a failure.
        EXPECT_FALSE(dispatch(runtime, name, json::object(), [&](Outcome) { answered = true; })) << '"' << name << '"';
        // An answer might be queued instead of given at once, so the queue is run before checking
        // that none came.
        main.run_pending();
        EXPECT_FALSE(answered) << '"' << name << '"';
    }
}

// One call with bad arguments and the exact text it must fail with. The text "SERVER" as an
// address is replaced with the real one when the test runs, since the port is not known when the
// cases are made.
struct ArgCase {
    const char* command;
    json args;
    std::string expected;
};

// Shows the command and its arguments when a case fails; GoogleTest picks it up by
// argument-dependent lookup.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.command << " " << c.args.dump(); }

class ArgumentErrors : public CommandsTest, public ::testing::WithParamInterface<ArgCase> {};

// The server would answer any request with a 200, so a command that sent something before checking
// all its arguments would give a different outcome and leave a request behind.
TEST_P(ArgumentErrors, RejectWithTheFirstBadArgumentAndSendNothing) {
    RawServer server([](const RecordedRequest&, ServerConnection& c) { c.send(http_response(200, "{}")); });
    // Every address in the cases points at this server, so that a request sent by mistake would be seen.
    json args = GetParam().args;
    // Both names an address can have are tried, as the commands differ in theirs. Arguments that
    // are null have no members and go through unchanged, and a url of 5 does not equal "SERVER"
    // and so stays the wrong type.
    for (const char* key : {"url", "openclawUrl"}) {
        if (args.is_object() && args.contains(key) && args[key] == "SERVER") args[key] = server.url();
    }
    EXPECT_EQ(call(GetParam().command, args), Outcome::failure(GetParam().expected));

    // A good call afterwards is the only one the server ever sees.
    EXPECT_TRUE(call("http_post", {{"url", server.url("/good")}, {"headers", "{}"}, {"body", ""}}).has_value());
    ASSERT_EQ(server.requests().size(), 1u);
    // The count alone would not do: this makes sure that the one request is the good call and not
    // one left over from the rejected call.
    EXPECT_EQ(server.requests()[0].target, "/good");
}

// A valid recording argument for the cases in which the key is at fault or missing.
const json kBytesOk = json::array({1, 2, 3});

// The message names the first bad argument in the command's own order, not in the order of the
// JSON. With a null token and a message of 5, token is reported; with a string for audioBytes and
// 5 for groqKey, audioBytes is. A missing key and a wrong type have different texts, and null
// counts as a wrong type. Keys are case-sensitive, so "URL" leaves url missing. In audioBytes, {0,
// 255, 256} passes the first two and fails at index 2 as an invalid value, whereas 1.5 or "a" is
// an invalid type at its index.
INSTANTIATE_TEST_SUITE_P(
    Commands, ArgumentErrors,
    ::testing::Values(
        ArgCase{"http_post", json::object(),
                "invalid args `url` for command `http_post`: command http_post missing required key url"},
        ArgCase{"http_post", nullptr,
                "invalid args `url` for command `http_post`: command http_post missing required key url"},
        ArgCase{"http_post", {{"url", "SERVER"}, {"headers", "{}"}},
                "invalid args `body` for command `http_post`: command http_post missing required key body"},
        ArgCase{"http_post", {{"URL", "SERVER"}, {"headers", "{}"}, {"body", ""}},
                "invalid args `url` for command `http_post`: command http_post missing required key url"},
        ArgCase{"http_post", {{"url", 5}},
                "invalid args `url` for command `http_post`: invalid type: integer `5`, expected a string"},
        ArgCase{"http_post", {{"url", nullptr}, {"headers", "{}"}, {"body", ""}},
                "invalid args `url` for command `http_post`: invalid type: null, expected a string"},
        ArgCase{"http_post", {{"url", "SERVER"}, {"headers", {{"A", "b"}}}, {"body", ""}},
                "invalid args `headers` for command `http_post`: invalid type: object, expected a string"},
        ArgCase{"http_post", {{"url", "SERVER"}, {"headers", "{}"}, {"body", true}},
                "invalid args `body` for command `http_post`: invalid type: boolean `true`, expected a string"},
        ArgCase{"chat_with_openclaw", json::object(),
                "invalid args `openclawUrl` for command `chat_with_openclaw`: command chat_with_openclaw missing "
                "required key openclawUrl"},
        ArgCase{"chat_with_openclaw", {{"openclawUrl", "SERVER"}, {"token", nullptr}, {"message", 5}},
                "invalid args `token` for command `chat_with_openclaw`: invalid type: null, expected a string"},
        ArgCase{"chat_with_openclaw", {{"openclawUrl", "SERVER"}, {"token", "t"}},
                "invalid args `message` for command `chat_with_openclaw`: command chat_with_openclaw missing "
                "required key message"},
        ArgCase{"chat_with_openclaw", {{"openclawUrl", "SERVER"}, {"token", "t"}, {"message", json::array()}},
                "invalid args `message` for command `chat_with_openclaw`: invalid type: array, expected a string"},
        ArgCase{"transcribe_audio", {{"groqKey", "k"}},
                "invalid args `audioBytes` for command `transcribe_audio`: command transcribe_audio missing "
                "required key audioBytes"},
        ArgCase{"transcribe_audio", {{"audioBytes", kBytesOk}},
                "invalid args `groqKey` for command `transcribe_audio`: command transcribe_audio missing required "
                "key groqKey"},
        ArgCase{"transcribe_audio", {{"audioBytes", {0, 255, 256}}, {"groqKey", "k"}},
                "invalid args `audioBytes` for command `transcribe_audio`: invalid value at index 2: integer "
                "`256`, expected an integer from 0 to 255"},
        ArgCase{"transcribe_audio", {{"audioBytes", {-1}}, {"groqKey", "k"}},
                "invalid args `audioBytes` for command `transcribe_audio`: invalid value at index 0: integer `-1`, "
                "expected an integer from 0 to 255"},
        ArgCase{"transcribe_audio", {{"audioBytes", {7, 1.5}}, {"groqKey", "k"}},
                "invalid args `audioBytes` for command `transcribe_audio`: invalid type at index 1: floating point "
                "`1.5`, expected an integer from 0 to 255"},
        ArgCase{"transcribe_audio", {{"audioBytes", {"a"}}, {"groqKey", "k"}},
                "invalid args `audioBytes` for command `transcribe_audio`: invalid type at index 0: string, "
                "expected an integer from 0 to 255"},
        ArgCase{"transcribe_audio", {{"audioBytes", "AAEC"}, {"groqKey", 5}},
                "invalid args `audioBytes` for command `transcribe_audio`: invalid type: string, expected an array "
                "of integers from 0 to 255"},
        ArgCase{"transcribe_audio", {{"audioBytes", kBytesOk}, {"groqKey", 5}},
                "invalid args `groqKey` for command `transcribe_audio`: invalid type: integer `5`, expected a "
                "string"}));

using StreamArguments = CommandsTest;

// A stream with bad arguments returns no control, since there is nothing to cancel, yet the caller
// still gets its one outcome through the callback.
TEST_F(StreamArguments, AreRejectedWithoutAHandle) {
    // Shared with the callback, which holds its own pointer, so the place it writes to exists
    // whenever the outcome is delivered.
    auto answer = std::make_shared<std::optional<Outcome>>();
    auto control = start_stream(
        *runtime, {{"url", "http://127.0.0.1:1/"}, {"headers", "{}"}}, [](std::string) {},
        [answer](Outcome o) { *answer = std::move(o); });
    EXPECT_EQ(control, nullptr);
    // The failure has the same form as for the dispatched commands, under the name
    // http_post_stream, which the dispatcher itself does not take.
    EXPECT_EQ(wait(answer), Outcome::failure("invalid args `body` for command `http_post_stream`: command "
                                             "http_post_stream missing required key body"));
}

}  // namespace
}  // namespace mireo::commands::testing
