/*
 * Fills buffers from getentropy and returns them as a 64-bit number or as hex text; a failed read
 * comes back as an error, never as partly filled data.
 */
#include "secure_random.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "i18n.hpp"

namespace mireo::host {
namespace {

Result<void> fill(void* buf, std::size_t len) {
    // getentropy serves at most 256 bytes per call; it exists on Linux (glibc) and macOS alike.
    auto* p = static_cast<unsigned char*>(buf);
    // 600 bytes take three calls of 256, 256 and 88; a length of 0 makes none and succeeds.
    while (len > 0) {
        const std::size_t n = len < 256 ? len : 256;
        if (getentropy(p, n) != 0)
            return failure(
                host::fill(tr("the secure random source failed: {error}"), {{"error", std::strerror(errno)}}));
        p += n;
        len -= n;
    }
    return {};
}

}  // namespace

Result<std::uint64_t> secure_random_u64() {
    std::uint64_t v;
    if (auto filled = fill(&v, sizeof v); !filled) return filled.error();
    return v;
}

Result<std::string> secure_random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (auto filled = fill(raw.data(), raw.size()); !filled) return filled.error();
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : raw) {
        // High half first: the byte 175 gives 10 and 15, so "af".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace mireo::host
