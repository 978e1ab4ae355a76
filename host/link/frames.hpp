#pragma once
// The frames this client writes to the gateway. Each kind is put together here and nowhere else; the protocol
// decides when which one goes out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <mireo/result.hpp>
#include <nlohmann/json.hpp>

#include "device_identity.hpp"

namespace mireo::link {

// The fixed facts of this client, as sent in the connect request.
namespace client {
inline constexpr int protocol_version = 4;
inline constexpr std::string_view id = "openclaw-linux", mode = "ui", platform = "linux", device_family = "Linux",
                                  display_name = "Mireo", role = "operator", main_session = "agent:main:main";
// operator.admin only for sessions.reset (Clear conversation) and sessions.rewind (a stopped question taken back
// out of the session): the gateway asks it of those methods. operator.approvals and operator.questions make Mireo
// one who answers what the agent asks (its commands to approve, its questions). The page can call nothing but the
// few methods the service lets through, and answers only what the host has seen asked.
inline constexpr std::string_view scopes[] = {"operator.read", "operator.write", "operator.admin", "operator.approvals",
                                              "operator.questions"};
// The capabilities Mireo implements: tool events for the line of what the agent does, and the cards that answer
// exec and plugin approvals (the gateway names no capability for questions; the scope is what counts there).
inline constexpr std::string_view caps[] = {"tool-events", "exec-approvals", "plugin-approvals"};
}  // namespace client

namespace frames {

// A request, as the text sent: {"type":"req","id":id,"method":method,"params":params}.
std::string request(std::string_view id, std::string_view method, nlohmann::json params);

// What the connect request answers the gateway's challenge with.
struct Connect {
    const DeviceIdentity& identity;
    std::string_view shared_token;  // may be empty
    std::string_view device_token;  // kept from an earlier hello; may be empty
    std::string_view client_version;
    std::string_view nonce;         // the challenge's, trimmed
    std::int64_t signed_at_ms;      // the challenge's ts
    // The scopes asked for: client::scopes, or fewer while the gateway's owner has not approved them all.
    const std::vector<std::string>& scopes;
};
// The connect request's parameters, carrying the device's signed proof. Fails when the key cannot sign.
Result<nlohmann::json> connect_params(const Connect& connect);

// The parameters of the subscription to the main session's messages.
nlohmann::json subscribe_params();

}  // namespace frames
}  // namespace mireo::link
