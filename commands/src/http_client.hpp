#pragma once
// The HTTP client every command uses: one POST exchange per call, with redirects followed by hand so that the
// header rules hold on every hop. An Exchange only prepares and reads easy handles; the Engine drives them.

#include "curl_handles.hpp"
#include "peer_check.hpp"
#include "url.hpp"

#include <mireo/commands/trust.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mireo::commands {

struct Header {
    std::string name;
    std::string value;
};

struct FormPart {
    std::string name;
    std::string data;
    std::string filename;    // empty: none
    std::string media_type;  // empty: none
};

struct Form {
    std::vector<FormPart> parts;
};

enum class HttpMethod { Post, Get };

// A POST (or a GET, whose body is ignored). Headers go out in this order, one line each, so names equal but for
// case give separate lines.
struct HttpRequest {
    std::string url;
    std::vector<Header> headers;
    std::variant<std::string, Form> body;
    HttpMethod method = HttpMethod::Post;
    long timeout_ms = 0;  // the whole exchange, each hop; 0: no limit
    // The certificates a server must prove itself with; null: those the engine trusts when it starts the exchange.
    std::shared_ptr<const TrustedRoots> roots;
};

struct HttpResponse {
    long status = 0;
    std::string body;            // raw bytes; empty when the body could not be read whole
    bool body_complete = true;   // false when the body broke off after the head arrived
    std::string url;             // the address that gave this answer
    std::string content_type;    // as the answer labelled its body; empty when it did not
};

struct HttpFailure {
    std::string description;  // the client failure description
    int curl_code = 0;        // libcurl's CURLcode when the transfer itself failed, for the log
};

using HttpResult = std::variant<HttpResponse, HttpFailure>;

// Idle: the connection stood, but nothing arrived (or went out) for the idle limit.
enum class FailureKind { Builder, Send, Redirect, BodyDecode, Idle, TooLarge };

// The most of one answer's body that is held in memory; a longer one ends the exchange with TooLarge.
inline constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// "builder error", "error sending request", ... followed by " for url (...)" when the address is known.
// A user name or password in the address is written as "***".
std::string describe_failure(FailureKind kind, const std::string* url = nullptr);

// The address with its user information (user name and password) replaced by "***".
std::string redact_userinfo(std::string_view url);

// An exchange that moves no data for this many seconds gives up: 120, or MIREO_HTTP_IDLE_SECONDS when set.
inline constexpr const char* kIdleSecondsVariable = "MIREO_HTTP_IDLE_SECONDS";
long idle_limit_seconds();

bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
// type "/" subtype, optionally followed by parameters.
bool is_valid_media_type(std::string_view media_type);

// The proxy environment, read once per call.
struct ProxySettings {
    std::string http;
    std::string https;
    std::string all;
    std::string no_proxy;

    static ProxySettings from_environment();
    const std::string& for_scheme(std::string_view scheme) const;
};

struct ExchangeHandlers {
    // Engine thread, exactly once unless the exchange is cancelled.
    std::function<void(HttpResult)> on_done;
    // Engine thread. When set, the body of a 2xx answer is handed over here as it arrives instead of being
    // collected into HttpResponse::body. Returning false refuses the bytes for now: the transfer pauses and the
    // same bytes come again once the engine is asked to resume it.
    std::function<bool(std::string_view)> on_success_body;
};

class Exchange {
public:
    static constexpr int kMaxRedirects = 10;

    Exchange(HttpRequest request, ExchangeHandlers handlers, ProxySettings proxies);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Prepares the first transfer. Returns the easy handle to run, or null when the exchange already ended.
    CURL* begin();
    // The current transfer ended (already taken off the multi handle). Returns the next hop's easy handle, or
    // null when the exchange ended.
    CURL* end_transfer(CURLcode code);
    // The transfer in progress, if any.
    CURL* current() const { return easy_.get(); }
    // Ends the exchange at once with this failure; its transfer must already be off the multi handle.
    void fail(HttpFailure failure) { finish(std::move(failure)); }
    // While `held` is true the idle limit does not run (the other side waits for the user, not stalled); it
    // counts again from when it turns false. Set before begin().
    void hold_idle_by(std::shared_ptr<const std::atomic<bool>> held) { idle_held_ = std::move(held); }
    // The roots trusted unless the request named its own. Set before begin().
    void trust_unless_named(std::shared_ptr<const TrustedRoots> roots) {
        if (!roots_) roots_ = std::move(roots);
    }

private:
    using Method = HttpMethod;

    CURL* start_transfer();
    CURL* finish(HttpResult result);
    void reset_transfer_state();
    bool build_header_list(HeaderList& list) const;
    void follow_redirect(const Url& target);
    bool connected() const;

    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static int on_progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
    static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);

    std::vector<Header> headers_;
    std::variant<std::string, Form> body_;
    std::string raw_url_;
    ExchangeHandlers handlers_;
    ProxySettings proxies_;
    long idle_seconds_;
    std::shared_ptr<const std::atomic<bool>> idle_held_;
    Method method_ = Method::Post;
    long timeout_ms_ = 0;
    // Held for every hop: libcurl reads the certificates from here, without a copy of its own.
    std::shared_ptr<const TrustedRoots> roots_;
    std::optional<Url> url_;
    int redirects_ = 0;
    bool done_ = false;

    // The transfer in progress. The easy handle is declared last so that it goes before what it points to.
    HeaderList header_list_;
    MimeHandle mime_;
    long status_ = 0;
    bool head_received_ = false;
    std::optional<std::string> location_;
    std::string content_type_;
    std::optional<Url> redirect_to_;
    std::string collected_;
    bool too_large_ = false;
    // The idle limit: when bytes last moved (or the limit was held), how many had, and whether it ran out.
    std::chrono::steady_clock::time_point last_activity_;
    curl_off_t bytes_moved_ = 0;
    bool paused_ = false, idled_ = false;
    PeerCheck peer_check_;
    EasyHandle easy_;
};

}  // namespace mireo::commands
