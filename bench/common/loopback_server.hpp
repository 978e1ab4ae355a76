/*
 * Accepts local HTTP clients, collects each request's bytes until the request is whole, and sends
 * the same fixed reply once its delay has passed. The constructor has the socket listening before
 * it starts the thread, so url() can be used as soon as the object exists. From then on a single
 * loop in run() moves each connection from the epoll events through its buffer in connections_ to
 * a deadline in due_, where answer_due() replies and closes. Those two containers have no lock
 * because only that thread touches them until the destructor has joined it; answered_ is atomic
 * because callers read it meanwhile.
 */
#pragma once
// A small event-driven HTTP/1.1 server on 127.0.0.1 for the benchmarks: one thread, epoll, any number of
// connections. Each request is read whole (head and Content-Length body) and answered "200 ok" after a fixed
// delay, then the connection is closed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <queue>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace mireo::bench {

class LoopbackServer {
public:
    explicit LoopbackServer(std::chrono::milliseconds delay) : delay_(delay) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4096) != 0) {
            throw std::runtime_error("bench server: cannot listen on 127.0.0.1");
        }
        // The port was left at 0 for the bind, so the kernel chose a free one; it is read back
        // here for url().
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
        stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        watch(listen_fd_);
        watch(stop_fd_);
        thread_ = std::thread([this] { run(); });
    }

    // The eventfd write wakes epoll_wait even when it has no timeout. The join must come before
    // the closes, since the thread uses these descriptors until it returns. Requests still waiting
    // for their delay are closed unanswered.
    ~LoopbackServer() {
        const uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
        for (auto& [fd, conn] : connections_) ::close(fd);
        ::close(listen_fd_);
        ::close(stop_fd_);
        ::close(epoll_fd_);
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The path is appended as it is, so it must begin with a slash.
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    size_t answered() const { return answered_.load(); }

private:
    using Clock = std::chrono::steady_clock;

    struct Connection {
        std::string data;
        // Set once the request has its entry in due_. From then on only answer_due() closes the
        // descriptor, so its number cannot pass to a new client while the entry waits.
        bool scheduled = false;
    };
    struct Due {
        Clock::time_point at;
        int fd;
        bool operator>(const Due& other) const { return at > other.at; }
    };

    void watch(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    }

    void close_connection(int fd) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        connections_.erase(fd);
    }

    // Without a Content-Length in one of these two spellings the body counts as empty. For
    // example, a head whose blank line starts at byte 34 with a length of 5 is complete at 34 + 4
    // + 5 = 43 bytes.
    static bool request_complete(const std::string& data) {
        const size_t head_end = data.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        size_t length = 0;
        for (const char* name : {"Content-Length:", "content-length:"}) {
            const size_t at = data.find(name);
            // A match beyond the head is body text and is ignored. 15 is the length of the name
            // with its colon; strtoul skips the space after it.
            if (at != std::string::npos && at < head_end) length = std::strtoul(data.c_str() + at + 15, nullptr, 10);
        }
        return data.size() >= head_end + 4 + length;
    }

    void answer_due() {
        static const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        const auto now = Clock::now();
        while (!due_.empty() && due_.top().at <= now) {
            // Copied before pop() removes the entry. The send result is ignored, so a client that
            // has gone still counts as answered, and MSG_NOSIGNAL keeps it from raising SIGPIPE.
            const int fd = due_.top().fd;
            due_.pop();
            (void)!::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
            close_connection(fd);
            ++answered_;
        }
    }

    void run() {
        std::vector<epoll_event> events(1024);
        for (;;) {
            int timeout_ms = -1;
            if (!due_.empty()) {
                // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin
                // until the deadline. An overdue entry gives a negative wait, raised to 0 because
                // epoll_wait takes -1 as no time limit.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due_.top().at - Clock::now());
                timeout_ms = static_cast<int>(std::max<int64_t>(0, wait.count()));
            }
            const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout_ms);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == stop_fd_) return;
                if (fd == listen_fd_) {
                    for (;;) {
                        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (client < 0) break;
                        connections_[client];
                        watch(client);
                    }
                    continue;
                }
                auto found = connections_.find(fd);
                if (found == connections_.end()) continue;
                char buffer[16384];
                ssize_t got = 0;
                bool closed = false;
                while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) found->second.data.append(buffer, static_cast<size_t>(got));
                if (got == 0) closed = true;
                // The flag keeps later bytes from queueing a second answer. A client that ends its
                // sending side after a whole request still gets its reply; one that ends it
                // earlier is dropped.
                if (!found->second.scheduled && request_complete(found->second.data)) {
                    found->second.scheduled = true;
                    due_.push({Clock::now() + delay_, fd});
                } else if (closed && !found->second.scheduled) {
                    close_connection(fd);
                }
            }
            answer_due();
        }
    }

    std::chrono::milliseconds delay_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int stop_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<size_t> answered_{0};
    std::unordered_map<int, Connection> connections_;
    // std::greater puts the earliest deadline on top, which both the timeout and answer_due() rely
    // on.
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
    std::thread thread_;
};

}  // namespace mireo::bench
