#pragma once
// What the agent waits for the user on: the exec and plugin approvals and the questions of Mireo's own session that
// the gateway asked and has not been seen to settle. Fed by the gateway's events and by the lists read after each
// connect, the two reconciled by id: a request settled while its list was on the way is neither lost nor brought
// back. The page is told each ask as it comes and each as it goes; a resolve the page wants leaves only when it
// names an ask pending here and an answer that ask allows, and the call itself is built here. Platform-neutral,
// without any I/O.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <mireo/result.hpp>
#include <nlohmann/json.hpp>

namespace mireo::link {

enum class AskKind { exec, plugin, question };

// "exec", "plugin", "question": the kind as the page names it.
std::string_view ask_kind_name(AskKind kind);

// One call to the gateway: the method and its parameters.
struct AskCall {
    std::string method;
    nlohmann::json params;
};

// The most of a text from the gateway that is kept for the page (a command, a question); longer ones are cut and
// marked, with the length they had.
inline constexpr std::size_t longest_ask_text = 256 * 1024;
// The most of an answer the page may send for one question.
inline constexpr std::size_t longest_answer = 4000;

class Asks {
public:
    // `now_ms`: the wall clock in milliseconds since the epoch, which the gateway's expiry times are in.
    using Clock = std::int64_t (*)();
    explicit Asks(Clock now_ms);

    // A gateway event. Returns what the page is to be told ({type: 'link-ask', ...} details), in order; an event
    // of another session, of no ask, or of one known already tells it nothing.
    std::vector<nlohmann::json> on_event(std::string_view event, const nlohmann::json& payload);

    // The methods that list what is pending, one per kind, as each connection asks them.
    static std::vector<std::pair<AskKind, AskCall>> list_calls();
    // A list is about to be asked for: returns the mark its answer is reconciled against.
    std::uint64_t list_asked(AskKind kind);
    // The answer of a list asked at `mark`: asks not known yet are added; those known from before the list was
    // asked that it no longer holds are gone (settled while the link was down, or just now).
    std::vector<nlohmann::json> on_list(AskKind kind, std::uint64_t mark, const nlohmann::json& answer);

    // The call that carries the page's resolve ({kind, id, decision} for an approval; {kind, id, answers} or
    // {kind, id, skip: true} for a question), or why it is refused.
    Result<AskCall> resolve_call(const nlohmann::json& resolve) const;
    // Whether the resolve is an approval's decision (only the user's own press may send it).
    static bool is_approval(const nlohmann::json& resolve);
    // What takes back everything pending for one run: a denial of each approval, a skip of each question.
    std::vector<AskCall> dismiss_calls(std::string_view run_id) const;

    // The link is turned off: nothing is pending any more as far as the page is to know (each is told as gone), and
    // what the lists bring when it is on again is new.
    std::vector<nlohmann::json> forget_all();

    // Whether anything is pending: a turn of the session then waits for the user, not for a stalled gateway.
    bool waiting() const { return !pending_.empty(); }
    // The page's view of everything pending, oldest first (the page asks for it when it starts).
    nlohmann::json pending() const;

private:
    struct Question {
        std::string id;
        std::vector<std::string> options;
        bool multiple = false, other = false;
    };
    struct Ask {
        AskKind kind;
        std::string run_id;
        std::vector<std::string> decisions;  // approvals: what the gateway offers
        std::vector<Question> questions;     // questions
        nlohmann::json shown;                // what the page is told
        std::uint64_t known_since = 0;       // the change count when it came
    };

    std::optional<nlohmann::json> add(AskKind kind, const nlohmann::json& record);
    std::optional<nlohmann::json> settle(AskKind kind, const std::string& id, const nlohmann::json& payload);
    std::string outcome_of(AskKind kind, const nlohmann::json& payload, const Ask* ask) const;

    Clock now_ms_;
    std::map<std::string, Ask> pending_;
    std::vector<std::string> order_;    // ids as they came
    std::set<std::string> settled_;     // settled ids, never brought back by a later list
    std::vector<std::string> settled_order_;
    std::uint64_t changes_ = 0;
};

}  // namespace mireo::link
