#pragma once
#include <cstdint>
#include <string>

namespace mireo::host {

// From the operating system's secure random source. There is no fallback: a host that cannot get secure
// random numbers stops (exit 101) rather than serve a guessable nonce or bridge secret.
std::uint64_t secure_random_u64();
std::string secure_random_hex(std::size_t bytes);

}  // namespace mireo::host
