/*
 * Carries one HTTP request from its checked input, through any redirects, to one final result.
 * begin() checks the request and builds the first easy handle; when that transfer ends,
 * end_transfer() returns either the handle of the next hop or null once finish() has reported. In
 * between, the static callbacks record status, headers, body and activity in the Exchange, and
 * end_transfer() reads that record first, because a callback may have stopped the transfer on
 * purpose. The callbacks reach the Exchange through a raw pointer, so it must stay at its address
 * while a handle is in use.
 */
#include "http_client.hpp"

#include <algorithm>
#include <cstdlib>

#include <fcntl.h>
#include <sys/socket.h>

namespace mireo::commands {
namespace {

// Covers name lookup, connecting and the TLS handshake. Each redirect hop has its own handle and
// so gets the full time again.
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kDefaultIdleSeconds = 120;

// Headers that carry credentials; they never follow a redirect to another host or port.
constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Cookie", "Cookie2", "Proxy-Authorization",
                                                   "WWW-Authenticate"};
// Headers that describe the body; they go when a redirect turns the request into a GET without one.
constexpr std::string_view kBodyHeaders[] = {"Content-Type", "Content-Length", "Content-Encoding",
                                             "Transfer-Encoding"};

// Folds ASCII letters only, so the result does not depend on the process's locale.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The form HTTP requires of header names and of both halves of a media type; an empty string is
// not a token.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!is_tchar(c)) return false;
    }
    return true;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
    for (const Header& h : headers) {
        if (iequals(h.name, name)) return true;
    }
    return false;
}

void remove_headers(std::vector<Header>& headers, std::string_view name) {
    std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The lower-case variable wins. One that is set but empty counts as unset, so the upper-case one
// is then used.
std::string first_set(const char* lower, const char* upper) {
    std::string value = env(lower);
    return value.empty() ? env(upper) : value;
}

// Line ends are cut only at the back, because the header lines libcurl hands to on_header still
// carry their CR LF.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Other 3xx codes, such as 304, are not followed; they reach the caller as ordinary answers.
bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

// A null url leaves the address out, as begin() needs when the address could not be parsed.
// TooLarge returns early and so carries no address even when one is given.
std::string describe_failure(FailureKind kind, const std::string* url) {
    std::string text;
    switch (kind) {
    case FailureKind::Builder: text = "builder error"; break;
    case FailureKind::Send: text = "error sending request"; break;
    case FailureKind::Redirect: text = "error following redirect"; break;
    case FailureKind::BodyDecode: text = "error decoding response body"; break;
    case FailureKind::TooLarge: return "the answer is larger than 16 MiB";
    case FailureKind::Idle:
        text = "timed out: nothing received for " + std::to_string(idle_limit_seconds()) + " s";
        break;
    }
    if (url != nullptr) text += " for url (" + redact_userinfo(*url) + ")";
    return text;
}

std::string redact_userinfo(std::string_view url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const size_t authority = scheme_end + 3;
    const size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    // The last '@' of the authority ends the user info, so a password that itself contains '@' is
    // masked whole. An '@' in the path or query lies outside the searched part.
    const size_t at = url.substr(authority, authority_end - authority).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, authority)) + "***" + std::string(url.substr(authority + at));
}

bool is_valid_header_name(std::string_view name) { return is_token(name); }

// Refusing CR and LF keeps a value from starting a header line of its own. Tabs, bytes from 0x80
// up and an empty value pass.
bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// For "audio/webm;codecs=opus" the essence is "audio/webm", and both sides of its slash must be
// tokens. A second slash fails, since '/' is no token character. Parameters are checked only for
// control characters.
bool is_valid_media_type(std::string_view media_type) {
    const size_t semicolon = media_type.find(';');
    const std::string_view essence = trim_ows(media_type.substr(0, semicolon));
    const size_t slash = essence.find('/');
    if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) ||
        !is_token(essence.substr(slash + 1))) {
        return false;
    }
    return semicolon == std::string_view::npos || is_valid_header_value(media_type.substr(semicolon));
}

long idle_limit_seconds() {
    // Tests shorten the limit through the environment; anything but a whole number of seconds >= 1 is ignored.
    const std::string value = env(kIdleSecondsVariable);
    // At most nine digits are let through, so the largest value, 999999999, fits even a 32-bit
    // long and strtol cannot overflow. "0" passes here and falls back to the default below.
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) {
        return kDefaultIdleSeconds;
    }
    const long seconds = std::strtol(value.c_str(), nullptr, 10);
    return seconds >= 1 ? seconds : kDefaultIdleSeconds;
}

ProxySettings ProxySettings::from_environment() {
    ProxySettings p;
    p.http = first_set("http_proxy", "HTTP_PROXY");
    p.https = first_set("https_proxy", "HTTPS_PROXY");
    p.all = first_set("all_proxy", "ALL_PROXY");
    p.no_proxy = first_set("no_proxy", "NO_PROXY");
    return p;
}

// Any scheme other than https takes the http proxy. The returned reference points into this
// object, or to an empty string member when no proxy is set.
const std::string& ProxySettings::for_scheme(std::string_view scheme) const {
    const std::string& specific = scheme == "https" ? https : http;
    return specific.empty() ? all : specific;
}

// The idle limit is read once here, so every hop of this exchange is held to the same limit even
// if the environment changes meanwhile.
Exchange::Exchange(HttpRequest request, ExchangeHandlers handlers, ProxySettings proxies)
    : headers_(std::move(request.headers)),
      body_(std::move(request.body)),
      raw_url_(std::move(request.url)),
      handlers_(std::move(handlers)),
      proxies_(std::move(proxies)),
      idle_seconds_(idle_limit_seconds()),
      method_(request.method),
      timeout_ms_(request.timeout_ms),
      roots_(std::move(request.roots)) {}

Exchange::~Exchange() = default;

// Returns the handle to add to the multi handle, or null when the request was refused; on_done has
// then already run, inside this call.
CURL* Exchange::begin() {
    url_ = parse_url(raw_url_);
    if (!url_) return finish(HttpFailure{describe_failure(FailureKind::Builder)});
    for (const Header& h : headers_) {
        if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value)) {
            return finish(HttpFailure{describe_failure(FailureKind::Builder)});
        }
    }
    // Framing follows from the body alone; a caller's own length or transfer coding could contradict it.
    remove_headers(headers_, "Content-Length");
    remove_headers(headers_, "Transfer-Encoding");
    if (!is_web_scheme(url_->scheme)) return finish(HttpFailure{describe_failure(FailureKind::Builder, &url_->text)});
    return start_transfer();
}

// The single way to a result: done_ lets on_done run at most once, however often this is called.
// The easy handle goes before the form and header list it refers to. Returning null lets callers
// write "return finish(...)" and tells the engine to drop the exchange.
CURL* Exchange::finish(HttpResult result) {
    easy_.reset();
    mime_.reset();
    header_list_.reset();
    if (!done_) {
        done_ = true;
        if (handlers_.on_done) handlers_.on_done(std::move(result));
    }
    return nullptr;
}

// Clears what belongs to a single hop. The address, method, headers, body and redirect count stay,
// because the next hop is built from them. The activity clock restarts here, so a new hop does not
// inherit the quiet time of the last one.
void Exchange::reset_transfer_state() {
    easy_.reset();
    mime_.reset();
    header_list_.reset();
    status_ = 0;
    head_received_ = false;
    location_.reset();
    content_type_.clear();
    redirect_to_.reset();
    collected_.clear();
    too_large_ = false;
    last_activity_ = std::chrono::steady_clock::now();
    bytes_moved_ = 0;
    paused_ = idled_ = false;
    peer_check_ = {};
}

// A header "X-A" with a blank value becomes "X-A;", and with the value "1" it becomes "X-A: 1".
// Multipart bodies get no Content-Type line here, because libcurl writes that one itself with the
// boundary it picked. On false the list may be half filled, and the caller discards it.
bool Exchange::build_header_list(HeaderList& list) const {
    for (const Header& h : headers_) {
        // libcurl reads "Name:" with nothing after it as "drop this header"; "Name;" sends it empty.
        const std::string line = trim_ows(h.value).empty() ? h.name + ";" : h.name + ": " + h.value;
        if (!append_line(list, line)) return false;
    }
    if (!has_header(headers_, "Accept") && !append_line(list, "Accept: */*")) return false;
    // libcurl would otherwise label a plain body as a form, and announce large bodies with Expect.
    if (method_ == Method::Post && std::holds_alternative<std::string>(body_) && !has_header(headers_, "Content-Type") &&
        !append_line(list, "Content-Type:")) {
        return false;
    }
    if (!has_header(headers_, "Expect") && !append_line(list, "Expect:")) return false;
    return true;
}

// Builds a fresh handle from the current address, method and headers, for the first request and
// for each redirect alike. Once one option fails, ok stays false and the remaining required steps
// are skipped. The handle is stored in easy_ only when everything succeeded; until then the local
// owner frees it.
CURL* Exchange::start_transfer() {
    reset_transfer_state();
    const std::string failed_url = url_->text;
    auto builder_failure = [&] { return finish(HttpFailure{describe_failure(FailureKind::Builder, &failed_url)}); };

    EasyHandle easy(curl_easy_init());
    if (!easy) return builder_failure();
    CURL* e = easy.get();

    if (!roots_) roots_ = compiled_in_roots();
    // NOCOPY makes libcurl keep a pointer to the PEM text, so roots_ must hold on to it for as
    // long as the handle lives.
    curl_blob roots{const_cast<char*>(roots_->pem.data()), roots_->pem.size(), CURL_BLOB_NOCOPY};
    const std::string& proxy = proxies_.for_scheme(url_->scheme);

    bool ok = curl_easy_setopt(e, CURLOPT_URL, url_->text.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_PRIVATE, this) == CURLE_OK;
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
#if CURL_AT_LEAST_VERSION(7, 85, 0)
    ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
#else
    ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS) == CURLE_OK;
#endif
    ok = ok && curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK;
    // Redirects are followed by on_header and end_transfer instead, so that credentials and body
    // headers can be dropped before the next request goes out.
    ok = ok && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    // Every call gets its own connection and TLS session; nothing carries over from an earlier call.
    ok = ok && curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK;
    // Zero or less sets no overall limit. Otherwise the time applies to each hop separately, since
    // every hop has its own handle.
    if (timeout_ms_ > 0) ok = ok && curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms_) == CURLE_OK;
    // A server that stops sending ends the exchange; a long answer that keeps arriving is never cut. The limit is
    // kept here rather than by libcurl's low-speed check, which could not be held while the other side waits for
    // the user.
    ok = ok && curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_XFERINFODATA, this) == CURLE_OK;
    // Only the compiled-in roots and the user's CA file are trusted; the system's store is never consulted.
    // libcurl copies the roots into every connection it makes, so they are handed over only where TLS is spoken.
    ok = ok && curl_easy_setopt(e, CURLOPT_CAINFO, nullptr) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr) == CURLE_OK;
    if (url_->scheme == "https") ok = ok && curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK;
    if (proxy.starts_with("https:")) ok = ok && curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &roots) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    // Watching the handshake only names a refused certificate; a libcurl that cannot be watched still verifies.
    // Through an https proxy two handshakes share the watch and libcurl does not say whose certificate failed, so
    // there the failure keeps its plain words rather than put the server's name to the proxy's certificate.
    if (url_->scheme == "https" && !proxy.starts_with("https:") && peer_check_available() &&
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &peer_check_) == CURLE_OK) {
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &watch_peer_check);
    }
    // An empty proxy turns proxying off, so libcurl's own reading of the environment never applies.
    ok = ok && curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_NOPROXY, proxies_.no_proxy.c_str()) == CURLE_OK;
    // Without this, a proxy's reply to CONNECT would reach on_header, and its "200" head would be
    // taken for the server's: a TLS failure after it would then look like an answer cut short.
    ok = ok && curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HEADERDATA, this) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, this) == CURLE_OK;
    // The connection is this process's alone: no child (a web process, an opened browser) inherits it.
    ok = ok && curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::open_socket) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK;

    if (method_ == Method::Get) {
        ok = ok && curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else if (const auto* bytes = std::get_if<std::string>(&body_)) {
        ok = ok && curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK;
        // The explicit size lets the body contain zero bytes. libcurl does not copy what
        // POSTFIELDS points to, so body_ must stay unchanged while the transfer runs.
        ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size())) == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes->data()) == CURLE_OK;
    } else {
        // The form is tied to this one handle, so each hop builds it anew. curl_mime_data copies
        // the bytes, and body_ keeps its own for a 307 or 308 that sends them again.
        mime_.reset(curl_mime_init(e));
        ok = ok && mime_ != nullptr;
        for (const FormPart& part : std::get<Form>(body_).parts) {
            if (!ok) break;
            curl_mimepart* p = curl_mime_addpart(mime_.get());
            ok = p != nullptr && curl_mime_name(p, part.name.c_str()) == CURLE_OK &&
                 curl_mime_data(p, part.data.data(), part.data.size()) == CURLE_OK &&
                 (part.filename.empty() || curl_mime_filename(p, part.filename.c_str()) == CURLE_OK) &&
                 (part.media_type.empty() || curl_mime_type(p, part.media_type.c_str()) == CURLE_OK);
        }
        ok = ok && curl_easy_setopt(e, CURLOPT_MIMEPOST, mime_.get()) == CURLE_OK;
    }

    HeaderList list;
    ok = ok && build_header_list(list);
    ok = ok && curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK;
    if (!ok) return builder_failure();

    // libcurl keeps only a pointer to the header list, so the list must outlive the transfer.
    // Moving the owner leaves the list at the address the handle already has.
    header_list_ = std::move(list);
    easy_ = std::move(easy);
    return easy_.get();
}

// The order of the checks matters. A redirect comes first, because on_header ends such a transfer
// deliberately and code then reports a write error that is no failure. Only after the idle,
// missing-head and size cases is the outcome treated as an answer.
CURL* Exchange::end_transfer(CURLcode code) {
    if (redirect_to_) {
        // redirects_ counts hops already followed, so exactly kMaxRedirects are allowed and the
        // next one fails.
        if (redirects_ >= kMaxRedirects) {
            return finish(HttpFailure{describe_failure(FailureKind::Redirect, &url_->text)});
        }
        const Url target = *redirect_to_;
        follow_redirect(target);
        // follow_redirect has already moved url_ to the target, so this failure names the address
        // that was refused.
        if (!is_web_scheme(url_->scheme)) {
            return finish(HttpFailure{describe_failure(FailureKind::Builder, &url_->text)});
        }
        return start_transfer();
    }
    // If no connection was made, the same codes fall through to the plain send failure below.
    // connected() queries the easy handle, so it has to run before finish() frees it.
    if ((code == CURLE_OPERATION_TIMEDOUT || (code == CURLE_ABORTED_BY_CALLBACK && idled_)) && connected()) {
        return finish(HttpFailure{describe_failure(FailureKind::Idle, &url_->text), code});
    }
    if (!head_received_) {
        std::string description = describe_failure(FailureKind::Send, &url_->text);
        if (code == CURLE_PEER_FAILED_VERIFICATION) {
            if (const std::string fault = describe_peer_check(peer_check_, url_->host); !fault.empty())
                description += ": " + fault;
        }
        return finish(HttpFailure{std::move(description), code});
    }
    // Must come before the response is built: on_body's refusal also shows up as a write error and
    // would otherwise pass as an answer that merely broke off.
    if (too_large_) return finish(HttpFailure{describe_failure(FailureKind::TooLarge)});

    HttpResponse response;
    response.status = status_;
    response.url = url_->text;
    response.content_type = std::move(content_type_);
    // An answer that breaks off after its head still counts as a response, with its status and
    // type but an empty body. The body is also empty when on_success_body took the bytes as they
    // came.
    response.body_complete = code == CURLE_OK;
    if (response.body_complete) response.body = std::move(collected_);
    return finish(std::move(response));
}

// libcurl reports a connect time of 0 until the TCP connection stands. With a proxy, that is the
// connection to the proxy.
bool Exchange::connected() const {
    curl_off_t connect_time = 0;
    return easy_ && curl_easy_getinfo(easy_.get(), CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK &&
           connect_time > 0;
}

void Exchange::follow_redirect(const Url& target) {
    ++redirects_;
    // A 303 turns any request into a GET, while 301 and 302 do so only for a POST. After 307 or
    // 308 the method and the body are sent again unchanged.
    const bool to_get = status_ == 303 || ((status_ == 301 || status_ == 302) && method_ == Method::Post);
    if (to_get) {
        method_ = Method::Get;
        for (std::string_view name : kBodyHeaders) remove_headers(headers_, name);
    }
    // The comparison needs the old url_, so it has to precede the assignment below. The headers
    // are removed for good: a later hop back to the first host does not get them again.
    if (!same_host_and_port(*url_, target)) {
        for (std::string_view name : kCredentialHeaders) remove_headers(headers_, name);
    }
    url_ = target;
}

// libcurl calls this once per complete header line, including the status line and the blank line
// that ends a head. Any return value other than the length given ends the transfer.
size_t Exchange::on_header(char* data, size_t size, size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new head begins (an interim 1xx head may come before the final one).
        const size_t space = line.find(' ');
        // In "HTTP/1.1 302 Found" the space is at 8, and the three characters from 9 give 302. A
        // line without a space gives 0, which the check on the blank line treats like an interim
        // head.
        ex->status_ = space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        ex->location_.reset();
        ex->content_type_.clear();
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        if (ex->status_ < 200) return length;
        ex->head_received_ = true;
        // A redirect status without a Location, or with one that cannot be resolved, is delivered
        // as an ordinary answer, body included.
        if (is_redirect_status(ex->status_) && ex->location_) {
            ex->redirect_to_ = resolve_url(*ex->url_, *ex->location_);
            // The body of a redirect is of no use: stop the transfer here and go on with the next hop.
            if (ex->redirect_to_) return 0;
        }
        return length;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), "Location")) {
        ex->location_ = std::string(trim_ows(line.substr(colon + 1)));
    } else if (colon != std::string_view::npos && iequals(line.substr(0, colon), "Content-Type")) {
        ex->content_type_ = std::string(trim_ows(line.substr(colon + 1)));
    }
    return length;
}

size_t Exchange::on_body(char* data, size_t size, size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const size_t length = size * count;
    // Only 2xx bodies are streamed; other answers are collected so that their text reaches
    // on_done. When the handler returns false, libcurl keeps this chunk and delivers it again
    // after Engine::resume, so the handler must not have consumed any of it.
    if (ex->handlers_.on_success_body && ex->status_ >= 200 && ex->status_ <= 299) {
        // A transfer paused for a reader that is behind is not idle.
        ex->paused_ = !ex->handlers_.on_success_body(std::string_view(data, length));
        return ex->paused_ ? CURL_WRITEFUNC_PAUSE : length;
    }
    // An answer of exactly kMaxAnswerBytes is still accepted. Checking before the append keeps the
    // buffer from growing past the limit.
    if (ex->collected_.size() + length > kMaxAnswerBytes) {
        // Returning less than given ends the transfer with a write error; end_transfer words it.
        ex->too_large_ = true;
        return 0;
    }
    ex->collected_.append(data, length);
    return length;
}

// Bytes in either direction count as activity, so a slow upload is not idle. With a limit of 120 s
// and the last byte at 0 s, a call at 119 s returns 0 and one at 120 s ends the transfer. A hold
// or a pause keeps moving the clock forward, so the full limit starts again once it is lifted.
int Exchange::on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(self);
    const auto now = std::chrono::steady_clock::now();
    const bool held = ex->idle_held_ && ex->idle_held_->load(std::memory_order_relaxed);
    if (dlnow + ulnow != ex->bytes_moved_ || held || ex->paused_) {
        ex->bytes_moved_ = dlnow + ulnow;
        ex->last_activity_ = now;
        return 0;
    }
    if (now - ex->last_activity_ < std::chrono::seconds(ex->idle_seconds_)) return 0;
    ex->idled_ = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK, which end_transfer words as idle
}

// SOCK_CLOEXEC sets the flag as the socket is created, leaving no gap in which another thread
// could start a child that inherits it. A failed call returns -1, which libcurl reads as
// CURL_SOCKET_BAD.
curl_socket_t Exchange::open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace mireo::commands
