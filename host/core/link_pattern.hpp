#pragma once
#include <string_view>

namespace mireo::host {

// Every address handed to the system opener must match this, searched from its start. \w is a Unicode word
// character.
inline constexpr std::string_view link_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

bool link_allowed(std::string_view address);

}  // namespace mireo::host
