#pragma once
// Takes a question that went without its answer back out of the gateway's session, when no page is there to do it
// (the page's process ended under a reply that then failed, or Mireo quits in the middle of one): over the live
// link, its record is looked for among the session's newest, and the session is rewound to before it, so that no
// later turn carries it to the model. Each step is asked again for a while: the record comes a moment after the
// run starts, and the gateway refuses a rewind until an aborted run has ended. Platform-neutral; main thread only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "../core/bridge.hpp"
#include "../core/platform.hpp"

namespace mireo::host {

class QuestionTakeBack {
public:
    // later(delay, fn): runs fn on the main loop after delay, unless the taker is gone by then.
    using Later = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;
    QuestionTakeBack(GatewayLink& link, Later later);

    // Takes `question` back; done() once it is, or once that has failed (said on the standard error).
    void take_back(StreamQuestion question, std::function<void()> done = {});
    std::size_t in_progress() const { return in_progress_; }

    // The id of the question's record among the session's newest (chat.history's messages, oldest first): the
    // newest question with its text, with no other question after it; "" when there is none.
    static std::string record_of(const nlohmann::json& messages, const std::string& text);

private:
    struct Attempt;
    void look_for_record(std::shared_ptr<Attempt> attempt);
    void rewind(std::shared_ptr<Attempt> attempt);
    void finish(const std::shared_ptr<Attempt>& attempt, const std::string& failed);

    GatewayLink& link_;
    Later later_;
    std::size_t in_progress_ = 0;
    // The link answers (or rejects) calls as it is let go of, which may be after this taker.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mireo::host
