// The trusted roots: the compiled-in ones with the user's CA file, a file that cannot serve refused with why, and
// the one wording of a refused certificate.

#include <mireo/commands/trust.hpp>

#include "ca_roots.hpp"
#include "support/scoped_env.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace mireo::commands::testing {
namespace {

using mireo::testing::TempDir;

using mireo::testing::TestCa;

// Gives an empty string when the file cannot be opened, so a missing file shows up only in the
// checks that follow.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text is written out before the next line reads it.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The certificates of a PEM text, each as DER.
std::vector<std::string> certificates_in(const std::string& pem) {
    // The BIO points into pem without copying, so pem has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::vector<std::string> out;
    // The reader passes over words and blocks of other kinds, such as private keys, and stops at
    // the end or at the first certificate it cannot parse. The result may therefore be shorter
    // than the number of blocks.
    while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // Starting from null makes i2d_X509 allocate the buffer itself, which is why it is
        // released with OPENSSL_free after the copy.
        unsigned char* der = nullptr;
        const int length = i2d_X509(raw, &der);
        out.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
        X509_free(raw);
    }
    return out;
}

// Comparing DER rather than PEM text means that line breaks and surrounding words make no
// difference, only the certificates and their order.
TEST(TrustedRoots, TheCaFilesCertificatesComeAfterTheCompiledInRootsAndNothingElseOfTheFileDoes) {
    TempDir dir;
    TestCa first(dir.path(), "First CA", "first"), second(dir.path(), "Second CA", "second");
    const auto server = first.issue("server");
    // Two authorities, a private key and some words around them, as a file put together by hand may be.
    const std::string file = dir.file("bundle.pem");
    // The key sits between the two authorities, so a reader that gave up at the first block of
    // another kind would miss Second CA.
    write_text(file, "My CAs\n" + read_text(first.ca_file()) + "\n" + read_text(server.key_file) +
                         read_text(second.ca_file()) + "end\n");

    auto roots = roots_with_ca_file(file);
    ASSERT_TRUE(roots) << roots.error().text;
    EXPECT_EQ((*roots)->ca_file, file);
    EXPECT_EQ((*roots)->ca_file_certificates, 2);
    const std::vector<std::string> all = certificates_in((*roots)->pem);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kCaRootsCount) + 2);
    // Counting from 0, the compiled-in roots fill places 0 to kCaRootsCount - 1, so this is the
    // first certificate from the file.
    EXPECT_EQ(all[kCaRootsCount], certificates_in(read_text(first.ca_file())).at(0));
    EXPECT_EQ(all[kCaRootsCount + 1], certificates_in(read_text(second.ca_file())).at(0));
    EXPECT_EQ((*roots)->pem.find("PRIVATE KEY"), std::string::npos) << "only certificates are taken";
    EXPECT_EQ((*roots)->pem.find("My CAs"), std::string::npos);

    // No file: the compiled-in roots alone.
    auto none = roots_with_ca_file("");
    ASSERT_TRUE(none);
    // Compares shared pointers, not contents: with no file named, the very object
    // compiled_in_roots() returns must come back.
    EXPECT_EQ(*none, compiled_in_roots());
    EXPECT_EQ(certificates_in((*none)->pem).size(), static_cast<std::size_t>(kCaRootsCount));

    // "~/" is the home folder.
    ScopedEnv home("HOME", dir.path().string());
    // The same bundle as above, reached through HOME, which points at the test's folder until the
    // scope ends.
    auto from_home = roots_with_ca_file("~/bundle.pem");
    ASSERT_TRUE(from_home) << from_home.error().text;
    EXPECT_EQ((*from_home)->ca_file, "~/bundle.pem") << "kept as the user wrote it";
    EXPECT_EQ((*from_home)->ca_file_certificates, 2);
}

// Each file is wrong in one way only, so the message that comes back shows which check caught it.
TEST(TrustedRoots, AFileThatCannotServeIsRefusedWithWhy) {
    TempDir dir;
    TestCa ca(dir.path());
    const auto server = ca.issue("server");
    write_text(dir.file("empty.pem"), "");
    write_text(dir.file("words.pem"), "this is not a certificate\n");
    write_text(dir.file("key-only.pem"), read_text(server.key_file));
    // A certificate block whose inside is damaged.
    std::string damaged = read_text(ca.ca_file());
    // Ten characters past the first line end lies inside the encoded body, and '!' is not a base64
    // character. The BEGIN and END lines stay whole, so this is a certificate that cannot be read,
    // not a file without one.
    damaged.replace(damaged.find('\n') + 10, 8, "!!!!!!!!");
    write_text(dir.file("damaged.pem"), damaged);
    // Starts with a good certificate and goes over the limit by that certificate's length, so size
    // is the only ground for refusing it.
    write_text(dir.file("huge.pem"), read_text(ca.ca_file()) + std::string(kMaxCaFileBytes, '#'));
    ASSERT_EQ(::mkfifo(dir.file("pipe.pem").c_str(), 0600), 0);
    const std::string unreadable = dir.file("unreadable.pem");
    // Holds a good certificate, so once its mode is set to 0 the missing permission is the only
    // thing wrong with it.
    write_text(unreadable, read_text(ca.ca_file()));
    ::chmod(unreadable.c_str(), 0);

    // Shared by the empty file, the plain words and the lone private key, which must all be
    // reported alike.
    const std::string no_certificate =
        " holds no certificate (a certificate in PEM form begins with the line -----BEGIN CERTIFICATE-----).";
    // The relative paths come first and need no file at all: they are refused for their form. The
    // others are absolute, so they get past that check.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ca.pem", "Name the CA file by its full path, starting with / or ~/."},
        {"./ca.pem", "Name the CA file by its full path, starting with / or ~/."},
        // Read up to the NUL, the path would name the CA's own file.
        {ca.ca_file() + std::string(1, '\0') + ".txt",
         "The CA file's name holds a NUL character, which no file name can hold."},
        {dir.file("missing.pem"), "There is no file " + dir.file("missing.pem") + "."},
        {dir.path().string(), dir.path().string() + " is not a file."},
        // A pipe would hold a reader that waits for a writer: it is not waited on.
        {dir.file("pipe.pem"), dir.file("pipe.pem") + " is not a file."},
        {dir.file("empty.pem"), "The CA file " + dir.file("empty.pem") + no_certificate},
        {dir.file("words.pem"), "The CA file " + dir.file("words.pem") + no_certificate},
        {dir.file("key-only.pem"), "The CA file " + dir.file("key-only.pem") + no_certificate},
        {dir.file("damaged.pem"), "The CA file " + dir.file("damaged.pem") + " holds a certificate that cannot be read."},
        {dir.file("huge.pem"),
         "The CA file " + dir.file("huge.pem") + " is larger than 1 MiB, too large for a file of certificates."},
    };
    for (const auto& [path, reason] : cases) {
        auto roots = roots_with_ca_file(path);
        ASSERT_FALSE(roots) << path;
        // The whole text is compared, path included, since this is the wording the user gets.
        EXPECT_EQ(roots.error().text, reason);
    }
    // Root reads every file whatever its mode.
    if (::geteuid() != 0) {
        auto roots = roots_with_ca_file(unreadable);
        ASSERT_FALSE(roots);
        EXPECT_EQ(roots.error().text, "The CA file " + unreadable + " cannot be read: Permission denied.");
    }
}

// Listeners are told before use() returns: the list is checked straight after the two changes,
// with no waiting.
TEST(TrustStore, HandsEveryChangeToItsListenersAndKeepsTheRootsTheyWereGiven) {
    TempDir dir;
    TestCa ca(dir.path());
    TrustStore store;
    EXPECT_EQ(store.roots(), compiled_in_roots());
    std::vector<std::shared_ptr<const TrustedRoots>> heard;
    // Registering does not itself call the listener: the list below has two entries, not a first
    // one for the roots already in force.
    store.on_change([&](const auto& roots) { heard.push_back(roots); });
    auto roots = roots_with_ca_file(ca.ca_file());
    ASSERT_TRUE(roots);
    store.use(*roots);
    store.use(compiled_in_roots());
    // Pointers are compared, so a listener must be given the same object that was put in force,
    // not an equal copy.
    EXPECT_EQ(heard, (std::vector<std::shared_ptr<const TrustedRoots>>{*roots, compiled_in_roots()}));
    EXPECT_EQ(store.roots(), compiled_in_roots());
}

// The names in a refusal are the server's to choose: shown cut short and with nothing that hides or turns text.
TEST(CertificateFault, NamesAreShownAsTheyReadWithoutWhatCouldHideTheRestOfTheLine) {
    TempDir dir;
    // U+202E and U+200F change the direction in which text is shown, and 0x01 is a control
    // character. Each must come out as a single '?', although the first two take three bytes each
    // in UTF-8.
    TestCa ca(dir.path(), "Evil \u202Egnp.exe\u200F CA\x01", "evil");
    TestCa::Options many;
    // Six names against a limit of four: the first four are listed and the rest become "and 2
    // more".
    many.names = {"a.example", "b.example", "c.example", "d.example", "e.example", "f.example"};
    const auto server = ca.issue("many", many);
    // Certificates are passed on as DER strings, the server's own first.
    const std::vector<std::string> chain = certificates_in(read_text(server.cert_file));
    EXPECT_EQ(describe_certificate_fault(CertificateFault::untrusted, "127.0.0.1", chain),
              "the certificate of 127.0.0.1 is not trusted (issued by Evil ?gnp.exe? CA?)");
    EXPECT_EQ(describe_certificate_fault(CertificateFault::wrong_host, "127.0.0.1", chain),
              "the certificate of 127.0.0.1 is for a.example, b.example, c.example, d.example and 2 more, not for "
              "127.0.0.1");

    TestCa::Options long_name;
    // The name has 108 characters; the first 80 are kept and an ellipsis marks the cut, so
    // ".example" is gone from the message.
    long_name.names = {std::string(100, 'x') + ".example"};
    const std::string named = describe_certificate_fault(CertificateFault::wrong_host, "h",
                                                         certificates_in(read_text(ca.issue("long", long_name).cert_file)));
    EXPECT_EQ(named, "the certificate of h is for " + std::string(80, 'x') + "…, not for h");

    // What both libraries can only say, and a server that sent nothing readable.
    EXPECT_EQ(describe_certificate_fault(CertificateFault::revoked, "h", chain), "the certificate of h has been revoked");
    EXPECT_EQ(describe_certificate_fault(CertificateFault::insecure, "h", chain),
              "the certificate of h rests on a key or a signature too weak to trust");
    EXPECT_EQ(describe_certificate_fault(CertificateFault::unverified, "h", chain),
              "the certificate of h could not be verified");
    // A certificate that cannot be parsed yields no issuer, so the bracket with the authority is
    // left out and the sentence still stands.
    EXPECT_EQ(describe_certificate_fault(CertificateFault::untrusted, "h", {"not DER"}),
              "the certificate of h is not trusted");
    // With no certificates there is no date or name to give, so the wording falls back to a
    // general one that blames some certificate in the chain.
    EXPECT_EQ(describe_certificate_fault(CertificateFault::expired, "h", {}),
              "the certificate of h is not valid: a certificate it rests on has expired");
}

TEST(CertificateFault, AnAuthorityOutOfTimeInTheChainIsNamedRatherThanTheServersOwn) {
    TempDir dir;
    // The last argument ends the authority's own validity a day ago.
    TestCa expired(dir.path(), "Expired CA", "expired", -1);
    TestCa::Options o;
    o.with_chain = true;
    const std::vector<std::string> chain = certificates_in(read_text(expired.issue("server", o).cert_file));
    // The server's certificate and then its issuer's; without the second there would be no expired
    // authority to find.
    ASSERT_EQ(chain.size(), 2u);
    // The fault says only that something has expired, not which certificate, so the one to name
    // has to be found by looking at the dates along the chain.
    const std::string said = describe_certificate_fault(CertificateFault::expired, "h", chain);
    // Only the start is compared, as the date that follows depends on the day of the run.
    EXPECT_TRUE(said.starts_with("the certificate of h is not valid: the certificate of its issuer Expired CA expired on "))
        << said;
}

}  // namespace
}  // namespace mireo::commands::testing
