#pragma once
// A stand-in for the host's main loop in the benchmarks. It wakes at least once a millisecond, like a GUI loop
// drawing frames, and records how late it ever was: the longest time the main thread could not turn round.

#include <mireo/commands/commands.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace mireo::bench {

class MainLoop {
public:
    using Clock = std::chrono::steady_clock;

    mireo::commands::PostToMain poster() {
        return [state = state_](std::function<void()> fn) {
            {
                std::lock_guard lock(state->mutex);
                state->tasks.push_back(std::move(fn));
            }
            state->ready.notify_one();
        };
    }

    // Runs tasks until `done` holds; false when `limit` passes first.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto give_up = Clock::now() + limit;
        auto next_tick = Clock::now() + kTick;
        while (!done()) {
            const auto now = Clock::now();
            if (now > give_up) return false;
            if (now >= next_tick) {
                const auto late = now - next_tick;
                if (late > longest_stall_) longest_stall_ = late;
                next_tick = now + kTick;
            }
            std::function<void()> task;
            {
                std::unique_lock lock(state_->mutex);
                state_->ready.wait_until(lock, next_tick, [&] { return !state_->tasks.empty(); });
                if (state_->tasks.empty()) continue;
                task = std::move(state_->tasks.front());
                state_->tasks.pop_front();
            }
            const auto task_start = Clock::now();
            task();
            const auto took = Clock::now() - task_start;
            if (took > longest_task_) longest_task_ = took;
        }
        return true;
    }

    // How late the loop ever turned round: the longest task plus any time the system left the thread waiting.
    Clock::duration longest_stall() const { return longest_stall_; }
    // The longest single task on the loop.
    Clock::duration longest_task() const { return longest_task_; }

private:
    static constexpr auto kTick = std::chrono::milliseconds(1);

    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> tasks;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    Clock::duration longest_stall_{};
    Clock::duration longest_task_{};
};

}  // namespace mireo::bench
