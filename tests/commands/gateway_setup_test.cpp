// test_gateway_connection against a fake gateway, and read_local_openclaw_config against configuration files.

#include "support/fixture.hpp"
#include "support/raw_server.hpp"
#include "support/scoped_env.hpp"
#include "temp_dir.hpp"

#include "json5.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace mireo::commands::testing {
namespace {

using mireo::testing::TempDir;

// What the gateway lists for an install with the one agent main, and what it says to a wrong token.
const std::string kModels =
    R"({"object":"list","data":[{"id":"openclaw","object":"model","created":0,"owned_by":"openclaw","permission":[]},)"
    R"({"id":"openclaw/default","object":"model"},{"id":"openclaw/main","object":"model"}]})";
// The failure has to carry this body whole, after the status.
const std::string kUnauthorized = R"({"error":{"message":"Unauthorized","type":"unauthorized"}})";

// One reply of the fake gateway and what the command must make of it. The name becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
struct ConnectionCase {
    std::string name;
    int status;  // 0: nothing listens at the address
    std::string body;
    std::vector<std::string> headers;
    Outcome expected;  // "PORT" in the text stands for the server's port
};

// Prints the name alone, which is enough to find the case; the bodies would make the failure
// message hard to read.
void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.name; }

class ConnectionTest : public CommandsTest, public ::testing::WithParamInterface<ConnectionCase> {};

// Checks both directions: what the command makes of the reply and, when a server was asked, the
// request it sent.
TEST_P(ConnectionTest, AsksForTheModelsWithTheTokenAndReportsWhatCame) {
    const ConnectionCase& c = GetParam();
    RawServer server([&c](const RecordedRequest&, ServerConnection& conn) {
        conn.send(http_response(c.status, c.body, c.headers));
    });
    // With status 0 the server still runs but the call goes to another port where nothing listens,
    // which makes the connection fail.
    const uint16_t port = c.status == 0 ? unused_port() : server.port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The space inside the token shows that it goes into the header unchanged, neither cut nor
    // encoded.
    const Outcome got = call("test_gateway_connection", {{"openclawUrl", base}, {"token", "tok en-1"}});

    Outcome expected = c.expected;
    // text_of gives access to the text of a success and of a failure alike, so the port is put
    // into the expected outcome in place. Only the first "PORT" is replaced; a case with two would
    // fail.
    if (const size_t at = text_of(expected).find("PORT"); at != std::string::npos)
        text_of(expected).replace(at, 4, std::to_string(port));
    EXPECT_EQ(got, expected);
    // Nothing reached the server in this case, so there is no request to look at.
    if (c.status == 0) return;
    ASSERT_EQ(server.requests().size(), 1u);
    const RecordedRequest r = server.requests()[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/v1/models");
    EXPECT_EQ(r.value("Authorization"), "Bearer tok en-1");
    EXPECT_EQ(r.body, "");
    // A GET without a body has no type to declare; together with the empty body this tells the
    // request apart from the POST of the chat.
    EXPECT_FALSE(r.has("Content-Type"));
}

// The checks come in an order that the cases pin down. The status is first: the 404 is text/plain,
// yet it is reported as HTTP 404 with its body. Then comes the content type, named without its
// charset, so a login page with status 200 is not taken for a gateway. Last comes the list itself:
// an empty data array is a success with "[]", but an object without data is a failure.
INSTANTIATE_TEST_SUITE_P(
    Gateway, ConnectionTest,
    ::testing::Values(
        ConnectionCase{"ok_agent_main", 200, kModels, {"Content-Type: application/json; charset=utf-8"},
                       Outcome::success(R"(["openclaw","openclaw/default","openclaw/main"])")},
        // Entries without a text id are no model; the order and any repetition are the gateway's.
        ConnectionCase{"odd_entries", 200, R"({"data":[{"id":"b"},{"id":7},"x",{},{"id":"a"},{"id":"b"},{"id":"ü"}]})",
                       {"Content-Type: application/json"}, Outcome::success(R"(["b","a","b","ü"])")},
        ConnectionCase{"empty_list", 200, R"({"data":[]})", {"Content-Type: application/json"}, Outcome::success("[]")},
        ConnectionCase{"refused_token", 401, kUnauthorized, {"Content-Type: application/json"},
                       Outcome::failure("HTTP 401: " + kUnauthorized)},
        ConnectionCase{"no_endpoint", 404, "Not Found", {"Content-Type: text/plain"},
                       Outcome::failure("HTTP 404: Not Found")},
        ConnectionCase{"nothing_listening", 0, "", {},
                       Outcome::failure("Request failed: error sending request for url (http://127.0.0.1:PORT/v1/models)")},
        ConnectionCase{"html_page", 200, "<!doctype html><title>Wi-Fi login</title>", {"Content-Type: text/html; charset=UTF-8"},
                       Outcome::failure("The gateway answered with text/html, not a model list. Is the address right?")},
        ConnectionCase{"json_without_list", 200, R"({"ok":true})", {"Content-Type: application/json"},
                       Outcome::failure("The gateway's answer has no list of models. Is the address right?")}),
    [](const auto& info) { return info.param.name; });

// These fail before anything is sent, so no server is needed.
TEST_F(CommandsTest, ConnectionTestTakesItsArgumentsInOrder) {
    EXPECT_EQ(call("test_gateway_connection", {{"token", "t"}}),
              Outcome::failure("invalid args `openclawUrl` for command `test_gateway_connection`: command "
                               "test_gateway_connection missing required key openclawUrl"));
    EXPECT_EQ(call("test_gateway_connection", {{"openclawUrl", "http://127.0.0.1:1"}, {"token", 7}}),
              Outcome::failure("invalid args `token` for command `test_gateway_connection`: invalid type: integer "
                               "`7`, expected a string"));
    // The address is well formed but its scheme is not one the client can request. The error names
    // the full address with /v1/models, unlike the chat's empty address, where there is none to
    // name.
    EXPECT_EQ(call("test_gateway_connection", {{"openclawUrl", "mireo://localhost"}, {"token", "t"}}),
              Outcome::failure("Request failed: builder error for url (mireo://localhost/v1/models)"));
}

// One configuration file and the outcome of importing it. As above, the name has to be valid as
// part of a test name.
struct ConfigCase {
    std::string name;
    std::optional<std::string> file;  // absent: no file at all
    Outcome expected;                 // "PATH" in the text stands for the file's path
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigImport : public CommandsTest, public ::testing::WithParamInterface<ConfigCase> {};

// Builds the expected success text, with openclawUrl before token and no spaces. The token is put
// in without escaping, so a case whose token holds a double quote or a backslash could not use it.
std::string imported(long port, const std::string& token) {
    return R"({"openclawUrl":"http://127.0.0.1:)" + std::to_string(port) + R"(","token":")" + token + R"("})";
}

// Each case has its own temporary folder, so the computer's real configuration plays no part.
TEST_P(ConfigImport, GivesTheAddressAndSecretOrSaysWhy) {
    const ConfigCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("openclaw.json");
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the command reads it. Without a file in the case, nothing is created and the path
    // stays missing.
    if (c.file) std::ofstream(path) << *c.file;
    // Points the command at the case's path, also when no file is there, so that the failure can
    // name that path.
    const ScopedEnv env("OPENCLAW_CONFIG_PATH", &path);

    Outcome expected = c.expected;
    // The path is known only now, so it takes the place of the first "PATH" in the expected text.
    if (const size_t at = text_of(expected).find("PATH"); at != std::string::npos) text_of(expected).replace(at, 4, path);
    EXPECT_EQ(call("read_local_openclaw_config", json::object()), expected);
}

// The start of every failure of this command; what follows tells the user what to change.
const std::string kFailed = "Could not use OpenClaw's configuration: ";

INSTANTIATE_TEST_SUITE_P(
    Config, ConfigImport,
    ::testing::Values(
        ConfigCase{"token_mode", R"({"gateway":{"port":19001,"auth":{"mode":"token","token":"abc123"}}})",
                   Outcome::success(imported(19001, "abc123"))},
        ConfigCase{"password_mode_takes_the_password",
                   R"({"gateway":{"auth":{"mode":"password","password":"pw-9","token":"not-this"}}})",
                   Outcome::success(imported(18789, "pw-9"))},
        ConfigCase{"json5_comments_trailing_commas_and_more",
                   "// OpenClaw\n{\n  /* the gateway */ gateway: {\n    port: 0x4A39, // 19001\n"
                   "    bind: 'loopback',\n    auth: { mode: 'token', token: 'it\\'s \\\n"
                   "fine', },\n    http: { endpoints: { chatCompletions: { enabled: true, }, }, },\n  },\n"
                   "  agents: [ 'main', ],\n  ratio: +.5,\n}\n",
                   Outcome::success(imported(19001, "it's fine"))},
        ConfigCase{"no_mode_but_a_token", R"({gateway:{auth:{token:"t-1"}}})", Outcome::success(imported(18789, "t-1"))},
        ConfigCase{"missing_file", std::nullopt,
                   Outcome::failure(kFailed + "there is no file PATH (is OpenClaw set up on this computer?)")},
        ConfigCase{"broken_file", "{ gateway: { port: 18789, auth: { token: \"abc\" }\n",
                   Outcome::failure(kFailed + "PATH is not valid JSON5 (line 2, column 1: an object is not closed)")},
        ConfigCase{"mode_none", R"({gateway:{auth:{mode:"none"}}})",
                   Outcome::failure(kFailed + "the gateway's auth mode \"none\" gives Mireo no token to use; set "
                                              "gateway.auth.mode to token or password in PATH")},
        ConfigCase{"mode_trusted_proxy", R"({gateway:{auth:{mode:"trusted-proxy",token:"x"}}})",
                   Outcome::failure(kFailed + "the gateway's auth mode \"trusted-proxy\" gives Mireo no token to "
                                              "use; set gateway.auth.mode to token or password in PATH")},
        ConfigCase{"token_mode_without_token", R"({gateway:{auth:{mode:"token"}}})",
                   Outcome::failure(kFailed + "the gateway is in token mode but PATH sets no gateway.auth.token")},
        ConfigCase{"bad_port", R"({gateway:{port:"18789x",auth:{token:"t"}}})",
                   Outcome::failure(kFailed + "gateway.port in PATH is not a port number")},
        ConfigCase{"not_an_object", "[1, 2]", Outcome::failure(kFailed + "PATH does not hold a settings object")}),
    [](const auto& info) { return info.param.name; });

// With no path given by the environment, the file is looked for at .openclaw/openclaw.json under
// HOME.
TEST_F(CommandsTest, ConfigImportFallsBackToTheHomeFolder) {
    TempDir home;
    // The folder has to be made first, since an output stream creates a file but not the folders
    // above it.
    std::filesystem::create_directories(home.path() / ".openclaw");
    std::ofstream(home.file(".openclaw/openclaw.json")) << "{gateway:{port:18790,auth:{token:'home-tok'}}}";
    const std::string home_path = home.path().string();
    // Takes the variable out of play in case the environment running the tests sets it; otherwise
    // the home folder would not be tried.
    const ScopedEnv no_override("OPENCLAW_CONFIG_PATH", nullptr);
    const ScopedEnv env("HOME", &home_path);
    EXPECT_EQ(call("read_local_openclaw_config", json::object()), Outcome::success(imported(18790, "home-tok")));
}

// Each member uses one form that JSON5 adds or that is easily misread, and is checked under its
// own key.
TEST(Json5, ReadsTheFormsPlainJsonLacks) {
    const auto parsed = parse_json5(
        "{unquoted:1, 'single':'a\\x41\\u00e9\\ud83d\\ude00', hex:-0x10, lead:.5, trail:5., plus:+3, exp:1e2,"
        " inf:-Infinity, nan:NaN, nul:null, t:true, f:false, \"dup\":1, dup:2, nested:[[],{},],}");
    // An assertion and not an expectation, because the value below may be read only when parsing
    // succeeded.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    const json& v = *parsed;
    EXPECT_EQ(v["unquoted"], 1);
    EXPECT_EQ(v["single"], "aA\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(v["hex"], -16);
    EXPECT_EQ(v["lead"], 0.5);
    EXPECT_EQ(v["trail"], 5.0);
    EXPECT_EQ(v["plus"], 3);
    EXPECT_EQ(v["exp"], 100.0);
    EXPECT_TRUE(std::isinf(v["inf"].get<double>()) && v["inf"].get<double>() < 0);
    // NaN is unequal even to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(v["nan"].get<double>()));
    EXPECT_TRUE(v["nul"].is_null());
    // Of two members with the same key the later one wins.
    EXPECT_EQ(v["dup"], 2);
    // The comma before the closing bracket adds no element: the array has two, not three.
    EXPECT_EQ(v["nested"], json::parse("[[],{}]"));
}

// Being lenient has limits: a second comma in a row, a missing comma, a leading zero, a raw
// newline in a string, an escaped digit, an open comment, text after the value, a half-written
// word, a lone dot and a key without a value are all errors. The 500 open brackets must end in an
// ordinary error too, however deep the nesting goes.
TEST(Json5, RefusesWhatJson5RefusesWithoutQuotingTheText) {
    for (const std::string& text : std::vector<std::string>{"{a:1,,}", "[1 2]", "{a:01}", "{'a':'x\ny'}", "{a:'\\1'}", "/* open", "{a:1} x", "{a:tru}", "{a:.}",
         "{'secret-value'}", std::string(500, '[')}) {
        const auto parsed = parse_json5(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_TRUE(parsed.error().text.starts_with("line ")) << parsed.error().text;
        // The file holds the gateway's token or password and the error text is shown to the user,
        // so the error must not quote what it read; the key 'secret-value' would give that away.
        EXPECT_EQ(parsed.error().text.find("secret"), std::string::npos) << parsed.error().text;
    }
}

}  // namespace
}  // namespace mireo::commands::testing
