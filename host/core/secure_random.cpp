#include "secure_random.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mireo::host {
namespace {

void fill(void* buf, std::size_t len) {
    // getentropy serves at most 256 bytes per call; it exists on Linux (glibc) and macOS alike.
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        const std::size_t n = len < 256 ? len : 256;
        if (getentropy(p, n) != 0) {
            std::fprintf(stderr, "Mireo: the secure random source failed: %s\n", std::strerror(errno));
            std::exit(101);
        }
        p += n;
        len -= n;
    }
}

}  // namespace

std::uint64_t secure_random_u64() {
    std::uint64_t v;
    fill(&v, sizeof v);
    return v;
}

std::string secure_random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    fill(raw.data(), raw.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace mireo::host
