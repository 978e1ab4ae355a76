#pragma once
// Request addresses: parsing, resolving a redirect's Location, and the form written into error texts.

#include <optional>
#include <string>
#include <string_view>

namespace mireo::commands {

struct Url {
    std::string text;    // normalised: lower-case scheme and host, no default port, dot segments resolved
    std::string scheme;  // lower case
    std::string host;    // lower case
    long port = 0;       // the scheme's default when none is written; 0 for an unknown scheme without a port
};

// Parses an absolute address with a host. Any scheme parses; the caller decides which it accepts.
std::optional<Url> parse_url(std::string_view text);

// Resolves a redirect target (absolute or relative) against the address it came from.
std::optional<Url> resolve_url(const Url& base, std::string_view reference);

bool same_host_and_port(const Url& a, const Url& b);

}  // namespace mireo::commands
