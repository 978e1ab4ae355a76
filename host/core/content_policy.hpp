#pragma once
#include <string>
#include <string_view>

namespace mireo::host {

// The policy every served document starts from, word for word. Scripts: the page's own inline script (its hash is
// added per response) and nothing else; no eval, no remote script, no <base>, no form submission.
inline constexpr std::string_view configured_policy =
    "default-src * 'self' 'unsafe-inline' 'unsafe-eval' data: blob:; "
    "connect-src * 'self' ws: wss: http: https:; "
    "img-src * 'self' data: https:; "
    "media-src * 'self' blob: https:; "
    "script-src 'self'; "
    "style-src * 'self' 'unsafe-inline'; "
    "worker-src * 'self' blob:; "
    "font-src * 'self' data:; "
    "frame-src * 'self' https: http:; "
    "base-uri 'none'; "
    "form-action 'none'";

// The configured policy with the page script's hash source appended to script-src and
// 'nonce-<style_nonce>' appended to style-src. Directives keep their configured order.
std::string build_policy(std::string_view script_hash, std::string_view style_nonce);

}  // namespace mireo::host
