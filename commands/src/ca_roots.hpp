#pragma once
// The root certificates every TLS connection is verified against, compiled in at build time.

#include <string_view>

namespace mireo::commands {

extern const std::string_view kCaRootsPem;
extern const int kCaRootsCount;

}  // namespace mireo::commands
