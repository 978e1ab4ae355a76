#pragma once
// The HTTP engine: one thread that drives every transfer of every command through libcurl's multi interface.
// Other threads hand exchanges in; their handlers run on the engine thread, and answers go to the main thread
// through post_to_main.

#include "curl_handles.hpp"
#include "http_client.hpp"

#include <mireo/commands/commands.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mireo::commands {

class Engine {
public:
    explicit Engine(PostToMain post_to_main);
    ~Engine();  // main thread: ends every transfer in flight; nothing more reaches the main thread
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    using ExchangeId = uint64_t;

    // Any thread. The exchange's handlers run on the engine thread from now on (or, when libcurl could not give
    // the engine its multi handle, the exchange fails at once on the calling thread).
    ExchangeId start(std::unique_ptr<Exchange> exchange);
    // Any thread. Stops the exchange; once the engine thread has seen this its handlers are no longer called.
    void cancel(ExchangeId id);
    // Any thread. Lets a transfer that its body handler paused go on.
    void resume(ExchangeId id);

    // Any thread. While held, no exchange gives up for hearing nothing (see Exchange::hold_idle_by).
    void hold_idle(bool held) { idle_held_->store(held, std::memory_order_relaxed); }

    // Any thread. `fn` runs on the main thread, unless the engine is gone by then.
    void post_to_main(std::function<void()> fn) const;

    // Main thread: true for as long as the engine exists.
    std::shared_ptr<const bool> lifetime() const { return alive_; }

    // Any thread. What the servers of the exchanges started from now on must prove themselves with.
    TrustStore& trust() { return trust_; }

    // Where speech is sent for transcription; only tests point it elsewhere.
    const std::string& groq_base_url() const { return groq_base_url_; }
    void set_groq_base_url(std::string url) { groq_base_url_ = std::move(url); }

private:
    void run();
    void launch(ExchangeId id, CURL* easy);
    void take_finished_transfers();
    // Puts one request into the inbox under its lock, waking the engine thread when the inbox was empty.
    void to_inbox(const std::function<void()>& add);
    // A multi call failed: logs it and ends every exchange in flight with a failure the page can show; the
    // engine itself goes on with the exchanges that come later.
    void fail_all(const char* call, CURLMcode code);

    PostToMain post_to_main_;
    // Read and written on the main thread only: false once the engine is being destroyed.
    std::shared_ptr<bool> alive_;
    std::string groq_base_url_;
    TrustStore trust_;
    std::shared_ptr<std::atomic<bool>> idle_held_ = std::make_shared<std::atomic<bool>>(false);

    MultiHandle multi_;

    std::mutex inbox_mutex_;
    std::vector<std::pair<ExchangeId, std::unique_ptr<Exchange>>> incoming_;
    std::vector<ExchangeId> cancelled_;
    std::vector<ExchangeId> resumed_;
    ExchangeId next_id_ = 1;
    bool stopping_ = false;

    // Engine thread only (and the destructor, after the thread has ended).
    std::map<ExchangeId, std::unique_ptr<Exchange>> exchanges_;
    std::map<CURL*, ExchangeId> by_handle_;

    std::thread thread_;
};

}  // namespace mireo::commands
