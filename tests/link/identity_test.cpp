// The device identity: its id, its key as the gateway reads it, what it keeps, and the payload it signs.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>

#include "device_identity.hpp"
#include "gateway_frames.hpp"

using namespace mireo::link;
using namespace mireo::link::testing;

namespace {

// Reads two digits per byte, so "d75a" gives the two bytes 0xd7 and 0x5a. A last odd digit is
// dropped, and a pair with no number in it makes std::stoi throw.
std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Standard alphabet with padding, the form in which an identity is kept: 32 key bytes make 44
// characters. The text belongs to GLib's allocator, so it is copied before g_free.
std::string base64(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out = text;
    g_free(text);
    return out;
}

}  // namespace

// RFC 8032, section 7.1, test 1: a known key, its public half and its signature of the empty message.
TEST(DeviceIdentity, AKnownKeyGivesItsKnownPublicKeyIdAndSignature) {
    const std::string secret = unhex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
    const std::string public_key = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const std::string signature = unhex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    const auto identity = DeviceIdentity::from_kept(base64(secret));
    ASSERT_TRUE(identity) << identity.error().text;
    EXPECT_EQ(identity->public_key(), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
    EXPECT_EQ(from_base64url(identity->public_key()), public_key);
    // The id is the hex SHA-256 of the raw public key (computed with OpenSSL's one-shot digest here).
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned size = 0;
    EVP_Digest(public_key.data(), public_key.size(), md.data(), &size, EVP_sha256(), nullptr);
    std::string hex;
    // The high half of the byte comes first, so 0x5f adds '5' and then 'f'; the comma keeps both
    // appends in the loop's body.
    for (unsigned i = 0; i < size; ++i) hex += "0123456789abcdef"[md[i] >> 4], hex += "0123456789abcdef"[md[i] & 15];
    EXPECT_EQ(identity->device_id(), hex);
    // Ed25519 signatures are deterministic, so the same key and message can be held against fixed
    // bytes.
    EXPECT_EQ(from_base64url(identity->sign("").value()), signature);
    EXPECT_EQ(identity->kept(), base64(secret));
}

TEST(DeviceIdentity, AKeptIdentityComesBackTheSameAndNothingElsePassesForOne) {
    const auto made = DeviceIdentity::generate();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->device_id().size(), 64u);
    EXPECT_EQ(made->public_key().size(), 43u);  // 32 bytes, base64url without padding
    const auto again = DeviceIdentity::from_kept(made->kept());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->device_id(), made->device_id());
    EXPECT_EQ(again->public_key(), made->public_key());
    EXPECT_NE(DeviceIdentity::generate()->device_id(), made->device_id());

    // The refused inputs sit close to the border: nothing, text that is no base64, one byte less
    // and one byte more than the 32 of a key, and a good key with a stray character behind it,
    // which a decoder that skips unknown characters would let through.
    for (const std::string& bad : {std::string(), std::string("not a key at all"), base64(std::string(31, 'k')),
                                  base64(std::string(33, 'k')), made->kept() + "!"}) {
        const auto refused = DeviceIdentity::from_kept(bad);
        EXPECT_FALSE(refused) << bad;
        if (!refused) {
            EXPECT_EQ(refused.error().text, "the kept device key is not an Ed25519 key");
        }
    }
}

TEST(ProofPayload, IsTheGatewaysVersionThreeLineWithItsMetadataNormalised) {
    // Surrounding blanks go from the platform, and lower-casing is ASCII only: "ÄRGER Box" becomes
    // "Ärger box", its first letter kept as it was.
    EXPECT_EQ(proof_payload({.device_id = "abc",
                             .client_id = "openclaw-linux",
                             .client_mode = "ui",
                             .role = "operator",
                             .scopes = "operator.read,operator.write",
                             .signed_at_ms = 1737264000000,
                             .token = "tok",
                             .nonce = "n-1",
                             .platform = " Linux\t",
                             .device_family = "ÄRGER Box"}),
              "v3|abc|openclaw-linux|ui|operator|operator.read,operator.write|1737264000000|tok|n-1|linux|Ärger box");
    // Empty fields keep their separators and an unset time is written as 0, so the line still has
    // its eleven parts.
    EXPECT_EQ(proof_payload({.device_id = "d", .client_id = "c", .client_mode = "m", .role = "r"}), "v3|d|c|m|r||0||||");
}
