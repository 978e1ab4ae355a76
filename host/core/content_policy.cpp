#include "content_policy.hpp"

namespace mireo::host {

std::string build_policy(std::string_view script_hash, std::string_view style_nonce) {
    std::string out;
    // Directive by directive, in the configured order (a plain loop: clang's libstdc++ <ranges> support is too
    // old for the sanitizer build).
    for (size_t start = 0; start <= configured_policy.size();) {
        size_t end = configured_policy.find("; ", start);
        if (end == std::string_view::npos) end = configured_policy.size();
        std::string directive(configured_policy.substr(start, end - start));
        start = end + 2;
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
