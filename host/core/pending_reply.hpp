#pragma once
// A call of the page's that waits for its answer. It settles exactly once: by an answer, or, when it is let go
// of unanswered (a stream read at a document change, a command pending when the runtime goes), by rejecting
// with unanswered_text. Either way what it holds of the web view is released then. Move-only; main thread only.

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <mireo/result.hpp>
#include <nlohmann/json.hpp>

namespace mireo::host {

inline constexpr std::string_view unanswered_text = "the host let go of the call without answering it";

// Where an answer goes: the web view's reply to the script message, or a test's recorder.
class ReplyTarget {
public:
    virtual ~ReplyTarget() = default;
    // Called once: ok -> the page's promise resolves with value, else rejects with it (an error text).
    virtual void settle(bool ok, nlohmann::json value) = 0;
};

class PendingReply {
public:
    PendingReply() = default;
    explicit PendingReply(std::unique_ptr<ReplyTarget> target) : target_(std::move(target)) {}
    // Any callable taking (bool ok, json value).
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, PendingReply> && std::invocable<F&, bool, nlohmann::json>)
    PendingReply(F settle) : target_(std::make_unique<CallableTarget<F>>(std::move(settle))) {}

    PendingReply(PendingReply&&) noexcept = default;
    PendingReply& operator=(PendingReply&& other) noexcept {
        if (this != &other) {
            reject_unanswered();
            target_ = std::move(other.target_);
        }
        return *this;
    }
    ~PendingReply() { reject_unanswered(); }

    // True until it settles.
    explicit operator bool() const { return target_ != nullptr; }

    // Settles the call; once settled, later answers are ignored.
    void operator()(bool ok, nlohmann::json value) {
        if (auto target = std::move(target_)) target->settle(ok, std::move(value));
    }
    template <class T>
    void settle(Result<T> result) {
        if (result) return (*this)(true, nlohmann::json(std::move(result).value()));
        (*this)(false, std::move(result).error().text);
    }
    void settle(Error error) { (*this)(false, std::move(error.text)); }

private:
    template <class F>
    struct CallableTarget final : ReplyTarget {
        explicit CallableTarget(F f) : fn(std::move(f)) {}
        void settle(bool ok, nlohmann::json value) override { fn(ok, std::move(value)); }
        F fn;
    };

    void reject_unanswered() {
        if (target_) (*this)(false, std::string(unanswered_text));
    }

    std::unique_ptr<ReplyTarget> target_;
};

}  // namespace mireo::host
