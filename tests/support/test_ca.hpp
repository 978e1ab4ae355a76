#pragma once
// A private certificate authority made at test time (OpenSSL), and the server certificates it issues, written as
// PEM files: what a user's own CA in front of their gateway looks like to Mireo. Keys are P-256, made afresh for
// each authority.

#include <filesystem>
#include <string>
#include <vector>

namespace mireo::testing {

struct ServerCertificate {
    std::string cert_file;  // the certificate, PEM, followed by the authority's when `with_chain`
    std::string key_file;   // its private key, PEM
};

class TestCa {
public:
    // Writes the authority's certificate to `folder`/<stem>-ca.pem; its common name is `name`. It is valid until
    // `valid_until_days` from now (a negative number: it has expired).
    TestCa(std::filesystem::path folder, std::string name = "Mireo Test CA", std::string stem = "test",
           int valid_until_days = 60);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& ca_file() const { return ca_file_; }
    const std::string& name() const { return name_; }

    struct Options {
        std::vector<std::string> names = {"127.0.0.1", "localhost"};  // addresses go in as IP, the rest as DNS
        std::string common_name = "Mireo test server";
        int valid_from_days = -1;  // relative to now
        int valid_until_days = 30;
        bool with_chain = false;   // the file also holds the authority's certificate, as a server sends it
    };
    // A server certificate this authority signs, written as <stem>.pem and <stem>-key.pem in the folder.
    ServerCertificate issue(const std::string& stem, const Options& options);
    ServerCertificate issue(const std::string& stem) { return issue(stem, Options{}); }

    // A certificate that signs itself, for a server that has no authority at all.
    static ServerCertificate self_signed(const std::filesystem::path& folder, const std::string& stem,
                                         const Options& options);

private:
    struct Keys;
    std::filesystem::path folder_;
    std::string name_;
    std::string ca_file_;
    Keys* keys_;
};

}  // namespace mireo::testing
