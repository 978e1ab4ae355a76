#include "content_policy.hpp"

#include <ranges>

namespace mireo::host {

std::string build_policy(std::string_view script_hash, std::string_view style_nonce) {
    std::string out;
    for (auto part : configured_policy | std::views::split(std::string_view("; "))) {
        std::string directive(part.begin(), part.end());
        const std::string_view name = std::string_view(directive).substr(0, directive.find(' '));
        if (name == "script-src") {
            directive += ' ';
            directive += script_hash;
        } else if (name == "style-src") {
            directive += " 'nonce-";
            directive += style_nonce;
            directive += '\'';
        }
        if (!out.empty()) out += "; ";
        out += directive;
    }
    return out;
}

}  // namespace mireo::host
