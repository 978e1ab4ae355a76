#pragma once
// The certificates Mireo trusts on every TLS connection it makes, its HTTP requests and the live link alike: the
// root certificates compiled in at build time and, when the user names one in Settings, the certificates of a CA
// file of their own (a private certificate authority in front of their gateway). The system's trust store is
// never read. Both doors also word a certificate they refuse in the same way (describe_certificate_fault).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <mireo/result.hpp>

namespace mireo::commands {

struct TrustedRoots {
    std::string pem;              // every trusted certificate, the compiled-in ones first
    std::string ca_file;          // the user's CA file as named in Settings; empty for none
    int ca_file_certificates = 0;
};

// The compiled-in roots alone.
std::shared_ptr<const TrustedRoots> compiled_in_roots();

// The most a CA file may hold; a few certificates take a few kilobytes.
inline constexpr std::size_t kMaxCaFileBytes = 1 << 20;

// The compiled-in roots and the certificates of the CA file at `path` (an absolute path, or one that starts with
// "~/"); the empty path stands for none. The file is read now, and only its certificates are taken. Refused, in
// words for the user, when the path is relative or holds a NUL, the file cannot be read, is not a regular file, is
// larger than kMaxCaFileBytes, or holds no certificate in PEM form or one that cannot be read.
Result<std::shared_ptr<const TrustedRoots>> roots_with_ca_file(const std::string& path);

// The roots every connection opened from now on trusts. Reading is for any thread; changing is for the main
// thread, where the listeners hear of each change.
class TrustStore {
public:
    using Listener = std::function<void(const std::shared_ptr<const TrustedRoots>&)>;

    TrustStore() : roots_(compiled_in_roots()) {}

    std::shared_ptr<const TrustedRoots> roots() const;
    void use(std::shared_ptr<const TrustedRoots> roots);
    void on_change(Listener listener) { listeners_.push_back(std::move(listener)); }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const TrustedRoots> roots_;
    std::vector<Listener> listeners_;
};

// Why a server's certificate was refused, as both TLS libraries can tell it.
enum class CertificateFault { untrusted, expired, not_yet_valid, revoked, insecure, wrong_host, unverified };

// The one wording of a refused certificate, e.g. "the certificate of 127.0.0.1 is not trusted (issued by Example
// CA)". `host` is the name or address that was asked for; `chain` holds the certificates the server sent, in DER
// and in the order it sent them (its own first); the names in the text are taken from them.
std::string describe_certificate_fault(CertificateFault fault, std::string_view host,
                                       const std::vector<std::string>& chain);

}  // namespace mireo::commands
