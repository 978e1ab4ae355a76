/*
 * Creates an Ed25519 key pair or restores one from its base64 text, signs with it, and builds the
 * text a connect proof is signed over. Both ways of getting a key end in from_key(), which derives
 * the id and the public key text once, so a returned identity carries both beside its key. The
 * text kept() gives is what from_kept() reads back. Signatures and public keys leave through the
 * same base64url().
 */
#include "device_identity.hpp"

#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "../core/i18n.hpp"

namespace mireo::link {
namespace {

constexpr size_t key_size = 32, signature_size = 64;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Two digits per byte, high half first: 0xA7 gives "a7", so a 32-byte digest becomes 64
// characters.
std::string hex(const unsigned char* bytes, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string base64(std::string_view bytes) {
    g_autofree char* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    return text;
}

// The gateway's normalisation of signed device metadata: trimmed, and A-Z lowered (nothing beyond ASCII).
std::string metadata_for_proof(std::string_view value) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!value.empty() && space(value.front())) value.remove_prefix(1);
    while (!value.empty() && space(value.back())) value.remove_suffix(1);
    // The trimmed view is copied before lowering, so the caller's text stays as it was: " Linux\n"
    // gives "linux".
    std::string out(value);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

DeviceIdentity::DeviceIdentity(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}

// Takes ownership of raw_key, which must not be null: the shared_ptr frees it on each failure
// return too.
Result<DeviceIdentity> DeviceIdentity::from_key(EVP_PKEY* raw_key) {
    std::shared_ptr<EVP_PKEY> key(raw_key, EVP_PKEY_free);
    std::array<unsigned char, key_size> pub{};
    // Goes in as the buffer's capacity and comes back as the length written, hence the second
    // check against key_size.
    size_t pub_size = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_size) != 1 || pub_size != key_size)
        return failure(host::N_("the device key has no Ed25519 public key"));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned digest_size = 0;
    if (EVP_Digest(pub.data(), pub.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1)
        return failure(host::N_("cannot hash the device's public key"));
    // key is empty after this move; the lines below work from the copied public bytes.
    DeviceIdentity identity(std::move(key));
    identity.device_id_ = hex(digest.data(), digest_size);
    identity.public_key_ = base64url(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
    return identity;
}

Result<DeviceIdentity> DeviceIdentity::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr) return failure(host::N_("cannot make an Ed25519 device key"));
    return from_key(key);
}

Result<DeviceIdentity> DeviceIdentity::from_kept(std::string_view kept) {
    // g_base64_decode reads up to a terminating zero, which a string_view does not promise.
    const std::string text(kept);
    gsize size = 0;
    guchar* raw = g_base64_decode(text.c_str(), &size);
    // Wipes and frees the decoded private key on every return below; OpenSSL keeps its own copy in
    // the EVP_PKEY.
    struct Wiped {
        guchar* bytes;
        gsize size;
        ~Wiped() {
            if (bytes) OPENSSL_cleanse(bytes, size);
            g_free(bytes);
        }
    } held{raw, size};
    // GLib's decoder skips what is not base64; a key that does not come back at its size was not one.
    const bool base64_only = std::ranges::all_of(text, [](char c) {
        return g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=';
    });
    // Both checks are needed: a key with a line break inside still decodes to 32 bytes and is
    // refused only by the character check.
    if (!base64_only || size != key_size) return failure(host::N_("the kept device key is not an Ed25519 key"));
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw, size);
    if (key == nullptr) return failure(host::N_("the kept device key is not an Ed25519 key"));
    return from_key(key);
}

std::string DeviceIdentity::kept() const {
    std::array<unsigned char, key_size> raw{};
    size_t size = raw.size();
    // Failure shows only as an empty string, so a caller has to check for that before storing the
    // result.
    if (EVP_PKEY_get_raw_private_key(key_.get(), raw.data(), &size) != 1) return {};
    std::string text = base64(std::string_view(reinterpret_cast<const char*>(raw.data()), size));
    // A plain fill of an array about to go out of scope may be optimised away; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(raw.data(), raw.size());
    return text;
}

Result<std::string> DeviceIdentity::sign(std::string_view text) const {
    const DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<unsigned char, signature_size> signature{};
    size_t size = signature.size();
    // Ed25519 signs the message itself: no digest is named.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1)
        return failure(host::N_("cannot sign with the device key"));
    // 64 signature bytes make 86 characters once the two padding signs are dropped.
    return base64url(std::string_view(reinterpret_cast<const char*>(signature.data()), size));
}

std::string proof_payload(const ProofFields& f) {
    // These need names because the list below holds only views into them.
    const std::string signed_at = std::to_string(f.signed_at_ms), platform = metadata_for_proof(f.platform),
                      family = metadata_for_proof(f.device_family);
    std::string out = "v3";
    // Fields are told apart by position alone, so the order is fixed and an empty token still
    // leaves its place: "...|1700000000000||nonce|linux|linux".
    for (const std::string_view part : {f.device_id, f.client_id, f.client_mode, f.role, f.scopes,
                                        std::string_view(signed_at), f.token, f.nonce, std::string_view(platform),
                                        std::string_view(family)}) {
        out += '|';
        out += part;
    }
    return out;
}

std::string base64url(std::string_view bytes) {
    // Bytes FB FF encode to "+/8=" and come out as "-_8".
    std::string text = base64(bytes);
    std::ranges::replace(text, '+', '-');
    std::ranges::replace(text, '/', '_');
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

}  // namespace mireo::link
