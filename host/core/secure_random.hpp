#pragma once
#include <cstdint>
#include <string>

#include <mireo/result.hpp>

namespace mireo::host {

// From the operating system's secure random source. There is no fallback: without secure random numbers the
// host fails to start (no bridge secret) or to serve the page (no nonce) rather than use guessable ones.
Result<std::uint64_t> secure_random_u64();
Result<std::string> secure_random_hex(std::size_t bytes);

}  // namespace mireo::host
