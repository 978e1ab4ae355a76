#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace mireo::host {

// A shipped language's catalog for the page, as the build step stored it in the executable.
struct EmbeddedCatalog {
    std::string_view tag;                   // BCP 47, as the page and its Settings name it: "de", "zh-CN"
    std::string_view gettext_name;          // as gettext names it: "de", "zh_CN"
    std::string_view name;                  // the language's name in the language itself: "Deutsch"
    std::span<const unsigned char> stored;  // Brotli-compressed JSON: { lang, plural, texts }
    std::size_t plain_size;
};

// Every shipped language but English (the sources' own), in the order po/LINGUAS lists them.
std::span<const EmbeddedCatalog> embedded_catalogs();

}  // namespace mireo::host
