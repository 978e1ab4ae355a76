/*
 * Records what OpenSSL finds while libcurl verifies a server's certificate, and later turns that
 * record into words. watch_peer_check hangs the caller's PeerCheck on the SSL context and installs
 * on_verify, which fills it during the handshake. After a failed transfer, describe_peer_check
 * picks a fault from the recorded error or, if there is none, from comparing the host with the
 * first certificate. The PeerCheck is held by bare pointer, so it must outlive the handshakes made
 * with that context.
 */
#include "peer_check.hpp"

#include <mireo/commands/trust.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>

namespace mireo::commands {
namespace {

// Where a context keeps the PeerCheck of the transfer it was made for.
int check_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string der_of(X509* certificate) {
    // Starting from null makes i2d_X509 allocate the buffer itself, which is why it is released
    // with OPENSSL_free once copied.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) return {};
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

// OpenSSL calls this with ok as 1 or 0 as it checks the chain; handing ok back unchanged keeps the
// verdict its own.
int on_verify(int ok, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* check = ssl ? static_cast<PeerCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), check_index())) : nullptr;
    if (check == nullptr) return ok;
    // Several calls can come for one handshake, so the chain is copied on the first and left alone
    // afterwards.
    if (check->chain.empty()) {
        // For a handshake the untrusted certificates are what the server sent, its own first.
        if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
            for (int i = 0; i < sk_X509_num(sent); ++i) check->chain.push_back(der_of(sk_X509_value(sent, i)));
        } else if (X509* own = X509_STORE_CTX_get0_cert(store)) {
            check->chain.push_back(der_of(own));
        }
    }
    // Later faults do not overwrite the first one.
    if (!ok && check->error == 0) check->error = X509_STORE_CTX_get_error(store);
    return ok;
}

CertificateFault fault_of(int error) {
    switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_INVALID_CA: return CertificateFault::untrusted;
    case X509_V_ERR_CERT_HAS_EXPIRED: return CertificateFault::expired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return CertificateFault::not_yet_valid;
    case X509_V_ERR_CERT_REVOKED: return CertificateFault::revoked;
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_EE_KEY_TOO_SMALL: return CertificateFault::insecure;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return CertificateFault::wrong_host;
    default: return CertificateFault::unverified;
    }
}

bool names_host(const std::string& der, std::string_view host) {
    // d2i_X509 advances the pointer it is given, so it gets this local one.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> own(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
    if (!own) return false;
    std::string name(host);
    // An IPv6 host in URL form loses its brackets, "[::1]" becoming "::1", since inet_pton rejects
    // them.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    unsigned char address[16];
    // The parsed bytes are unused: parsing only decides whether to match IP entries or DNS names.
    if (inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1)
        return X509_check_ip_asc(own.get(), name.c_str(), 0) == 1;
    return X509_check_host(own.get(), name.data(), name.size(), 0, nullptr) == 1;
}

}  // namespace

bool peer_check_available() {
    static const bool openssl = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        // The context is later cast to SSL_CTX, so a library reporting another prefix, such as
        // "GnuTLS/", must not pass.
        return info != nullptr && info->ssl_version != nullptr && std::string_view(info->ssl_version).starts_with("OpenSSL/");
    }();
    return openssl;
}

CURLcode watch_peer_check(CURL*, void* ssl_context, void* check) {
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    // Failing to attach the record still returns CURLE_OK, because any other code would make
    // libcurl abort the connection.
    if (check_index() < 0 || SSL_CTX_set_ex_data(context, check_index(), check) != 1) return CURLE_OK;
    // The mode is read back and set again so that only the callback changes.
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), on_verify);
    return CURLE_OK;
}

std::string describe_peer_check(const PeerCheck& check, std::string_view host) {
    if (check.chain.empty()) return {};
    if (check.error != 0) return describe_certificate_fault(fault_of(check.error), host, check.chain);
    return describe_certificate_fault(names_host(check.chain.front(), host) ? CertificateFault::unverified
                                                                            : CertificateFault::wrong_host,
                                      host, check.chain);
}

}  // namespace mireo::commands
