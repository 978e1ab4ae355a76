/*
 * Parses and resolves addresses with libcurl's URL API. Input is cleaned, set on a fresh handle
 * and read back by describe, so parsed and resolved addresses are normalised alike. A step that
 * libcurl rejects gives nullopt.
 */
#include "url.hpp"

#include "curl_handles.hpp"

#include <cstdlib>

namespace mireo::commands {
namespace {

// Leading and trailing blanks and control characters are dropped and tabs and line breaks removed, the way
// browsers read a typed address; a line break can then never reach a request line.
std::string clean_address(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    // Only inner tabs and line breaks go; an inner space stays and is left to CURLU_URLENCODE.
    for (size_t i = begin; i < end; ++i) {
        const char c = text[i];
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

// Changes A to Z only, whatever the locale, so the bytes of a non-ASCII host survive.
std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags) {
    char* raw = nullptr;
    if (curl_url_get(h, part, &raw, flags) != CURLUE_OK) return std::nullopt;
    // libcurl allocates the text and the caller must free it, so it gets an owner before the copy
    // is made.
    CurlString owned(raw);
    return std::string(raw);
}

constexpr unsigned kSetFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

std::optional<Url> describe(CURLU* h) {
    auto host = get_part(h, CURLUPART_HOST, 0);
    if (!host || host->empty()) return std::nullopt;
    const std::string lower_host = ascii_lower(*host);
    // The lower-case host is written back before the whole address is read, so that text and host
    // agree.
    if (lower_host != *host && curl_url_set(h, CURLUPART_HOST, lower_host.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    unsigned get_flags = CURLU_NO_DEFAULT_PORT;
#ifdef CURLU_PUNYCODE
    get_flags |= CURLU_PUNYCODE;
#endif
    auto text = get_part(h, CURLUPART_URL, get_flags);
    // The Punycode conversion can fail, for instance in a libcurl built without IDN support; the
    // address is then read unconverted.
    if (!text) text = get_part(h, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    auto scheme = get_part(h, CURLUPART_SCHEME, 0);
    if (!text || !scheme) return std::nullopt;
    Url url;
    url.text = std::move(*text);
    url.scheme = ascii_lower(std::move(*scheme));
    url.host = lower_host;
    // For https without a port this reads "443", while text omits even a written :443.
    if (auto port = get_part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT)) url.port = std::strtol(port->c_str(), nullptr, 10);
    return url;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
    UrlHandle h(curl_url());
    if (!h) return std::nullopt;
    const std::string cleaned = clean_address(text);
    if (curl_url_set(h.get(), CURLUPART_URL, cleaned.c_str(), kSetFlags) != CURLUE_OK) return std::nullopt;
    return describe(h.get());
}

std::optional<Url> resolve_url(const Url& base, std::string_view reference) {
    UrlHandle h(curl_url());
    if (!h) return std::nullopt;
    // The base must be set first: libcurl resolves the second address against what the handle
    // holds, so "c" against "/a/b" gives "/a/c".
    if (curl_url_set(h.get(), CURLUPART_URL, base.text.c_str(), kSetFlags) != CURLUE_OK) return std::nullopt;
    const std::string cleaned = clean_address(reference);
    if (cleaned.empty()) return std::nullopt;
    if (curl_url_set(h.get(), CURLUPART_URL, cleaned.c_str(), kSetFlags) != CURLUE_OK) return std::nullopt;
    return describe(h.get());
}

// Relies on describe having filled in default ports: https without a port matches :443 on the same
// host.
bool same_host_and_port(const Url& a, const Url& b) { return a.host == b.host && a.port == b.port; }

}  // namespace mireo::commands
