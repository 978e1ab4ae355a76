#pragma once
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <mireo/result.hpp>

#include "embedded_page.hpp"

namespace mireo::host {

struct ServedResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
    std::string body;
};

// Answers requests to the app's origin: the page's own paths get the companion page, decompressed anew each time
// and carrying its own content policy and style nonce, and (when a source is set) the kept conversation the page
// shows at start; any other address gets 404 text/plain, so that a request meant for somewhere else (a relative
// gateway address, say) fails visibly instead of receiving the page.
// Keeps no state between requests; it is called on the thread its kept-conversation source may be called on.
class PageServer {
public:
    using NonceSource = std::function<Result<std::string>()>;
    // JSON text the page reads at start without a round trip to the host, or "" for none.
    using KeptConversationSource = std::function<std::string()>;
    // The page's catalog of the language in force (JSON text), or "" for English.
    using CatalogSource = std::function<std::string()>;

    explicit PageServer(const EmbeddedPage& page = embedded_page(), NonceSource nonce = default_nonce);

    // Asked at each serve of the page; its text goes into the page's body as an attribute value, escaped.
    void set_kept_conversation(KeptConversationSource source) { kept_ = std::move(source); }
    // Asked at each serve of the page; its text goes into the page's catalog element, as data that cannot end it.
    void set_catalog(CatalogSource source) { catalog_ = std::move(source); }

    // `address` is the whole request address (or just its path). The page lives at "/" and "/index.html"; a query
    // or fragment does not matter.
    ServedResponse serve(std::string_view address) const;

    static Result<std::string> default_nonce();

private:
    const EmbeddedPage& page_;
    NonceSource nonce_;
    KeptConversationSource kept_;
    CatalogSource catalog_;
};

inline constexpr std::string_view style_nonce_placeholder = "__HOST_STYLE_NONCE__";
inline constexpr std::string_view kept_conversation_placeholder = "__HOST_KEPT_CONVERSATION__";
inline constexpr std::string_view catalog_placeholder = "__HOST_CATALOG__";
inline constexpr std::string_view not_found_body = "Not found: this address is not part of Mireo's page.";

// What the build step stored compressed in the executable (the page, a catalog), as it was.
Result<std::string> decompress_stored(std::span<const unsigned char> stored, std::size_t expected);

// True for the addresses at which the page is served.
bool is_page_address(std::string_view address);

}  // namespace mireo::host
