/*
 * Keeps the requests an agent is waiting on (exec and plugin approvals, and questions) and turns
 * gateway messages into news for the page and the page's answers into gateway calls. Requests come
 * in through `on_event` and `on_list`, which share `add` and `settle`, so an ask seen by both ways
 * is announced once. `resolve_call` and `dismiss_calls` only build calls; an ask stays pending
 * until an event or a list settles it, or `forget_all` drops it. `pending_` holds the asks,
 * `order_` their order of arrival, `settled_` the ids that must not come back, and `changes_`
 * dates each ask against lists under way.
 */
#include "asks.hpp"

#include <algorithm>

#include "../core/i18n.hpp"
#include "frames.hpp"

namespace mireo::link {
namespace {

using nlohmann::json;

// Settled ids kept to tell a late list from a new request: the newest few hundred.
constexpr std::size_t settled_kept = 500;
// An approval denied by nobody at its expiry time (give or take this) expired.
constexpr std::int64_t expiry_slack_ms = 2000;

constexpr std::string_view allow_once = "allow-once", allow_always = "allow-always", deny = "deny";
constexpr std::string_view known_decisions[] = {allow_once, allow_always, deny};

// Gives a reference to a shared null when the object is no object or lacks the key, so lookups can
// be nested without checks between them. The reference otherwise points into `object` and is good
// only as long as that lives.
const json& member(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// A value of another type reads as "", the same as a missing one, so callers test for emptiness
// alone.
std::string text(const json& object, const char* key) {
    const json& value = member(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Anything but an integer reads as 0, which `add` and `outcome_of` take as having no expiry time.
std::int64_t millis(const json& object, const char* key) {
    const json& value = member(object, key);
    return value.is_number_integer() || value.is_number_unsigned() ? value.get<std::int64_t>() : 0;
}

// A text of the gateway's for the page: whole up to the bound, else cut between characters. `cut` says so.
std::string bounded(std::string value, bool* cut = nullptr) {
    if (value.size() <= longest_ask_text) return value;
    // `value[end]` is the first byte to go. While it is a UTF-8 continuation byte (10xxxxxx) the
    // cut would split a character, so the end moves back to the character's first byte. A
    // three-byte character starting one byte before the bound moves it back by one, and all three
    // bytes are dropped.
    std::size_t end = longest_ask_text;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    value.resize(end);
    // Set but never cleared: the caller starts it at false.
    if (cut) *cut = true;
    return value;
}

std::string_view list_method(AskKind kind) {
    switch (kind) {
        case AskKind::exec: return "exec.approval.list";
        case AskKind::plugin: return "plugin.approval.list";
        case AskKind::question: return "question.list";
    }
    return "";
}

std::string_view resolve_method(AskKind kind) {
    switch (kind) {
        case AskKind::exec: return "exec.approval.resolve";
        case AskKind::plugin: return "plugin.approval.resolve";
        case AskKind::question: return "question.resolve";
    }
    return "";
}

// The inverse of `ask_kind_name`: the page gets that name with an ask and sends it back with the
// answer, so the two must agree. A missing or non-text value equals none of the names and gives
// nullopt.
std::optional<AskKind> kind_named(const json& value) {
    if (value == "exec") return AskKind::exec;
    if (value == "plugin") return AskKind::plugin;
    if (value == "question") return AskKind::question;
    return std::nullopt;
}

std::string list_of(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// The decisions an approval offers, of those Mireo knows how to show; `fallback` where the gateway names none.
std::vector<std::string> decisions_of(const json& request, std::vector<std::string> fallback) {
    const json& allowed = member(request, "allowedDecisions");
    if (!allowed.is_array()) return fallback;
    std::vector<std::string> out;
    // The result follows the order of `known_decisions`, not the gateway's, and leaves out names
    // not known here: deny, "other", allow-once becomes allow-once, deny. An empty list stays
    // empty and does not bring in `fallback`; `add` then puts deny in.
    for (const auto decision : known_decisions)
        if (std::find(allowed.begin(), allowed.end(), json(decision)) != allowed.end()) out.emplace_back(decision);
    return out;
}

}  // namespace

std::string_view ask_kind_name(AskKind kind) {
    switch (kind) {
        case AskKind::exec: return "exec";
        case AskKind::plugin: return "plugin";
        case AskKind::question: return "question";
    }
    return "";
}

Asks::Asks(Clock now_ms) : now_ms_(now_ms) {}

// One call for each kind. Each answer goes to `on_list` with its kind and the mark `list_asked`
// gave for it.
std::vector<std::pair<AskKind, AskCall>> Asks::list_calls() {
    std::vector<std::pair<AskKind, AskCall>> calls;
    for (const AskKind kind : {AskKind::exec, AskKind::plugin, AskKind::question})
        calls.push_back({kind, {std::string(list_method(kind)), json::object()}});
    return calls;
}

// The mark to take when a list is asked for and to hand to `on_list` with the answer. It tells
// asks known before the request from those that came while it was under way.
std::uint64_t Asks::list_asked(AskKind) { return changes_; }

std::vector<json> Asks::on_event(std::string_view event, const json& payload) {
    std::vector<json> news;
    const auto push = [&](std::optional<json> detail) {
        if (detail) news.push_back(std::move(*detail));
    };
    if (event == "exec.approval.requested") push(add(AskKind::exec, payload));
    else if (event == "plugin.approval.requested") push(add(AskKind::plugin, payload));
    else if (event == "question.requested") push(add(AskKind::question, payload));
    else if (event == "exec.approval.resolved") push(settle(AskKind::exec, text(payload, "id"), payload));
    else if (event == "plugin.approval.resolved") push(settle(AskKind::plugin, text(payload, "id"), payload));
    else if (event == "question.resolved") push(settle(AskKind::question, text(payload, "id"), payload));
    return news;
}

std::vector<json> Asks::on_list(AskKind kind, std::uint64_t mark, const json& answer) {
    // Questions come wrapped in an object, approvals as the bare array.
    const json& records = kind == AskKind::question ? member(answer, "questions") : answer;
    std::vector<json> news;
    std::set<std::string> listed;
    if (records.is_array()) {
        for (const json& record : records) {
            // Noted even when `add` turns the record down, since a record already pending is
            // turned down too and must still count as listed.
            listed.insert(text(record, "id"));
            if (auto detail = add(kind, record)) news.push_back(std::move(*detail));
        }
    }
    // An ask missing from the list is gone only if it was known when the list was asked for. With
    // a mark of 7, an ask added as number 8 meanwhile may be too new for the answer and stays. The
    // ids are gathered first because `settle` erases from `pending_`, which must not happen while
    // the loop walks it.
    std::vector<std::string> gone;
    for (const auto& [id, ask] : pending_)
        if (ask.kind == kind && ask.known_since <= mark && !listed.contains(id)) gone.push_back(id);
    for (const auto& id : gone)
        if (auto detail = settle(kind, id, json{{"gone", true}})) news.push_back(std::move(*detail));
    return news;
}

std::optional<json> Asks::add(AskKind kind, const json& record) {
    const std::string id = text(record, "id");
    // Events and lists overlap: the same request may come twice, or in a list made before it was
    // settled. Both end here without news.
    if (id.empty() || pending_.contains(id) || settled_.contains(id)) return std::nullopt;
    // A question carries its fields itself; an approval keeps them in `request`, with only the id
    // and the times outside.
    const json& request = kind == AskKind::question ? record : member(record, "request");
    if (text(request, "sessionKey") != client::main_session) return std::nullopt;
    const std::int64_t expires = millis(record, "expiresAtMs");
    if (expires > 0 && expires < now_ms_()) return std::nullopt;
    // A question without a status counts as pending.
    if (kind == AskKind::question && !text(record, "status").empty() && text(record, "status") != "pending")
        return std::nullopt;

    Ask ask{.kind = kind, .run_id = text(request, "runId")};
    json shown{{"kind", ask_kind_name(kind)},
               {"id", id},
               {"runId", ask.run_id},
               {"createdAtMs", millis(record, "createdAtMs")},
               {"expiresAtMs", expires}};
    if (kind == AskKind::question) {
        const json& questions = member(record, "questions");
        if (!questions.is_array() || questions.empty()) return std::nullopt;
        json out = json::array();
        for (const json& q : questions) {
            Question question{.id = text(q, "questionId"),
                              .multiple = member(q, "multiSelect") == true,
                              .other = member(q, "isOther") == true};
            // Answers are matched to parts by this id, so one part without it drops the whole
            // question. Nothing has been stored by then, so there is nothing to undo.
            if (question.id.empty()) return std::nullopt;
            json options = json::array();
            const json& given = member(q, "options");
            if (given.is_array()) {
                for (const json& option : given) {
                    const std::string label = text(option, "label");
                    if (label.empty()) continue;
                    question.options.push_back(label);
                    options.push_back({{"label", bounded(label)}, {"description", bounded(text(option, "description"))}});
                }
            }
            out.push_back({{"questionId", question.id},
                           {"header", bounded(text(q, "header"))},
                           {"question", bounded(text(q, "question"))},
                           {"options", std::move(options)},
                           {"multiSelect", question.multiple},
                           {"isOther", question.other}});
            ask.questions.push_back(std::move(question));
        }
        shown["questions"] = std::move(out);
    } else if (kind == AskKind::exec) {
        bool cut = false;
        const std::string command = text(request, "command");
        shown["command"] = bounded(command, &cut);
        // The full length in bytes, taken before the cut, so it may exceed the text sent along.
        shown["commandLength"] = command.size();
        shown["cwd"] = bounded(text(request, "cwd"));
        shown["host"] = bounded(text(request, "host"));
        shown["source"] = bounded(text(request, "turnSourceChannel"));
        json warnings = json::array();
        if (const json& lines = member(member(request, "commandAnalysis"), "warningLines"); lines.is_array())
            for (const json& line : lines)
                if (line.is_string() && !line.get<std::string>().empty()) warnings.push_back(bounded(line.get<std::string>()));
        if (const std::string warning = text(request, "warningText"); !warning.empty()) warnings.push_back(bounded(warning));
        shown["warnings"] = std::move(warnings);
        ask.decisions = decisions_of(request, {std::string(allow_once), std::string(deny)});
        // Nobody may allow what they cannot read whole: a command cut for the page can only be denied.
        if (cut) ask.decisions = {std::string(deny)};
        shown["cut"] = cut;
    } else {
        shown["title"] = bounded(text(request, "title"));
        shown["description"] = bounded(text(request, "description"));
        shown["detail"] = bounded(text(request, "detail"));
        shown["severity"] = bounded(text(request, "severity"));
        shown["toolName"] = bounded(text(request, "toolName"));
        shown["source"] = bounded(text(request, "turnSourceChannel"));
        ask.decisions = decisions_of(request, {std::string(allow_once), std::string(deny)});
    }
    if (kind != AskKind::question) {
        // Denying is always possible: the gateway takes it for every approval, and a user must be able to refuse.
        if (std::find(ask.decisions.begin(), ask.decisions.end(), deny) == ask.decisions.end())
            ask.decisions.emplace_back(deny);
        // Sent after deny is ensured, and the same list `resolve_call` checks against: what the
        // page offers and what is accepted cannot differ.
        shown["decisions"] = ask.decisions;
    }
    // A copy, because the original is moved into the news below; `pending` hands this one out
    // later.
    ask.shown = shown;
    // Counted up before use, so the number is above every mark handed out so far and a list
    // already under way cannot declare this ask gone.
    ask.known_since = ++changes_;
    pending_.emplace(id, std::move(ask));
    // `order_` and `pending_` must hold the same ids: other methods look up each id of `order_`
    // with `at`, which throws for a missing one.
    order_.push_back(id);
    return json{{"type", "link-ask"}, {"change", "pending"}, {"ask", std::move(shown)}};
}

std::optional<json> Asks::settle(AskKind kind, const std::string& id, const json& payload) {
    if (id.empty()) return std::nullopt;
    // Recorded even if the ask was never pending, so that a request arriving after its own
    // settlement is turned down by `add`. The check keeps an id from being queued twice; the 501st
    // id pushes out the oldest.
    if (!settled_.contains(id)) {
        settled_.insert(id);
        settled_order_.push_back(id);
        if (settled_order_.size() > settled_kept) {
            settled_.erase(settled_order_.front());
            settled_order_.erase(settled_order_.begin());
        }
    }
    const auto it = pending_.find(id);
    // Nothing was shown under this id, or it was settled before, so the page has nothing to hear.
    if (it == pending_.end()) return std::nullopt;
    json detail{{"type", "link-ask"},
                {"change", "settled"},
                {"kind", ask_kind_name(kind)},
                {"id", id},
                {"outcome", outcome_of(kind, payload, &it->second)},
                {"by", bounded(text(payload, "resolvedBy"))}};
    // The answers sit one level deeper than the name suggests, in `answers.answers`, the same
    // nesting `resolve_call` sends.
    if (kind == AskKind::question && member(payload, "answers").is_object())
        detail["answers"] = member(member(payload, "answers"), "answers");
    // Only now, since `outcome_of` above still reads the ask's expiry time.
    pending_.erase(it);
    std::erase(order_, id);
    return detail;
}

std::string Asks::outcome_of(AskKind kind, const json& payload, const Ask* ask) const {
    if (member(payload, "gone") == true) return "gone";
    if (kind == AskKind::question) {
        const std::string status = text(payload, "status");
        return status == "answered" || status == "cancelled" || status == "expired" ? status : "gone";
    }
    const std::string decision = text(payload, "decision");
    // The gateway denies an approval nobody answered in time, and names nobody as its resolver.
    const std::int64_t expires = ask ? millis(ask->shown, "expiresAtMs") : 0;
    // With an expiry of 100000, an unnamed denial at 98500 is past 98000 and reads as expired; at
    // 97000 it remains a denial. An ask without an expiry time never expires here.
    if (decision == deny && text(payload, "resolvedBy").empty() && expires > 0 &&
        now_ms_() >= expires - expiry_slack_ms)
        return "expired";
    for (const auto known : known_decisions)
        if (decision == known) return decision;
    return "gone";
}

std::vector<json> Asks::forget_all() {
    std::vector<json> news;
    for (const auto& id : order_) {
        news.push_back({{"type", "link-ask"}, {"change", "settled"}, {"kind", ask_kind_name(pending_.at(id).kind)},
                        {"id", id}, {"outcome", "gone"}, {"by", ""}});
    }
    // Not settled as far as the gateway knows: turned on again, the link's lists bring them back.
    pending_.clear();
    order_.clear();
    return news;
}

bool Asks::is_approval(const json& resolve) {
    const auto kind = kind_named(member(resolve, "kind"));
    return kind && *kind != AskKind::question;
}

// Checks the page's answer against the pending ask and builds the gateway's call, changing no
// state: the ask leaves `pending_` when the settlement is reported, so a call that fails can be
// tried again.
Result<AskCall> Asks::resolve_call(const json& resolve) const {
    if (!resolve.is_object()) return failure("an answer to the agent must be an object");
    const auto kind = kind_named(member(resolve, "kind"));
    if (!kind) return failure("`kind` of an answer to the agent must be \"exec\", \"plugin\" or \"question\"");
    const std::string id = text(resolve, "id");
    const auto it = pending_.find(id);
    if (id.empty() || it == pending_.end() || it->second.kind != *kind) {
        // Answered or taken back meanwhile (elsewhere, say): the card shows this.
        const char* gone = *kind == AskKind::exec ? host::N_("the agent waits for no exec with the id \"{id}\"")
                           : *kind == AskKind::plugin
                               ? host::N_("the agent waits for no plugin with the id \"{id}\"")
                               : host::N_("the agent waits for no question with the id \"{id}\"");
        return failure(host::fill(host::tr(gone), {{"id", bounded(id).substr(0, 80)}}));
    }
    const Ask& ask = it->second;

    if (*kind != AskKind::question) {
        for (const auto& [key, value] : resolve.items())
            if (key != "kind" && key != "id" && key != "decision")
                return failure("an approval's answer takes kind, id and decision, not `" + key + "`");
        const std::string decision = text(resolve, "decision");
        // Checked against the stored list, so allowing a command that was cut is refused here
        // whatever the page sends. A missing decision reads as "" and fails too.
        if (std::find(ask.decisions.begin(), ask.decisions.end(), decision) == ask.decisions.end())
            return failure("\"" + decision.substr(0, 40) + "\" is not an answer the gateway offers here (it offers " +
                           list_of(ask.decisions) + ")");
        return AskCall{std::string(resolve_method(*kind)), {{"decision", decision}, {"id", id}}};
    }

    for (const auto& [key, value] : resolve.items())
        if (key != "kind" && key != "id" && key != "answers" && key != "skip")
            return failure("a question's answer takes kind, id and answers or skip, not `" + key + "`");
    // Only a true `skip` skips; with false the answers are still required.
    if (member(resolve, "skip") == true) {
        if (resolve.contains("answers")) return failure("a question is either answered or skipped, not both");
        return AskCall{std::string(resolve_method(*kind)), {{"cancel", true}, {"id", id}}};
    }
    const json& answers = member(resolve, "answers");
    if (!answers.is_object()) return failure("`answers` must map each question's id to the answers chosen");
    json out = json::object();
    for (const auto& item : answers.items()) {
        const std::string question_id = item.key();
        const json& values = item.value();
        const auto q = std::find_if(ask.questions.begin(), ask.questions.end(),
                                    [&](const Question& question) { return question.id == question_id; });
        if (q == ask.questions.end())
            return failure("the question has no part \"" + question_id.substr(0, 60) + "\"");
        if (!values.is_array() || values.empty()) return failure("the answer to \"" + q->id + "\" must be a list of texts");
        if (!q->multiple && values.size() != 1) return failure("\"" + q->id + "\" takes one answer");
        // Room for each option and one text more: three options allow four answers, and a question
        // without options still takes one.
        if (values.size() > q->options.size() + 1) return failure("\"" + q->id + "\" has too many answers");
        std::set<std::string> seen;
        for (const json& value : values) {
            // The type test must come first: `get_ref` throws on a value that is not a text.
            if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
                value.get_ref<const std::string&>().size() > longest_answer)
                return failure("an answer to \"" + q->id + "\" must be a text of 1 to " +
                               std::to_string(longest_answer) + " bytes");
            const std::string& answer = value.get_ref<const std::string&>();
            const bool offered = std::find(q->options.begin(), q->options.end(), answer) != q->options.end();
            if (!offered && !q->other) return failure("\"" + q->id + "\" takes one of its options only");
            if (!seen.insert(answer).second) return failure("\"" + q->id + "\" has the same answer twice");
        }
        out[question_id] = values;
    }
    // The loop above refused ids the question does not have; this one finds parts left out.
    // Together they make the answer cover exactly the question's parts.
    for (const Question& question : ask.questions)
        if (!out.contains(question.id)) return failure("the question \"" + question.id + "\" has no answer");
    return AskCall{std::string(resolve_method(*kind)), {{"answers", {{"answers", std::move(out)}}}, {"id", id}}};
}

std::vector<AskCall> Asks::dismiss_calls(std::string_view run_id) const {
    std::vector<AskCall> calls;
    // Asks that named no run are stored with an empty run id, so an empty argument would match all
    // of those.
    if (run_id.empty()) return calls;
    for (const auto& id : order_) {
        const Ask& ask = pending_.at(id);
        if (ask.run_id != run_id) continue;
        // A question is cancelled, an approval denied. The asks stay pending until their
        // settlement is reported.
        if (ask.kind == AskKind::question)
            calls.push_back({std::string(resolve_method(ask.kind)), {{"cancel", true}, {"id", id}}});
        else
            calls.push_back({std::string(resolve_method(ask.kind)), {{"decision", deny}, {"id", id}}});
    }
    return calls;
}

// The same objects the "pending" news carried, oldest first, for a page that has not seen that
// news.
json Asks::pending() const {
    json out = json::array();
    for (const auto& id : order_) out.push_back(pending_.at(id).shown);
    return out;
}

}  // namespace mireo::link
