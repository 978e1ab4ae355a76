#pragma once
// The tests' stand-in for the host's main loop: commands post closures here from any thread, and the test thread
// runs them while it waits for a condition.

#include <mireo/commands/commands.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace mireo::commands::testing {

class MainQueue {
public:
    mireo::commands::PostToMain poster() {
        return [state = state_](std::function<void()> fn) {
            {
                std::lock_guard lock(state->mutex);
                state->tasks.push_back(std::move(fn));
            }
            state->ready.notify_one();
        };
    }

    // Runs posted closures on this thread until `done` holds or the time is up; returns whether it holds.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            std::function<void()> task;
            {
                std::unique_lock lock(state_->mutex);
                if (!state_->ready.wait_until(lock, deadline, [&] { return !state_->tasks.empty(); })) return done();
                task = std::move(state_->tasks.front());
                state_->tasks.pop_front();
            }
            task();
        }
        return true;
    }

    // Runs whatever is queued now, without waiting.
    void run_pending() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->tasks.empty()) return;
                task = std::move(state_->tasks.front());
                state_->tasks.pop_front();
            }
            task();
        }
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> tasks;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A condition a server handler can wait on until the test opens it.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace mireo::commands::testing
