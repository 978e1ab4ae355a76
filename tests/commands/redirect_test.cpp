// Redirects: how each status changes the next request, which headers survive a change of host, and the limit.

#include "support/fixture.hpp"
#include "support/raw_server.hpp"

#include <atomic>
#include <cstdio>

namespace mireo::commands::testing {
namespace {

// Drives http_post against local RawServers that answer with Location headers, then checks both
// the final Outcome and the requests the servers recorded. The handlers from redirect_once and
// chain decide each hop from the request target alone, so the path in the URL selects the
// scenario. Each test starts its server first and blocks in call until the answer arrives; only
// then does it read the recorded requests. The header names and the page headers are shared by the
// test that expects credentials to be kept and the one that expects them dropped.
const char* const kCredentialHeaders[] = {"Authorization", "Cookie", "Cookie2", "Proxy-Authorization",
                                          "WWW-Authenticate"};

// JSON text, not an object, because the command takes its headers as a string. It must contain
// every name in kCredentialHeaders: a missing one would fail the same-host test and leave the
// cross-host check proving nothing for that name.
const std::string kPageHeaders =
    R"({"Authorization":"Bearer t","Cookie":"a=1","Cookie2":"b=2","Proxy-Authorization":"Basic x",)"
    R"("WWW-Authenticate":"Basic","X-Keep":"kept","Content-Type":"application/json"})";

// Answers /start with `status` and `location`, everything else with 200 "landed".
RawServer::Handler redirect_once(int status, std::string location) {
    // Copies status and location, since the handler runs after this function has returned.
    return [=](const RecordedRequest& r, ServerConnection& c) {
        if (r.target == "/start") {
            c.send(http_response(status, "moved", {"Location: " + location}));
        } else {
            c.send(http_response(200, "landed"));
        }
    };
}

struct MethodCase {
    int status;
    // True when the second request must still be a POST with its body, false when it must turn
    // into a GET without one.
    bool keeps_post;
};

// GoogleTest finds this by argument lookup and prints the status for a failing case.
void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.status; }

class RedirectStatus : public CommandsTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(RedirectStatus, ChangesMethodAndBodyAsHttpDefines) {
    RawServer server(redirect_once(GetParam().status, "/next"));
    const Outcome outcome =
        call("http_post", {{"url", server.url("/start")}, {"headers", kPageHeaders}, {"body", "{\"a\":1}"}});
    EXPECT_EQ(outcome, Outcome::success("landed"));
    // Stops the test here if a request is missing, because the next line indexes the second one.
    ASSERT_EQ(server.requests().size(), 2u);
    const RecordedRequest next = server.requests()[1];
    EXPECT_EQ(next.target, "/next");
    if (GetParam().keeps_post) {
        EXPECT_EQ(next.method, "POST");
        EXPECT_EQ(next.body, "{\"a\":1}");
        EXPECT_EQ(next.value("Content-Type"), "application/json");
        // The body {"a":1} is 7 bytes long.
        EXPECT_EQ(next.value("Content-Length"), "7");
    } else {
        EXPECT_EQ(next.method, "GET");
        EXPECT_EQ(next.body, "");
        EXPECT_FALSE(next.has("Content-Type"));
        EXPECT_FALSE(next.has("Content-Length"));
    }
    // Same host and port: everything the page gave goes along.
    for (const char* name : kCredentialHeaders) EXPECT_TRUE(next.has(name)) << name;
    EXPECT_EQ(next.value("X-Keep"), "kept");
    // Accept is not among the page headers, so the client must have added it itself.
    EXPECT_EQ(next.value("Accept"), "*/*");
}

INSTANTIATE_TEST_SUITE_P(Redirects, RedirectStatus,
                         ::testing::Values(MethodCase{301, false}, MethodCase{302, false}, MethodCase{303, false},
                                           MethodCase{307, true}, MethodCase{308, true}));

using Redirect = CommandsTest;

TEST_F(Redirect, ToAnotherHostOrPortDropsTheCredentialHeaders) {
    // Declared outside the loop so that it collects the landing request of both targets, hence the
    // two requests expected below.
    RawServer other([](const RecordedRequest&, ServerConnection& c) { c.send(http_response(200, "other")); });
    const std::string port = std::to_string(other.port());
    // Another port on the same address, and the same port under another host name.
    for (const std::string& target : {other.url("/land"), "http://localhost:" + port + "/land"}) {
        // A 307 keeps method and body, which shows that only the credential headers are lost on
        // the way.
        RawServer server(redirect_once(307, target));
        EXPECT_EQ(call("http_post", {{"url", server.url("/start")}, {"headers", kPageHeaders}, {"body", "b"}}),
                  Outcome::success("other"));
    }
    ASSERT_EQ(other.requests().size(), 2u);
    for (const RecordedRequest& landed : other.requests()) {
        for (const char* name : kCredentialHeaders) EXPECT_FALSE(landed.has(name)) << name;
        EXPECT_EQ(landed.value("X-Keep"), "kept");
        EXPECT_EQ(landed.method, "POST");
        EXPECT_EQ(landed.body, "b");
    }
}

TEST_F(Redirect, RelativeLocationsResolveAgainstTheCurrentAddress) {
    // The handler needs the server's own port, which is known only after the server is built. It
    // therefore shares this holder, which is filled in before the first call.
    auto port = std::make_shared<std::atomic<int>>(0);
    RawServer server([port](const RecordedRequest& r, ServerConnection& c) {
        if (r.target == "/a/b/start") {
            // Resolved against /a/b/start: the last segment is dropped, ".." climbs from /a/b/ to
            // /a/, and the result is /a/c?q=1.
            c.send(http_response(307, "", {"Location: ../c?q=1"}));
        } else if (r.target == "/a/c?q=1") {
            // A location without a scheme takes over the scheme of the current address.
            c.send(http_response(308, "", {"Location: //127.0.0.1:" + std::to_string(port->load()) + "/end"}));
        } else {
            // Echoes the target, so a wrongly resolved address shows up in the outcome.
            c.send(http_response(200, r.target));
        }
    });
    *port = server.port();
    EXPECT_EQ(call("http_post", {{"url", server.url("/a/b/start")}, {"headers", "{}"}, {"body", ""}}),
              Outcome::success("/end"));
}

// /chain/{total}/{n} redirects to /chain/{total}/{n+1} until n reaches total.
RawServer::Handler chain() {
    return [](const RecordedRequest& r, ServerConnection& c) {
        int total = 0;
        int n = 0;
        // A target of another form leaves both numbers at 0 and so gets the final 200.
        std::sscanf(r.target.c_str(), "/chain/%d/%d", &total, &n);
        if (n < total) {
            c.send(http_response(307, "", {"Location: /chain/" + std::to_string(total) + "/" + std::to_string(n + 1)}));
        } else {
            c.send(http_response(200, "landed after " + std::to_string(n)));
        }
    };
}

TEST_F(Redirect, TenRedirectsAreFollowedAndTheEleventhIsAnError) {
    RawServer server(chain());
    EXPECT_EQ(call("http_post", {{"url", server.url("/chain/10/0")}, {"headers", "{}"}, {"body", ""}}),
              Outcome::success("landed after 10"));
    // Requests n = 0 to 9 are redirected and n = 10 lands: ten redirects, eleven requests.
    EXPECT_EQ(server.requests().size(), 11u);

    EXPECT_EQ(call("http_post", {{"url", server.url("/chain/11/0")}, {"headers", "{}"}, {"body", ""}}),
              Outcome::failure("Request failed: error following redirect for url (" + server.url("/chain/11/10") + ")"));
    // The second chain adds eleven requests, n = 0 to 10. The answer to n = 10 is the eleventh
    // redirect, so /chain/11/11 is never asked for and the error names the address that sent the
    // redirect.
    EXPECT_EQ(server.requests().size(), 22u);
}

TEST_F(Redirect, ToAnotherSchemeIsABuilderError) {
    RawServer server(redirect_once(302, "ftp://127.0.0.1/file"));
    // Here the error names the redirect's target, not the address that sent it.
    EXPECT_EQ(call("http_post", {{"url", server.url("/start")}, {"headers", "{}"}, {"body", ""}}),
              Outcome::failure("Request failed: builder error for url (ftp://127.0.0.1/file)"));
}

}  // namespace
}  // namespace mireo::commands::testing
