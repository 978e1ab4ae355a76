#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace mireo::host {

// The companion page as the build step stored it in the executable.
struct EmbeddedPage {
    std::string_view key;                 // asset key, "/index.html"
    std::span<const unsigned char> stored;  // Brotli-compressed UTF-8 bytes
    std::size_t plain_size;
    std::string_view script_hash;         // 'sha256-...' source of the page's one inline script
};

const EmbeddedPage& embedded_page();

}  // namespace mireo::host
