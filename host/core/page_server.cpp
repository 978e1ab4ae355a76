#include "page_server.hpp"

#include <brotli/decode.h>

#include <optional>

#include "content_policy.hpp"
#include "i18n.hpp"
#include "identity.hpp"
#include "secure_random.hpp"

namespace mireo::host {

Result<std::string> decompress_stored(std::span<const unsigned char> stored, std::size_t expected) {
    std::string out(expected, '\0');
    size_t out_size = out.size();
    if (BrotliDecoderDecompress(stored.size(), stored.data(), &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != expected)
        return failure(tr("The embedded page could not be decoded."));
    return out;
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// JSON text for a data block of the page: "<" only ever stands inside a string there, where its escape means the
// same, and nothing can close the element (or open a comment) before its end.
std::string data_block_escaped(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '<') out += "\\u003c";
        else out += c;
    }
    return out;
}

// For a double-quoted attribute value: nothing in it can end the attribute or start markup.
std::string attribute_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += ch;
        }
    }
    return out;
}

}  // namespace

bool is_page_address(std::string_view address) {
    const std::string scheme_prefix = std::string(scheme) + "://";
    if (address.starts_with(scheme_prefix)) {
        if (!address.starts_with(origin)) return false;
        address.remove_prefix(origin.size());
        // "mireo://localhost.evil/" or "mireo://localhost:8/" is another host.
        if (!address.empty() && address.front() != '/' && address.front() != '?' && address.front() != '#') return false;
    }
    // "/index.html?x=1#top" is cut to "/index.html", and the bare origin leaves an empty path;
    // both are the page.
    const std::string_view path = address.substr(0, address.find_first_of("?#"));
    return path.empty() || path == "/" || path == "/index.html";
}

// The page is held by reference and must outlive the server.
PageServer::PageServer(const EmbeddedPage& page, NonceSource nonce) : page_(page), nonce_(std::move(nonce)) {}

Result<std::string> PageServer::default_nonce() {
    const auto n = secure_random_u64();
    if (!n) return n.error();
    return std::to_string(*n);
}

ServedResponse PageServer::serve(std::string_view address) const {
    ServedResponse r;
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    // WebKit would otherwise keep the document in its memory cache and a reload could reuse an old nonce.
    r.headers.emplace_back("Cache-Control", "no-store");
    if (!is_page_address(address)) {
        r.status = 404;
        r.content_type = "text/plain";
        r.body = std::string(not_found_body);
        return r;
    }

    auto body = decompress_stored(page_.stored, page_.plain_size);
    auto nonce = body ? nonce_() : Result<std::string>(body.error());
    if (!nonce) {
        r.status = 500;
        r.content_type = "text/plain";
        r.body = body ? fill(tr("The page's style nonce could not be made: {why}"), {{"why", nonce.error().text}})
                      : nonce.error().text;
        return r;
    }
    replace_all(*body, style_nonce_placeholder, *nonce);
    // The kept conversation last: what the user wrote never passes through another replacement.
    const std::string catalog = catalog_ ? catalog_() : std::string();
    replace_all(*body, catalog_placeholder, catalog.empty() ? std::string("null") : data_block_escaped(catalog));
    replace_all(*body, kept_conversation_placeholder, kept_ ? attribute_escaped(kept_()) : std::string());
    r.content_type = "text/html";
    r.headers.emplace_back("Content-Security-Policy", build_policy(page_.script_hash, *nonce));
    r.body = std::move(*body);
    return r;
}

}  // namespace mireo::host
