// TLS: only the compiled-in roots are trusted.

#include "ca_roots.hpp"
#include "support/fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <optional>
#include <thread>

namespace mireo::commands::testing {
namespace {

using Tls = CommandsTest;

TEST_F(Tls, OnlyHttp11IsOfferedAndACertificateOutsideTheCompiledInRootsIsASendFailure) {
    TempDir dir;
    const std::string cert = dir.file("cert.pem");
    const std::string key = dir.file("key.pem");
    const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                  "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " + key + " -out " +
                                  cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make_cert.c_str()), 0) << "openssl could not make a certificate";

    httplib::SSLServer server(cert.c_str(), key.c_str());
    ASSERT_TRUE(server.is_valid());
    // What the client offers in ALPN, in the wire form (length-prefixed names).
    static std::mutex alpn_mutex;
    // Static because the callback has to be a plain function pointer and cannot capture; the mutex
    // is needed since it runs on a server thread.
    static std::vector<std::string> offered;
    SSL_CTX_set_alpn_select_cb(
        server.ssl_context(),
        [](SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int in_len, void*) {
            std::lock_guard lock(alpn_mutex);
            offered.emplace_back(reinterpret_cast<const char*>(in), in_len);
            // Declines to pick a protocol but lets the handshake go on, so the certificate is what
            // stops it.
            return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
    std::atomic<int> requests = 0;
    server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("{}", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // Every ASSERT comes before this line: returning early with an unjoined thread would terminate
    // the program.
    std::thread serving([&] { server.listen_after_bind(); });

    {
        // The usual ways of pointing a program at a trust store name this very certificate; none is read.
        ScopedEnv cert_file("SSL_CERT_FILE", cert);
        ScopedEnv cert_dir("SSL_CERT_DIR", dir.path().string());
        ScopedEnv curl_bundle("CURL_CA_BUNDLE", cert);

        const std::string base = "https://127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(call("http_post", {{"url", base + "/x"}, {"headers", "{}"}, {"body", ""}}),
                  Outcome::failure("Request failed: error sending request for url (" + base + "/x)"));
        EXPECT_EQ(call("chat_with_openclaw", {{"openclawUrl", base}, {"token", "t"}, {"message", "m"}}),
                  Outcome::failure("Failed to reach OpenClaw: error sending request for url (" + base +
                                   "/v1/chat/completions)"));
    }
    // No request may reach the handler, as the client has to give up during the handshake.
    EXPECT_EQ(requests.load(), 0);
    {
        std::lock_guard lock(alpn_mutex);
        // One offer per command, so neither connected twice. The byte 08 is the length of
        // "http/1.1"; the escape ends there because "h" is not a hex digit.
        EXPECT_EQ(offered, (std::vector<std::string>{"\x08http/1.1", "\x08http/1.1"}));
    }
    server.stop();
    serving.join();
}

TEST(CompiledRoots, AreAllParsableRootCertificates) {
    // The BIO reads the PEM text in place, without copying it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(kCaRootsPem.data(), static_cast<int>(kCaRootsPem.size())),
                                                  &BIO_free);
    ASSERT_NE(bio, nullptr);
    int count = 0;
    // A null result means either the end of the text or an entry that does not parse; the
    // comparison with kCaRootsCount below tells them apart.
    while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        std::unique_ptr<X509, decltype(&X509_free)> cert(raw, &X509_free);
        EXPECT_GE(X509_check_ca(cert.get()), 1) << "certificate " << count << " is not a CA";
        ++count;
    }
    EXPECT_EQ(count, kCaRootsCount);
    // A floor of its own, in case the bundle and its count shrink together.
    EXPECT_GT(count, 100);
}

}  // namespace
}  // namespace mireo::commands::testing
