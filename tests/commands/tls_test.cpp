// TLS: the servers trusted are those the compiled-in roots and the user's CA file vouch for, never the system's
// store; a certificate refused is named, with why.

#include "ca_roots.hpp"
#include "support/fixture.hpp"
#include "support/scoped_env.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace mireo::commands::testing {
namespace {

using mireo::testing::TempDir;

using mireo::testing::ServerCertificate;
using mireo::testing::TestCa;

// An https server on loopback with the given certificate, answering every request with 200 and "{}", and the
// protocols each handshake offered in ALPN (in the wire form: length-prefixed names).
class TlsServer {
public:
    // The certificate and key are handed over as file paths, so both files must exist before this
    // runs. The port is bound here, before the serving thread starts, so base() gives a usable
    // address as soon as the constructor returns.
    explicit TlsServer(const ServerCertificate& certificate)
        : server_(certificate.cert_file.c_str(), certificate.key_file.c_str()) {
        EXPECT_TRUE(server_.is_valid()) << "the test server cannot use " << certificate.cert_file;
        // OpenSSL keeps the raw this pointer and calls back during handshakes, so the object has
        // to stay where it is while the server runs. The callback fires only for a client that
        // sends the ALPN extension.
        SSL_CTX_set_alpn_select_cb(server_.ssl_context(), &TlsServer::on_alpn, this);
        // A handler runs only once the handshake is done and a request has been read, so a count
        // of 0 shows that a client which refused the certificate sent no request over that
        // connection.
        const auto answer = [this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            // A model list with one id, which test_gateway_connection is expected to hand back as
            // ["openclaw/main"].
            res.set_content("{\"data\":[{\"id\":\"openclaw/main\"}]}", "application/json");
        };
        server_.Post(".*", answer);
        server_.Get(".*", answer);
        port_ = server_.bind_to_any_port("127.0.0.1");
        EXPECT_GT(port_, 0);
        serving_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // Stopping makes listen_after_bind return, so the join can finish. Without the join,
    // destroying a thread that is still joinable would end the whole test program.
    ~TlsServer() {
        server_.stop();
        serving_.join();
    }
    // The host can be chosen so that one server is asked for by address or by name, which decides
    // what its certificate is checked against.
    std::string base(const std::string& host = "127.0.0.1") const { return "https://" + host + ":" + std::to_string(port_); }
    std::vector<std::string> offered() {
        std::lock_guard lock(mutex_);
        return offered_;
    }

    // Atomic because handlers add to it on the server's threads while the test reads it on its
    // own.
    std::atomic<int> requests = 0;

private:
    // A static function, as OpenSSL takes a plain C callback; the server comes back through the
    // last argument. The offer is stored whole, so a client offering h2 as well would leave a
    // longer string than the nine bytes for http/1.1 alone.
    static int on_alpn(SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int in_len,
                       void* self) {
        auto* server = static_cast<TlsServer*>(self);
        std::lock_guard lock(server->mutex_);
        server->offered_.emplace_back(reinterpret_cast<const char*>(in), in_len);
        // NOACK lets the handshake go on with no protocol agreed, so recording the offer does not
        // itself make a connection fail.
        return SSL_TLSEXT_ERR_NOACK;
    }

    httplib::SSLServer server_;
    int port_ = 0;
    std::thread serving_;
    std::mutex mutex_;
    std::vector<std::string> offered_;
};

class Tls : public CommandsTest {
protected:
    TempDir dir;
    // Declared after dir because it is built from that folder's path; members are made in this
    // order and destroyed in reverse.
    TestCa ca{dir.path()};

    Outcome post(const std::string& url) { return call("http_post", {{"url", url}, {"headers", "{}"}, {"body", ""}}); }
    // The ASSERT leaves only this helper, not the test that called it: after a failure here the
    // test runs on with the earlier roots still in force.
    void trust_ca_file(const std::string& path) {
        auto roots = roots_with_ca_file(path);
        ASSERT_TRUE(roots) << roots.error().text;
        runtime->trust().use(*roots);
    }
};

// Each of the two commands makes its own connection and must fail at the certificate, with its own
// opening words but the same ending about the authority.
TEST_F(Tls, OnlyHttp11IsOfferedAndNoTrustStoreOfTheSystemsIsReadSoThePrivateCasCertificateIsRefusedByName) {
    TlsServer server(ca.issue("server"));
    {
        // The usual ways of pointing a program at a trust store name the very CA; none is read.
        ScopedEnv cert_file("SSL_CERT_FILE", ca.ca_file());
        ScopedEnv cert_dir("SSL_CERT_DIR", dir.path().string());
        ScopedEnv curl_bundle("CURL_CA_BUNDLE", ca.ca_file());

        const std::string base = server.base();
        const std::string refused = ": the certificate of 127.0.0.1 is not trusted (issued by Mireo Test CA)";
        EXPECT_EQ(post(base + "/x"),
                  Outcome::failure("Request failed: error sending request for url (" + base + "/x)" + refused));
        EXPECT_EQ(call("chat_with_openclaw", {{"openclawUrl", base}, {"token", "t"}, {"message", "m"}}),
                  Outcome::failure("Failed to reach OpenClaw: error sending request for url (" + base +
                                   "/v1/chat/completions)" + refused));
    }
    EXPECT_EQ(server.requests.load(), 0);
    // One entry for each command. The byte 0x08 is the length of the name after it: "http/1.1" has
    // eight characters.
    EXPECT_EQ(server.offered(), (std::vector<std::string>{"\x08http/1.1", "\x08http/1.1"}));
}

TEST_F(Tls, TheCaFileInForceIsTrustedBesideTheCompiledInRootsFromTheNextRequestOnUntilItIsTakenAway) {
    TlsServer server(ca.issue("server"));
    const std::string url = server.base() + "/x";
    // Refused first, so that the successes below can only come from the CA file put in force.
    ASSERT_FALSE(post(url));

    trust_ca_file(ca.ca_file());
    EXPECT_TRUE(post(url));
    EXPECT_TRUE(call("chat_with_openclaw", {{"openclawUrl", server.base()}, {"token", "t"}, {"message", "m"}}))
        << "every command trusts what is in force";
    EXPECT_TRUE(post(server.base("localhost") + "/x")) << "the certificate names localhost too";

    // Swapping the roots must also keep connections opened under the old ones from being used
    // again: on such a connection the next request would go through without a new check.
    runtime->trust().use(compiled_in_roots());
    Outcome again = post(url);
    EXPECT_NE(text_of(again).find("is not trusted (issued by Mireo Test CA)"), std::string::npos) << text_of(again);
    // The three that got through are the post, the chat and the post to localhost. The first and
    // the last post ended in the handshake and reached no handler.
    EXPECT_EQ(server.requests.load(), 3);
}

// The certificates a server may show, each refused with its own reason while Mireo Test CA is trusted.
struct Refusal {
    const char* name;
    // A function rather than a ready certificate, so each one is issued when its case comes up,
    // with the fixture's CA and folder passed in.
    std::function<ServerCertificate(TestCa& trusted, const std::filesystem::path& folder)> certificate;
    std::string host;
    std::string reason;  // a regular expression for what follows "for url (...): "
};

TEST_F(Tls, EachWayACertificateFailsIsNamedWithTheCertificateAndWhy) {
    trust_ca_file(ca.ca_file());
    TempDir other_folder;
    // This authority lives in a folder of its own and is never put in force, so whatever it issues
    // must be refused.
    TestCa other(other_folder.path(), "Other CA", "other");
    const std::vector<Refusal> refusals = {
        {"for another host",
         [](TestCa& trusted, auto&) {
             TestCa::Options o;
             o.names = {"gateway.example.org", "example.org"};
             return trusted.issue("elsewhere", o);
         },
         "127.0.0.1", R"(the certificate of 127\.0\.0\.1 is for gateway\.example\.org and example\.org, not for 127\.0\.0\.1)"},
        {"for an address asked for by name",
         [](TestCa& trusted, auto&) {
             TestCa::Options o;
             // localhost leads to the same machine, but the name as asked for is what must be in
             // the certificate; an address in it does not stand for a name.
             o.names = {"127.0.0.1"};
             return trusted.issue("address-only", o);
         },
         "localhost", R"(the certificate of localhost is for 127\.0\.0\.1, not for localhost)"},
        {"expired",
         [](TestCa& trusted, auto&) {
             TestCa::Options o;
             // Both offsets count in days from now, so the period ended two days ago. The case
             // below is the reverse, with a period that starts three days ahead.
             o.valid_from_days = -30;
             o.valid_until_days = -2;
             return trusted.issue("expired", o);
         },
         "127.0.0.1", R"(the certificate of 127\.0\.0\.1 expired on \d{4}-\d{2}-\d{2})"},
        {"not valid yet",
         [](TestCa& trusted, auto&) {
             TestCa::Options o;
             o.valid_from_days = 3;
             o.valid_until_days = 30;
             return trusted.issue("early", o);
         },
         "127.0.0.1", R"(the certificate of 127\.0\.0\.1 is not valid before \d{4}-\d{2}-\d{2})"},
        {"signed by itself",
         [](TestCa&, const std::filesystem::path& folder) {
             TestCa::Options o;
             o.common_name = "Lone server";
             // A certificate that signs itself is its own issuer, so the refusal gives the
             // server's common name as the authority.
             return TestCa::self_signed(folder, "lone", o);
         },
         "127.0.0.1", R"(the certificate of 127\.0\.0\.1 is not trusted \(issued by Lone server\))"},
        {"of another authority, sent with the authority's own",
         [&other](TestCa&, auto&) {
             TestCa::Options o;
             // The server sends its authority's certificate along with its own. Receiving an
             // authority in the handshake must not make it trusted.
             o.with_chain = true;
             return other.issue("chained", o);
         },
         "127.0.0.1", R"(the certificate of 127\.0\.0\.1 is not trusted \(issued by Other CA\))"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        TlsServer server(refusal.certificate(ca, dir.path()));
        const std::string url = server.base(refusal.host) + "/x";
        Outcome outcome = post(url);
        ASSERT_FALSE(outcome);
        // The URL holds a port that changes from run to run, so this part is compared as plain
        // text; only the reason after it is a pattern, because some reasons carry a date.
        const std::string prefix = "Request failed: error sending request for url (" + url + "): ";
        ASSERT_EQ(text_of(outcome).rfind(prefix, 0), 0u) << text_of(outcome);
        // regex_match has to cover the whole remainder, so extra words after the reason fail the
        // case too.
        EXPECT_TRUE(std::regex_match(text_of(outcome).substr(prefix.size()), std::regex(refusal.reason)))
            << text_of(outcome);
        EXPECT_EQ(server.requests.load(), 0);
    }
}

TEST_F(Tls, TestConnectionTrustsTheCaFileTypedInSettingsForThatRequestOnly) {
    TlsServer server(ca.issue("server"));
    const json args = {{"openclawUrl", server.base()}, {"token", "t"}, {"caFile", ca.ca_file()}};
    EXPECT_EQ(call("test_gateway_connection", args), Outcome::success(R"(["openclaw/main"])"));
    // The same server is asked again without caFile: had the command put its file in force, this
    // post would succeed.
    Outcome after = post(server.base() + "/x");
    EXPECT_NE(text_of(after).find("is not trusted"), std::string::npos) << "the store in force is unchanged";

    // A file that cannot be used is refused in its own words, and nothing is sent.
    const std::string relative = "ca.pem";
    EXPECT_EQ(call("test_gateway_connection", {{"openclawUrl", server.base()}, {"token", "t"}, {"caFile", relative}}),
              Outcome::failure("Name the CA file by its full path, starting with / or ~/."));
    EXPECT_EQ(call("test_gateway_connection", {{"openclawUrl", server.base()}, {"token", "t"}, {"caFile", 5}}),
              Outcome::failure("invalid args `caFile` for command `test_gateway_connection`: invalid type: integer "
                               "`5`, expected a string"));
    // Only the first test_gateway_connection counts. The post stopped at the certificate, and the
    // two bad caFile values were turned down before a request went out.
    EXPECT_EQ(server.requests.load(), 1);
}

// Through an https proxy libcurl verifies two certificates in one transfer, the proxy's and then the server's, and
// says only that one failed: the gateway's name is never put to the proxy's certificate.
TEST_F(Tls, AnHttpsProxyWhoseCertificateIsRefusedIsNotTakenForTheGateway) {
    // Shares the fixture's folder, so it takes the file prefix "proxy" to keep its files apart
    // from those of ca.
    TestCa proxy_ca(dir.path(), "Proxy CA", "proxy");
    TlsServer proxy(proxy_ca.issue("proxy"));
    // The client must first complete TLS with this proxy before it can ask for a tunnel, so the
    // transfer ends there and gateway.example.org is never contacted.
    ScopedEnv https_proxy("HTTPS_PROXY", proxy.base());
    const std::string url = "https://gateway.example.org/x";
    Outcome outcome = post(url);
    // The text must stop at the closing bracket. A reason naming gateway.example.org would blame
    // the gateway for the proxy's certificate.
    EXPECT_EQ(text_of(outcome), "Request failed: error sending request for url (" + url + ")");
    EXPECT_EQ(proxy.requests.load(), 0);
}

TEST(CompiledRoots, AreAllParsableRootCertificates) {
    // The BIO reads straight from the compiled-in text without copying it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(kCaRootsPem.data(), static_cast<int>(kCaRootsPem.size())),
                                                  &BIO_free);
    ASSERT_NE(bio, nullptr);
    int count = 0;
    // Null comes back at the end of the text and also at a block that cannot be parsed, so a
    // broken root ends the loop early and shows up as a count below kCaRootsCount.
    while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        std::unique_ptr<X509, decltype(&X509_free)> cert(raw, &X509_free);
        // X509_check_ca gives 0 for a certificate that is no CA and different positive values for
        // the kinds of CA it recognises, old version 1 roots among them, hence at least 1 rather
        // than exactly 1.
        EXPECT_GE(X509_check_ca(cert.get()), 1) << "certificate " << count << " is not a CA";
        ++count;
    }
    EXPECT_EQ(count, kCaRootsCount);
    // A floor of its own, since a list cut short together with its stated count would still pass
    // the comparison above.
    EXPECT_GT(count, 100);
}

}  // namespace
}  // namespace mireo::commands::testing
