/*
 * Puts together the JSON sent to the gateway: the request envelope and the parameters of the
 * connect and subscribe calls. connect_params() signs a proof over the same values it then sends
 * in the open, so the two must change together. Nothing is kept between calls, and signing is the
 * one step that reports an error.
 */
#include "frames.hpp"

namespace mireo::link::frames {

using nlohmann::json;

std::string request(std::string_view id, std::string_view method, json params) {
    // With the replace handler, invalid UTF-8 in a parameter becomes U+FFFD; the default handler
    // would throw.
    return json{{"type", "req"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
}

Result<json> connect_params(const Connect& c) {
    std::string scopes;
    // Joined in the order of the array sent below, as in "operator.read,operator.write".
    for (const auto& scope : c.scopes) scopes += (scopes.empty() ? "" : ",") + scope;
    // The gateway checks the proof against the token it reads first: the shared one, else the device's.
    const std::string_view token = c.shared_token.empty() ? c.device_token : c.shared_token;
    const std::string proof = proof_payload({.device_id = c.identity.device_id(),
                                             .client_id = client::id,
                                             .client_mode = client::mode,
                                             .role = client::role,
                                             .scopes = scopes,
                                             .signed_at_ms = c.signed_at_ms,
                                             .token = token,
                                             .nonce = c.nonce,
                                             .platform = client::platform,
                                             .device_family = client::device_family});
    auto signature = c.identity.sign(proof);
    if (!signature) return std::move(signature).error();

    json auth = json::object();
    // Both tokens go out when both are set, though the proof covers just the shared one.
    if (!c.shared_token.empty()) auth["token"] = c.shared_token;
    if (!c.device_token.empty()) auth["deviceToken"] = c.device_token;
    json params{
        {"minProtocol", client::protocol_version},
        {"maxProtocol", client::protocol_version},
        {"client",
         {{"id", client::id},
          {"displayName", client::display_name},
          {"version", c.client_version},
          {"platform", client::platform},
          {"deviceFamily", client::device_family},
          {"mode", client::mode}}},
        {"role", client::role},
        {"scopes", c.scopes},
        {"caps", client::caps},
        {"userAgent", std::string(client::display_name) + "/" + std::string(c.client_version)},
        {"device",
         {{"id", c.identity.device_id()},
          {"publicKey", c.identity.public_key()},
          {"signature", *signature},
          {"signedAt", c.signed_at_ms},
          {"nonce", c.nonce}}},
    };
    // With no token at all, auth is left out instead of sent empty, and the proof's token field is
    // blank.
    if (!auth.empty()) params["auth"] = std::move(auth);
    return params;
}

// The double braces make an object; a single pair would become an array of two strings.
json subscribe_params() { return {{"key", client::main_session}}; }

}  // namespace mireo::link::frames
