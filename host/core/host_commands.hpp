#pragma once
// The commands the host answers itself rather than over HTTP (`cmd` calls, like the HTTP commands): the gateway
// token in the credential store, and whether the page's storage can be kept. Platform-neutral; main thread only.

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pending_reply.hpp"
#include "routes.hpp"

namespace mireo::host {

struct HostCommand {
    std::string_view name;  // as the page sends it, e.g. "get_gateway_token"
    // Reads the arguments and settles the answer, now or later.
    void (*run)(Services& services, const nlohmann::json& args, PendingReply answer);
};

std::span<const HostCommand> host_commands();

inline constexpr std::string_view token_with_nul_text =
    "invalid args `token` for command `set_gateway_token`: the token contains a NUL character";

}  // namespace mireo::host
