#pragma once
// A loopback HTTP/1.1 server that records each request exactly as it arrived (request line, every header line,
// body bytes) and lets the test script the answer byte for byte, so that what the client sends and how it copes
// with odd answers can both be checked. One request per connection, a thread per connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mireo::commands::testing {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::string> header_lines;  // as received, without the line end
    std::string body;

    // Values of every line with this name (any letter case), surrounding blanks removed.
    std::vector<std::string> values(std::string_view name) const;
    std::optional<std::string> value(std::string_view name) const;
    bool has(std::string_view name) const { return !values(name).empty(); }
};

class ServerConnection {
public:
    explicit ServerConnection(int fd) : fd_(fd) {}
    bool send(std::string_view bytes);
    // Reads and discards until the client closes the connection; false if it is still open after 20 s.
    bool wait_for_peer_close();

private:
    int fd_;
};

// A whole answer with Content-Length, e.g. http_response(500, "boom").
std::string http_response(int status, std::string_view body, const std::vector<std::string>& extra_headers = {});

class RawServer {
public:
    using Handler = std::function<void(const RecordedRequest&, ServerConnection&)>;

    explicit RawServer(Handler handler);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const;
    std::vector<RecordedRequest> requests() const;
    size_t connections() const { return connections_.load(); }
    bool wait_for_requests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> connections_{0};

    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::vector<RecordedRequest> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A loopback port with nothing listening on it.
uint16_t unused_port();

}  // namespace mireo::commands::testing
