#include "engine.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <set>
#include <string>

namespace mireo::commands {
namespace {

constexpr int kIdlePollMs = 60'000;
// While transfers are in flight the engine looks at least this often, so that each exchange sees its idle limit
// run out (libcurl sets no timer of its own for a transfer that merely hears nothing).
constexpr int kIdleCheckMs = 1'000;
constexpr int kFailedPollPauseMs = 100;
constexpr const char* kGroqBaseUrl = "https://api.groq.com";

std::set<int> open_descriptors() {
    std::set<int> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') fds.insert(std::stoi(entry->d_name));
        }
        closedir(dir);
    }
    return fds;
}

// libcurl makes the multi handle's wake-up pair without close-on-exec; nothing of the engine's may reach a
// child process.
MultiHandle make_multi_handle() {
    const std::set<int> before = open_descriptors();
    MultiHandle multi(curl_multi_init());
    for (int fd : open_descriptors()) {
        if (before.contains(fd)) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    return multi;
}

}  // namespace

Engine::Engine(PostToMain post_to_main)
    : post_to_main_(std::move(post_to_main)),
      alive_(std::make_shared<bool>(true)),
      groq_base_url_(kGroqBaseUrl),
      multi_(make_multi_handle()) {
    if (!multi_) {
        // Without its multi handle the engine cannot run; every exchange then fails when it is started.
        std::fprintf(stderr, "Mireo: libcurl could not create its multi handle; every request will fail\n");
        // thread_ stays unjoinable, which tells the destructor that there is nothing to stop.
        return;
    }
    // Started in the constructor's body, once every member is built, because run() uses the inbox
    // and the multi handle at once.
    thread_ = std::thread([this] { run(); });
}

Engine::~Engine() {
    *alive_ = false;
    {
        std::lock_guard lock(inbox_mutex_);
        stopping_ = true;
    }
    if (!thread_.joinable()) return;
    // Comes after stopping_ is set: woken earlier, the thread could still read false and go back
    // to waiting for up to a minute.
    curl_multi_wakeup(multi_.get());
    thread_.join();
    // With the thread joined, this thread may use exchanges_. The easy handles leave the multi
    // handle before either is cleaned up.
    for (auto& [id, exchange] : exchanges_) {
        if (CURL* easy = exchange->current()) curl_multi_remove_handle(multi_.get(), easy);
    }
    exchanges_.clear();
    incoming_.clear();
}

void Engine::to_inbox(const std::function<void()>& add) {
    bool was_idle = false;
    {
        std::lock_guard lock(inbox_mutex_);
        // Has to be read before add(), which fills the inbox. If something was already waiting,
        // the caller who put it there sends the wake-up.
        was_idle = incoming_.empty() && cancelled_.empty() && resumed_.empty();
        add();
    }
    // The engine takes the whole inbox at once, so one wake-up covers a burst of calls.
    if (was_idle) curl_multi_wakeup(multi_.get());
}

Engine::ExchangeId Engine::start(std::unique_ptr<Exchange> exchange) {
    if (!multi_) {
        exchange->fail(HttpFailure{"the HTTP engine could not start (libcurl could not create its multi handle)"});
        std::lock_guard lock(inbox_mutex_);
        return next_id_++;
    }
    exchange->hold_idle_by(idle_held_);
    exchange->trust_unless_named(trust_.roots());
    ExchangeId id = 0;
    to_inbox([&] {
        id = next_id_++;
        incoming_.emplace_back(id, std::move(exchange));
    });
    return id;
}

void Engine::cancel(ExchangeId id) {
    if (multi_) to_inbox([&] { cancelled_.push_back(id); });
}

void Engine::resume(ExchangeId id) {
    if (multi_) to_inbox([&] { resumed_.push_back(id); });
}

void Engine::post_to_main(std::function<void()> fn) const {
    // The closure shares ownership of the flag, so it can still read it after the engine is gone,
    // and then drops fn.
    post_to_main_([alive = alive_, fn = std::move(fn)] {
        if (*alive) fn();
    });
}

void Engine::launch(ExchangeId id, CURL* easy) {
    if (easy != nullptr && curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
        // libcurl refuses a handle only when it is out of memory: end the exchange as a failed send.
        easy = exchanges_.at(id)->end_transfer(CURLE_OUT_OF_MEMORY);
    }
    // Null means that the exchange has no further transfer; erasing it destroys it together with
    // its handlers.
    if (easy == nullptr) {
        exchanges_.erase(id);
        return;
    }
    by_handle_[easy] = id;
}

void Engine::take_finished_transfers() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // Both values are copied out first, because removing the handle makes msg invalid.
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_.get(), easy);
        auto found = by_handle_.find(easy);
        if (found == by_handle_.end()) continue;
        const ExchangeId id = found->second;
        by_handle_.erase(found);
        auto exchange = exchanges_.find(id);
        if (exchange == exchanges_.end()) continue;
        // A follow-up transfer is registered under the same id, so a cancel or resume with that id
        // still reaches the exchange.
        launch(id, exchange->second->end_transfer(code));
    }
}

void Engine::fail_all(const char* call, CURLMcode code) {
    const std::string what = std::string("the HTTP engine failed (") + curl_multi_strerror(code) + ")";
    std::fprintf(stderr, "Mireo: %s failed: %s; %zu transfers end\n", call, curl_multi_strerror(code),
                 exchanges_.size());
    for (auto& [id, exchange] : exchanges_) {
        // Detached before fail(), so that libcurl no longer drives a transfer whose exchange has
        // been told it failed.
        if (CURL* easy = exchange->current()) curl_multi_remove_handle(multi_.get(), easy);
        exchange->fail(HttpFailure{what, 0});
    }
    exchanges_.clear();
    by_handle_.clear();
}

void Engine::run() {
    // A peer that closes early must not take the process down with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    for (;;) {
        std::vector<std::pair<ExchangeId, std::unique_ptr<Exchange>>> incoming;
        std::vector<ExchangeId> cancelled;
        std::vector<ExchangeId> resumed;
        {
            std::lock_guard lock(inbox_mutex_);
            if (stopping_) return;
            incoming.swap(incoming_);
            cancelled.swap(cancelled_);
            resumed.swap(resumed_);
        }
        for (auto& [id, exchange] : incoming) {
            Exchange* ex = exchange.get();
            exchanges_.emplace(id, std::move(exchange));
            launch(id, ex->begin());
        }
        for (ExchangeId id : cancelled) {
            auto found = exchanges_.find(id);
            if (found == exchanges_.end()) continue;
            if (CURL* easy = found->second->current()) {
                curl_multi_remove_handle(multi_.get(), easy);
                by_handle_.erase(easy);
            }
            exchanges_.erase(found);
        }
        for (ExchangeId id : resumed) {
            // Unpausing may hand the held-back bytes to the body handler at once, which may pause again.
            auto found = exchanges_.find(id);
            if (found == exchanges_.end()) continue;
            if (CURL* easy = found->second->current()) curl_easy_pause(easy, CURLPAUSE_CONT);
        }

        int running = 0;
        if (const CURLMcode code = curl_multi_perform(multi_.get(), &running); code != CURLM_OK)
            fail_all("curl_multi_perform", code);
        take_finished_transfers();
        if (const CURLMcode code = curl_multi_poll(multi_.get(), nullptr, 0, exchanges_.empty() ? kIdlePollMs : kIdleCheckMs, nullptr);
            code != CURLM_OK) {
            fail_all("curl_multi_poll", code);
            // Whatever broke the wait may break the next one at once: do not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(kFailedPollPauseMs));
        }
    }
}

}  // namespace mireo::commands
