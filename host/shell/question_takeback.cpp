/*
 * Runs each take-back as a chain of asynchronous calls that share one Attempt: the history is
 * asked for until the question's record shows up, then the rewind to that record until it is
 * accepted or refused for good. Both loops wait a step between tries and have a deadline of their
 * own. While the taker lives, success and failure alike end in finish(), which calls done().
 */
#include "question_takeback.hpp"

#include <cstdio>
#include <utility>

#include "../core/i18n.hpp"

namespace mireo::host {

using nlohmann::json;

namespace {

// How long the question's record is looked for, and a rewind the gateway refuses for now is asked again.
constexpr std::chrono::milliseconds record_wait{5'000}, rewind_wait{10'000}, step{250}, call_timeout{10'000};
constexpr std::size_t newest_rows = 20;

// Text parts are joined with nothing between them and other parts skipped: "Hi ", an image and
// "there" give "Hi there". Content of another shape gives "".
std::string text_of(const json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (content.is_array())
        for (const auto& part : content)
            if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string())
                text += part["text"].get<std::string>();
    return text;
}

// A refusal that says to come back later: the session is busy, initializing, or changed under the call.
bool refused_for_now(const std::string& error) {
    return error.find("(UNAVAILABLE)") != std::string::npos || error.find("retry") != std::string::npos;
}

// A string is taken as it is, since dump() would put it in quotes.
std::string error_of(const json& answer) { return answer.is_string() ? answer.get<std::string>() : answer.dump(); }

}  // namespace

// Kept alive by the callback of whichever call or timer is pending. The rewind's deadline is set
// only once the record is found, so a slow search takes nothing from it.
struct QuestionTakeBack::Attempt {
    StreamQuestion question;
    std::function<void()> done;
    std::chrono::steady_clock::time_point record_deadline, rewind_deadline;
    std::string record;
};

QuestionTakeBack::QuestionTakeBack(GatewayLink& link, Later later) : link_(link), later_(std::move(later)) {}

std::string QuestionTakeBack::record_of(const json& messages, const std::string& text) {
    if (!messages.is_array()) return "";
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!it->is_object() || it->value("role", "") != "user") continue;
        // The newest question decides, and the search goes no further back: after "A", a reply and
        // "B", looking for "A" gives "", because rewinding to it would drop "B" too.
        if (text_of(it->value("content", json())) != text) return "";
        const json meta = it->value("__openclaw", json::object());
        return meta.is_object() && meta.contains("id") && meta["id"].is_string() ? meta["id"].get<std::string>() : "";
    }
    return "";
}

void QuestionTakeBack::take_back(StreamQuestion question, std::function<void()> done) {
    auto attempt = std::make_shared<Attempt>();
    attempt->question = std::move(question);
    attempt->done = std::move(done);
    attempt->record_deadline = std::chrono::steady_clock::now() + record_wait;
    ++in_progress_;
    look_for_record(std::move(attempt));
}

void QuestionTakeBack::look_for_record(std::shared_ptr<Attempt> attempt) {
    link_.request("chat.history", {{"sessionKey", attempt->question.session_key}, {"limit", newest_rows}}, call_timeout,
                  PendingReply([this, alive = std::weak_ptr<bool>(alive_), attempt](bool ok, json answer) {
                      // Comes before any use of `this`, which may be gone by now; the attempt is
                      // then dropped without its done().
                      if (alive.expired()) return;
                      if (!ok) return finish(attempt, fill(tr("its record could not be read: {error}"),
                                                                {{"error", error_of(answer)}}));
                      attempt->record = record_of(answer.value("messages", json::array()), attempt->question.text);
                      if (!attempt->record.empty()) {
                          attempt->rewind_deadline = std::chrono::steady_clock::now() + rewind_wait;
                          return rewind(attempt);
                      }
                      // Gives up when the next try would start past the deadline: with 5000 ms and
                      // steps of 250, no new wait begins later than 4750 ms after take_back().
                      if (std::chrono::steady_clock::now() + step > attempt->record_deadline)
                          return finish(attempt, tr("its record never came"));
                      // Needs no check of alive_, as Later does not run the function once the
                      // taker is gone.
                      later_(step, [this, attempt] { look_for_record(attempt); });
                  }));
}

void QuestionTakeBack::rewind(std::shared_ptr<Attempt> attempt) {
    link_.request("sessions.rewind", {{"sessionKey", attempt->question.session_key}, {"entryId", attempt->record}},
                  call_timeout, PendingReply([this, alive = std::weak_ptr<bool>(alive_), attempt](bool ok, json answer) {
                      if (alive.expired()) return;
                      if (ok) return finish(attempt, "");
                      const std::string error = error_of(answer);
                      // Only a refusal for now is asked again; any other error ends the attempt at
                      // once.
                      if (!refused_for_now(error) || std::chrono::steady_clock::now() + step > attempt->rewind_deadline)
                          return finish(attempt, error);
                      later_(step, [this, attempt] { rewind(attempt); });
                  }));
}

void QuestionTakeBack::finish(const std::shared_ptr<Attempt>& attempt, const std::string& failed) {
    if (!failed.empty())
        std::fprintf(stderr, "%s\n",
                     fill(tr("Mireo: the gateway keeps a question that got no answer ({why})"), {{"why", failed}})
                         .c_str());
    // Lowered before done() runs, so that in_progress() no longer counts this attempt there.
    --in_progress_;
    if (auto done = std::move(attempt->done)) done();
}

}  // namespace mireo::host
