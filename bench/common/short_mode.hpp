#pragma once
// MIREO_BENCH_SHORT set (to anything but 0): a few iterations only. `make test` runs every benchmark once so, to
// show that each still runs; its figures are not judged.

#include <cstdlib>
#include <string_view>

namespace mireo::bench {

inline bool short_mode() {
    const char* value = std::getenv("MIREO_BENCH_SHORT");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// `full`, or `brief` in the short mode.
inline int iterations(int full, int brief) { return short_mode() ? brief : full; }

}  // namespace mireo::bench
