// The live link over TLS (libsoup's socket, GLib's TLS) against a fake gateway on loopback: it trusts what the
// HTTP door trusts (the compiled-in roots and the user's CA file, never the system's store) and says why it
// refused a certificate in the HTTP door's own words.
#include <gtest/gtest.h>

#include <mireo/commands/commands.hpp>
#include <mireo/commands/trust.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include <cstdlib>

#include "fake_link_gateway.hpp"
#include "link_service.hpp"
#include "soup_transport.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"

using namespace mireo::link;
using namespace mireo::link::testing;
using mireo::commands::CertificateFault;
using mireo::commands::Outcome;
using mireo::commands::TrustedRoots;
using mireo::testing::ServerCertificate;
using mireo::testing::TempDir;
using mireo::testing::TestCa;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A keyring that holds nothing and takes everything, answering at once: the link makes its identity afresh.
struct EmptyStore : mireo::host::CredentialStore {
    void read_token(Done done) override { done(Outcome::success("")); }
    void write_token(std::string, Done done) override { done(Outcome::success("")); }
    void read_secret(std::string, std::string, Done done) override { done(Outcome::success("")); }
    void write_secret(std::string, std::string, std::string, Done done) override { done(Outcome::success("")); }
};

std::shared_ptr<const TrustedRoots> roots_with(const std::string& ca_file) {
    auto roots = mireo::commands::roots_with_ca_file(ca_file);
    EXPECT_TRUE(roots) << roots.error().text;
    return roots ? *roots : mireo::commands::compiled_in_roots();
}

class LinkTls : public ::testing::Test {
protected:
    TempDir folder;
    TestCa ca{folder.path()};
    EmptyStore store;
    SoupTransport transport{"Mireo/1.0.0"};
    LinkService link{transport, store, [](const json&) {}, "1.0.0", [] { return 0.0; }};

    void connect_to(const FakeLinkGateway& gateway) {
        ASSERT_TRUE(link.configure({.enabled = true, .address = gateway.http_address(), .token = "shared-secret"}));
    }
    json status() { return link.status(); }
    // The reason of the first try that failed, once the link says it.
    std::string refusal() {
        spin_until([&] { return status().contains("reason"); });
        return status().value("reason", "");
    }
};

TEST_F(LinkTls, AGatewayOfAPrivateCaIsLiveOnlyWhileItsCaFileIsTrustedAndRefusedByNameOtherwise) {
    const ServerCertificate certificate = ca.issue("server");
    FakeLinkGateway gateway("shared-secret", {certificate.cert_file, certificate.key_file});
    link.trust(mireo::commands::compiled_in_roots());
    connect_to(gateway);
    EXPECT_EQ(refusal(), "cannot reach the gateway: the certificate of 127.0.0.1 is not trusted (issued by Mireo Test CA)");
    EXPECT_EQ(gateway.connects.size(), 0u);

    // Trusting the CA starts the link again at once, without waiting for its next try.
    link.trust(roots_with(ca.ca_file()));
    ASSERT_TRUE(spin_until([&] { return status()["state"] == "live"; }, 5s)) << status();

    // And no longer trusting it takes the live link down: it does not go on under the trust it was opened with.
    link.trust(mireo::commands::compiled_in_roots());
    ASSERT_TRUE(spin_until([&] { return status().value("reason", "").find("is not trusted") != std::string::npos; }))
        << status();
    EXPECT_EQ(gateway.open_connections(), 0);

    // Roots that could not be handed over leave nothing trusted, and that is the reason given.
    link.trust(nullptr);
    ASSERT_TRUE(spin_until([&] { return status().value("reason", "").find("could not be loaded") != std::string::npos; }))
        << status();
    EXPECT_EQ(status()["reason"], "cannot reach the gateway: the trusted certificates could not be loaded: none were given");
    EXPECT_EQ(gateway.connects.size(), 1u);
}

// Settings hands the CA file over again at every save: only other certificates start a wss:// link again, and a
// ws:// link rests on none. (A link started again says "connecting" at once, before this call returns.)
TEST_F(LinkTls, TheSameCertificatesAgainOrALinkWithoutTlsIsLeftAsItIs) {
    const ServerCertificate certificate = ca.issue("server");
    FakeLinkGateway secure("shared-secret", {certificate.cert_file, certificate.key_file});
    link.trust(roots_with(ca.ca_file()));
    connect_to(secure);
    ASSERT_TRUE(spin_until([&] { return status()["state"] == "live"; }, 5s)) << status();
    link.trust(roots_with(ca.ca_file()));
    EXPECT_EQ(status()["state"], "live") << "the same certificates, read again";
    EXPECT_EQ(secure.connects.size(), 1u);

    FakeLinkGateway plain("shared-secret");
    connect_to(plain);
    ASSERT_TRUE(spin_until([&] { return status()["state"] == "live"; }, 5s)) << status();
    link.trust(mireo::commands::compiled_in_roots());
    EXPECT_EQ(status()["state"], "live") << "a ws:// link trusts no certificate";
    EXPECT_EQ(plain.connects.size(), 1u);
}

// One certificate a gateway may show, refused while Mireo Test CA is trusted.
struct Shown {
    const char* name;
    std::function<ServerCertificate(TestCa& trusted, const std::filesystem::path& folder)> certificate;
};

// The HTTP door's reason and the link's, for the same server: "<door's own words>: <the certificate's fault>".
TEST_F(LinkTls, BothDoorsSayWhichCertificateFailedAndWhyInTheSameWords) {
    TestCa other(folder.path(), "Other CA", "other");
    // The user's file holds two authorities: ours, and one that has expired since.
    TestCa expired_ca(folder.path(), "Expired CA", "expired", -1);
    const std::string both = (folder.path() / "both.pem").string();
    std::filesystem::copy_file(ca.ca_file(), both);
    {
        std::ifstream in(expired_ca.ca_file());
        std::ofstream(both, std::ios::app) << in.rdbuf();
    }
    const auto ca_file_roots = roots_with(both);
    const std::vector<Shown> cases = {
        {"of an authority not trusted", [&](TestCa&, auto&) { return other.issue("other-server"); }},
        {"of an authority not trusted, sent with the authority's own",
         [&](TestCa&, auto&) {
             TestCa::Options o;
             o.with_chain = true;
             return other.issue("other-chained", o);
         }},
        {"signed by itself",
         [](TestCa&, const std::filesystem::path& f) {
             TestCa::Options o;
             o.common_name = "Lone server";
             return TestCa::self_signed(f, "lone", o);
         }},
        {"for other names",
         [](TestCa& trusted, auto&) {
             TestCa::Options o;
             o.names = {"gateway.example.org", "localhost"};
             return trusted.issue("elsewhere", o);
         }},
        {"expired",
         [](TestCa& trusted, auto&) {
             TestCa::Options o;
             o.valid_from_days = -30;
             o.valid_until_days = -2;
             return trusted.issue("expired-server", o);
         }},
        {"not valid yet",
         [](TestCa& trusted, auto&) {
             TestCa::Options o;
             o.valid_from_days = 3;
             return trusted.issue("early", o);
         }},
        {"of a trusted authority that has expired",
         [&](TestCa&, auto&) {
             TestCa::Options o;
             o.with_chain = true;
             return expired_ca.issue("of-expired", o);
         }},
    };

    std::optional<Outcome> answered;
    mireo::commands::Runtime runtime([](std::function<void()> fn) {
        g_idle_add_once([](gpointer p) {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
            (*f)();
        }, new std::function<void()>(std::move(fn)));
    });
    runtime.trust().use(ca_file_roots);
    link.trust(ca_file_roots);
    for (const Shown& shown : cases) {
        SCOPED_TRACE(shown.name);
        const ServerCertificate certificate = shown.certificate(ca, folder.path());
        FakeLinkGateway gateway("shared-secret", {certificate.cert_file, certificate.key_file});
        connect_to(gateway);
        const std::string link_said = refusal();

        answered.reset();
        const std::string url = gateway.http_address() + "/v1/chat/completions";
        mireo::commands::dispatch(runtime, "http_post", {{"url", url}, {"headers", "{}"}, {"body", "{}"}},
                                  [&](Outcome o) { answered = std::move(o); });
        ASSERT_TRUE(spin_until([&] { return answered.has_value(); }));
        ASSERT_FALSE(*answered);
        const std::string http_said = answered->error().text;

        const std::string link_prefix = "cannot reach the gateway: ";
        const std::string http_prefix = "Request failed: error sending request for url (" + url + "): ";
        ASSERT_EQ(link_said.rfind(link_prefix, 0), 0u) << link_said;
        ASSERT_EQ(http_said.rfind(http_prefix, 0), 0u) << http_said;
        const std::string fault = link_said.substr(link_prefix.size());
        EXPECT_TRUE(fault.starts_with("the certificate of 127.0.0.1 ")) << fault;
        EXPECT_EQ(http_said.substr(http_prefix.size()), fault);
        ASSERT_TRUE(link.configure({}));
    }
}

}  // namespace
