#include "raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace mireo::commands::testing {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // above 7F can be as plain char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The result points into the caller's text and is valid only as long as that is.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Codes without an entry still get a well-formed status line, such as "HTTP/1.1 503 Status".
    default: return "Status";
    }
}

// Port 0 lets the system choose a free port, which bound_port() then reads back. Without
// listen_on_it the port is only bound, as unused_port() needs.
int loopback_socket(uint16_t port, bool listen_on_it) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen_on_it && ::listen(fd, 256) != 0)) {
        ::close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    return fd;
}

uint16_t bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace

// Repeated headers give one value per line, in the order received; lines without a colon are
// skipped.
std::vector<std::string> RecordedRequest::values(std::string_view name) const {
    std::vector<std::string> out;
    const std::string wanted = lower(name);
    for (const std::string& line : header_lines) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos && lower(std::string_view(line).substr(0, colon)) == wanted) {
            out.emplace_back(trim(std::string_view(line).substr(colon + 1)));
        }
    }
    return out;
}

std::optional<std::string> RecordedRequest::value(std::string_view name) const {
    auto all = values(name);
    if (all.empty()) return std::nullopt;
    return all.front();
}

// A single call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
// closed connection into a false result instead of a SIGPIPE that would end the test process.
bool ServerConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool ServerConnection::wait_for_peer_close() {
    timeval timeout{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        // A reset counts as closed too; a receive timeout ends here as false.
        if (n < 0) return errno == ECONNRESET;
    }
}

// Content-Length counts bytes, so "busy \xFF" gives 6. Extra headers are passed without their line
// end.
std::string http_response(int status, std::string_view body, const std::vector<std::string>& extra_headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    for (const std::string& h : extra_headers) out += h + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = loopback_socket(0, true);
    port_ = bound_port(listen_fd_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
    // Set before the shutdown, so that when accept4 fails the accept loop sees the flag and
    // returns instead of trying again.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Wakes workers blocked in recv. The descriptors are only shut down here, since each
        // worker closes its own.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    // Joined without the mutex, because serve() takes it on its way out and would otherwise
    // deadlock.
    for (std::thread& t : workers) t.join();
}

std::string RawServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> RawServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool RawServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void RawServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++connections_;
        std::lock_guard lock(mutex_);
        // Catches a connection accepted just as the server began to stop, before a worker is
        // started for it.
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void RawServer::serve(int fd) {
    std::string data;
    char buffer[16384];
    size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    if (head_end != std::string::npos) {
        RecordedRequest request;
        std::string_view head(data.data(), head_end);
        size_t line_end = head.find("\r\n");
        const std::string_view request_line = head.substr(0, line_end);
        // The first and last space delimit the target: "POST /a HTTP/1.1" has them at 4 and 7,
        // giving "POST", "/a" and "HTTP/1.1".
        const size_t sp1 = request_line.find(' ');
        const size_t sp2 = request_line.rfind(' ');
        request.method = std::string(request_line.substr(0, sp1));
        request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        request.version = std::string(request_line.substr(sp2 + 1));
        while (line_end != std::string_view::npos) {
            const size_t start = line_end + 2;
            // The last header line has no line end within head, so the search gives npos, the rest
            // is taken and the loop stops.
            line_end = head.find("\r\n", start);
            request.header_lines.emplace_back(head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start));
        }
        size_t length = 0;
        if (auto cl = request.value("Content-Length")) length = std::strtoul(cl->c_str(), nullptr, 10);
        // Body bytes may have come in with the head; the loop below reads only what Content-Length
        // says is still missing.
        request.body = data.substr(head_end + 4);
        while (request.body.size() < length) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.body.append(buffer, static_cast<size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            // Recorded before the handler runs, so a test can see the request while the answer is
            // still held back.
            requests_.push_back(request);
        }
        recorded_.notify_all();
        ServerConnection connection(fd);
        handler_(request, connection);
    }
    std::lock_guard lock(mutex_);
    // Removed and closed under one lock, so the destructor cannot shut down a descriptor number
    // that has since been reused.
    std::erase(open_fds_, fd);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// Connecting to the returned port is refused, as the socket never listened and is closed again.
uint16_t unused_port() {
    const int fd = loopback_socket(0, false);
    const uint16_t port = bound_port(fd);
    ::close(fd);
    return port;
}

}  // namespace mireo::commands::testing
