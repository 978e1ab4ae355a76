/*
 * Builds X.509 certificates with OpenSSL and writes them as PEM files for servers and clients
 * under test to load. An authority signs its own certificate on construction and keeps the key in
 * memory, so it can sign server certificates for as long as the object lives. Both kinds go
 * through one builder, which differs by issuer, signing key and an authority flag. Each OpenSSL or
 * file step checked by `require` throws `std::runtime_error` on failure.
 */
#include "test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace mireo::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making a test certificate failed: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    require(key != nullptr, "EVP_EC_gen");
    return key;
}

// `issuer` and `certificate` go into the context because some values are computed from them:
// "hash" digests the certificate's own public key, and "keyid:always" copies the issuer's key
// identifier. The public key must therefore be set before this is called for "hash".
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    require(extension != nullptr, "X509V3_EXT_conf_nid");
    require(X509_add_ext(certificate, extension, -1) == 1, "X509_add_ext");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(extension);
}

std::string alt_names(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        unsigned char address[16];
        const bool ip = inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
        text += (text.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + name;
    }
    return text;
}

// A certificate for `key` named `common_name`, signed with `signer` (itself when `issuer` is null).
Certificate make(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* signer, bool authority,
                 const TestCa::Options& options) {
    // Shared by all authorities in the process, so no two certificates get the same serial number,
    // even under the same issuer name.
    static long serial = 1000;
    Certificate certificate(X509_new(), &X509_free);
    require(certificate != nullptr, "X509_new");
    X509* c = certificate.get();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(c), long(options.valid_from_days) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(c), long(options.valid_until_days) * 86400);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* by = issuer ? issuer : c;
    if (authority) {
        add_extension(c, by, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(c, by, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(c, by, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(c, by, NID_ext_key_usage, "serverAuth");
        if (!options.names.empty()) add_extension(c, by, NID_subject_alt_name, alt_names(options.names));
    }
    add_extension(c, by, NID_subject_key_identifier, "hash");
    // Reads the issuer's subject key identifier, which the authority received when it went through
    // this same function.
    if (issuer) add_extension(c, by, NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers all the fields and extensions set above.
    require(X509_sign(c, signer, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

void write_file(const std::string& path, const std::function<bool(FILE*)>& write) {
    FILE* f = std::fopen(path.c_str(), "w");
    require(f != nullptr, "fopen");
    const bool ok = write(f);
    std::fclose(f);
    require(ok, "PEM_write");
}

ServerCertificate write_server(const std::filesystem::path& folder, const std::string& stem, X509* certificate,
                               EVP_PKEY* key, X509* chain) {
    ServerCertificate out{(folder / (stem + ".pem")).string(), (folder / (stem + "-key.pem")).string()};
    write_file(out.cert_file, [&](FILE* f) {
        // The server's own certificate comes first, since TLS servers load the file as a chain
        // starting with the leaf.
        return PEM_write_X509(f, certificate) == 1 && (chain == nullptr || PEM_write_X509(f, chain) == 1);
    });
    write_file(out.key_file, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    return out;
}

}  // namespace

struct TestCa::Keys {
    Key key = new_key();
    Certificate certificate{nullptr, &X509_free};
};

TestCa::TestCa(std::filesystem::path folder, std::string name, std::string stem, int valid_until_days)
    : folder_(std::move(folder)), name_(std::move(name)), keys_(new Keys) {
    TestCa::Options authority;
    // Keeps the start before the end even for an expired authority: 60 gives min(-2, 0) = -2, and
    // -1 gives min(-2, -61) = -61.
    authority.valid_from_days = std::min(-2, valid_until_days - 60);
    authority.valid_until_days = valid_until_days;
    keys_->certificate = make(keys_->key.get(), name_, nullptr, keys_->key.get(), true, authority);
    ca_file_ = (folder_ / (stem + "-ca.pem")).string();
    write_file(ca_file_, [&](FILE* f) { return PEM_write_X509(f, keys_->certificate.get()) == 1; });
}

TestCa::~TestCa() { delete keys_; }

ServerCertificate TestCa::issue(const std::string& stem, const Options& options) {
    Key key = new_key();
    Certificate certificate = make(key.get(), options.common_name, keys_->certificate.get(), keys_->key.get(), false, options);
    return write_server(folder_, stem, certificate.get(), key.get(),
                        options.with_chain ? keys_->certificate.get() : nullptr);
}

// Passing no issuer makes subject and issuer the same, while the certificate is still marked
// CA:FALSE. `with_chain` has no effect here, as there is no authority to append.
ServerCertificate TestCa::self_signed(const std::filesystem::path& folder, const std::string& stem,
                                      const Options& options) {
    Key key = new_key();
    Certificate certificate = make(key.get(), options.common_name, nullptr, key.get(), false, options);
    return write_server(folder, stem, certificate.get(), key.get(), nullptr);
}

}  // namespace mireo::testing
