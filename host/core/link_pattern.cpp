#include "link_pattern.hpp"

#include <glib.h>

#include <memory>
#include <string>

namespace mireo::host {

bool link_allowed(std::string_view address) {
    // GRegex compiles with Unicode properties (PCRE2_UCP), which gives \w its Unicode meaning; std::regex has no
    // such mode. Without G_REGEX_MULTILINE, "." stops at a line break and "^" anchors at the very start.
    static GRegex* const compiled = [] {
        GError* error = nullptr;
        GRegex* re = g_regex_new(std::string(link_pattern).c_str(), G_REGEX_OPTIMIZE, GRegexMatchFlags(0), &error);
        g_assert_no_error(error);
        return re;
    }();
    const std::string text(address);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
    return g_regex_match_full(compiled, text.data(), static_cast<gssize>(text.size()), 0, GRegexMatchFlags(0), nullptr,
                              nullptr);
}

}  // namespace mireo::host
