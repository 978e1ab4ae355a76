#pragma once
// The Ed25519 key that makes this Mireo a device of the gateway, and the proof it signs at each connect.
// OpenSSL's libcrypto does the cryptography: libcurl already brings it to every machine Mireo runs on, so the
// link adds no library of its own for it. Its errors are English, marked for the catalog: worded where they show.

#include <memory>
#include <string>
#include <string_view>

#include <mireo/result.hpp>

struct evp_pkey_st;

namespace mireo::link {

class DeviceIdentity {
public:
    static Result<DeviceIdentity> generate();
    // From what kept() gave before.
    static Result<DeviceIdentity> from_kept(std::string_view kept);

    // The private key as the keyring keeps it (the raw 32-byte key, base64). A secret: it goes to the keyring
    // and nowhere else.
    std::string kept() const;
    // Hex SHA-256 of the raw public key: the device's id on the gateway.
    const std::string& device_id() const { return device_id_; }
    // The raw public key, base64url without padding.
    const std::string& public_key() const { return public_key_; }
    // An Ed25519 signature of the text, base64url without padding.
    Result<std::string> sign(std::string_view text) const;

private:
    explicit DeviceIdentity(std::shared_ptr<evp_pkey_st> key);
    static Result<DeviceIdentity> from_key(evp_pkey_st* key);

    std::shared_ptr<evp_pkey_st> key_;
    std::string device_id_, public_key_;
};

// What a device signs when it connects: the gateway's device-auth payload, version 3. Platform and device
// family are signed trimmed and in ASCII lower case, as the gateway checks them.
struct ProofFields {
    std::string_view device_id, client_id, client_mode, role, scopes;  // scopes joined by commas
    long long signed_at_ms = 0;                                         // the challenge's ts
    std::string_view token, nonce, platform, device_family;
};
std::string proof_payload(const ProofFields& fields);

// Base64url without padding, as the gateway writes keys and signatures.
std::string base64url(std::string_view bytes);

}  // namespace mireo::link
