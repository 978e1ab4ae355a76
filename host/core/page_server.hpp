#pragma once
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embedded_page.hpp"

namespace mireo::host {

struct ServedResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
    std::string body;
};

// Answers every request to the app's origin with the companion page, decompressed anew each time and carrying
// its own content policy and style nonce. Keeps no state between requests, so any thread may call it.
class PageServer {
public:
    using NonceSource = std::function<std::string()>;

    explicit PageServer(const EmbeddedPage& page = embedded_page(), NonceSource nonce = default_nonce);

    // The path, query and fragment do not matter: every address at the origin is the page.
    ServedResponse serve(std::string_view address) const;

    static std::string default_nonce();

private:
    const EmbeddedPage& page_;
    NonceSource nonce_;
};

inline constexpr std::string_view style_nonce_placeholder = "__HOST_STYLE_NONCE__";

}  // namespace mireo::host
