/*
 * Takes the page's JSON messages, turns away those without the right secret or from another
 * document, and dispatches the rest by kind. Commands and operations run through the route table,
 * while streams live in a map by id that the open, read and close calls share with the transfer's
 * callbacks. The page opens a stream and then reads it again and again; a read that finds nothing
 * is parked until a piece or the end arrives. The map is used without a lock, so calls and
 * callbacks must run on one thread. When the document changes, chat replies of a session go on
 * unread for a while and other streams are cancelled.
 */
#include "bridge.hpp"

#include <cctype>
#include <chrono>

#include "identity.hpp"
#include "navigation.hpp"

namespace mireo::host {

using nlohmann::json;

// One open transfer. Pieces may still wait here after end is set, so the entry stays until a read
// has taken them, the stream is closed or its page goes.
struct Bridge::Stream {
    std::deque<std::string> pieces;
    std::optional<commands::Outcome> end;
    Answer waiting_read;  // a read that found nothing yet
    Answer refused_open;  // the open call, when the arguments were refused
    std::shared_ptr<commands::StreamControl> control;
    StreamQuestion question;
    bool detached = false;  // its page is gone: what arrives is dropped
    std::chrono::steady_clock::time_point detached_at;
};

namespace {

constexpr std::string_view stream_command = "http_post_stream";
// How long a reply whose page ended may go on arriving unread; then it is cut, and its question taken back.
constexpr std::chrono::minutes detached_stream_time{10};

bool same_secret(std::string_view a, std::string_view b) {
    // Constant time over the expected length, so a caller cannot find the secret one character at a time.
    unsigned diff = a.size() != b.size();
    // Runs over b, the expected secret. Where a is shorter, each missing position counts as a
    // difference; where it is longer, the length comparison has already set diff.
    for (size_t i = 0; i < b.size(); ++i) diff |= static_cast<unsigned>(i < a.size() ? a[i] ^ b[i] : 1);
    return diff == 0;
}

// The question of a stream's request, as StreamQuestion says; empty where the request is no chat turn of a session.
StreamQuestion question_of(const json& args) {
    StreamQuestion q;
    // Headers and body are themselves JSON text inside the arguments, so they are parsed a second
    // time. Missing or malformed text gives a value that is no object, which the checks below pass
    // over.
    const auto text_arg = [&](const char* key) {
        const auto it = args.find(key);
        return it != args.end() && it->is_string() ? json::parse(it->get<std::string>(), nullptr, false) : json();
    };
    const json headers = text_arg("headers");
    if (headers.is_object())
        for (const auto& [name, value] : headers.items()) {
            std::string lower = name;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower == "x-openclaw-session-key" && value.is_string()) q.session_key = value.get<std::string>();
        }
    const json body = text_arg("body");
    if (body.is_object() && body.contains("messages") && body["messages"].is_array() && !body["messages"].empty()) {
        const json& last = body["messages"].back();
        if (last.is_object() && last.value("role", "") == "user" && last.contains("content") && last["content"].is_string())
            q.text = last["content"].get<std::string>();
    }
    // Without a text there is no question, so an empty session_key alone tells the other methods
    // that there is nothing to give back.
    if (q.text.empty()) q.session_key.clear();
    return q;
}

}  // namespace

std::string not_allowed_text(std::string_view operation) {
    return "operation " + std::string(operation) + " not allowed on window main, origin " + std::string(origin);
}

std::string not_found_text(std::string_view command) { return "command " + std::string(command) + " not found"; }

Bridge::Bridge(WindowShell& shell, CredentialStore& credentials, commands::Runtime& runtime, std::string secret)
    : services_{shell, credentials, runtime}, secret_(std::move(secret)) {}

Bridge::~Bridge() { cancel_streams(); }

void Bridge::handle(std::string_view message_json, std::string_view document_address, Answer answer) {
    const json msg = json::parse(message_json, nullptr, false);
    const auto text_member = [&](const char* key) -> std::string {
        if (!msg.is_object()) return {};
        const auto it = msg.find(key);
        return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Both failures get the same answer, before the kind, name or arguments are looked at.
    if (!same_secret(text_member("s"), secret_) || !is_app_document(document_address)) {
        answer(false, std::string(refused_caller_text));
        return;
    }
    const std::string kind = text_member("k"), name = text_member("n");
    // The arguments come as JSON text within the message; absent, malformed or null ones become an
    // empty object.
    json args = json::parse(text_member("a"), nullptr, false);
    if (args.is_discarded() || args.is_null()) args = json::object();

    if (kind == "cmd") return route(CallKind::command, name, args, std::move(answer));
    if (kind == "op") return route(CallKind::operation, name, args, std::move(answer));
    if (kind == "stream_open") return open_stream(name, args, std::move(answer));
    if (kind == "stream_read") return read_stream(args, std::move(answer));
    if (kind == "stream_close") return close_stream(args, std::move(answer));
    answer(false, "unknown bridge call kind " + kind);
}

// Every call reaching here was proven to come from the main window's top-level document at the app's origin.
void Bridge::route(CallKind kind, const std::string& name, const json& args, Answer answer) {
    const Route* route = routes_.permitted(kind, name, args, services_);
    if (!route) return answer(false, kind == CallKind::command ? not_found_text(name) : not_allowed_text(name));
    route->run(services_, args, std::move(answer));
}

void Bridge::open_stream(const std::string& name, const json& args, Answer answer) {
    if (name != stream_command) return answer(false, not_found_text(name));
    // Ids count up and are not handed out again, so a late callback for a removed stream finds no
    // entry instead of a newer stream.
    const std::uint64_t id = next_stream_id_++;
    Stream& s = *streams_.emplace(id, std::make_unique<Stream>()).first->second;
    s.question = question_of(args);
    // Each callback looks the stream up again by its id, since it may have been closed in the
    // meantime. Neither may remove the stream before start_stream returns, because s is used
    // afterwards.
    s.control = commands::start_stream(
        services_.runtime, args,
        [this, id](std::string piece) {
            if (auto it = streams_.find(id); it != streams_.end()) {
                if (it->second->detached) {
                    // Reports the dropped bytes as consumed, as if the page had read them. The
                    // time is checked only when a piece arrives: one after 9 minutes is dropped,
                    // one after 11 cuts the transfer.
                    if (std::chrono::steady_clock::now() - it->second->detached_at < detached_stream_time)
                        return it->second->control->consumed(piece.size());
                    it->second->control->cancel();
                    StreamQuestion question = std::move(it->second->question);
                    streams_.erase(it);
                    if (unanswered_) unanswered_(std::move(question));
                    return;
                }
                it->second->pieces.push_back(std::move(piece));
                flush_stream(id);
            }
        },
        [this, id](commands::Outcome outcome) {
            const auto it = streams_.find(id);
            if (it == streams_.end()) return;
            if (it->second->detached) {
                StreamQuestion question = std::move(it->second->question);
                streams_.erase(it);
                log_transfer_failure(stream_command, outcome);
                // Only a failed reply gives its question back; one that ended well needs no page
                // to read it.
                if (!outcome && !question.session_key.empty() && unanswered_) unanswered_(std::move(question));
                return;
            }
            if (Answer open = std::move(it->second->refused_open)) {
                streams_.erase(it);
                return open.settle(std::move(outcome));
            }
            log_transfer_failure(stream_command, outcome);
            // Stored, not answered directly, because earlier pieces may still wait for a read.
            it->second->end = std::move(outcome);
            flush_stream(id);
        });
    // Without a control the arguments were refused; the argument error arrives later and fails the open call.
    if (!s.control) {
        s.refused_open = std::move(answer);
        return;
    }
    answer(true, id);
}

void Bridge::read_stream(const json& args, Answer answer) {
    const auto it = args.contains("id") && args["id"].is_number_unsigned()
                        ? streams_.find(args["id"].get<std::uint64_t>())
                        : streams_.end();
    if (it == streams_.end()) return answer(false, std::string("stream not found"));
    // There is room for one parked answer; a second read would overwrite the first, which would
    // then never get its data.
    if (it->second->waiting_read) return answer(false, std::string("stream is already being read"));
    it->second->waiting_read = std::move(answer);
    flush_stream(it->first);
}

void Bridge::close_stream(const json& args, Answer answer) {
    if (args.contains("id") && args["id"].is_number_unsigned()) {
        if (auto it = streams_.find(args["id"].get<std::uint64_t>()); it != streams_.end()) {
            if (it->second->control) it->second->control->cancel();
            Answer read = std::move(it->second->waiting_read);
            streams_.erase(it);
            // A read still waiting would otherwise never settle.
            if (read) read(false, std::string("the stream was closed"));
        }
    }
    // Closing an unknown or already finished stream succeeds too, so the page need not know
    // whether the end came first.
    answer(true, nullptr);
}

// Answers a waiting read with everything that arrived since the last one, or with the stream's end.
void Bridge::flush_stream(std::uint64_t id) {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& s = *it->second;
    if (!s.waiting_read || (s.pieces.empty() && !s.end)) return;
    Answer answer = std::move(s.waiting_read);
    // An error waits until the pieces before it are delivered: with one piece and then a failure,
    // the first read gets the piece with end false and the second gets the error. A successful end
    // travels together with the last pieces.
    if (s.pieces.empty() && s.end && !s.end->has_value()) {
        std::string error = std::move(s.end->error().text);
        streams_.erase(it);
        return answer(false, std::move(error));
    }
    json pieces = json::array();
    std::size_t bytes = 0;
    for (auto& p : s.pieces) {
        // Counted before the move, which may leave p empty.
        bytes += p.size();
        pieces.push_back(std::move(p));
    }
    s.pieces.clear();
    if (s.control && bytes > 0) s.control->consumed(bytes);
    const bool finished = s.end && s.end->has_value();
    // Removed before answering, so whatever the answer sets off no longer finds the stream; s must
    // not be used from here on.
    if (finished) streams_.erase(it);
    answer(true, {{"pieces", std::move(pieces)}, {"end", finished}});
}

void Bridge::document_changed() {
    for (auto it = streams_.begin(); it != streams_.end();) {
        Stream& s = *it->second;
        // Refused at its start, over already, or no turn of a session the gateway keeps: nothing goes on.
        if (!s.control || s.end || s.question.session_key.empty()) {
            if (s.control) s.control->cancel();
            it = streams_.erase(it);
            continue;
        }
        s.detached = true;
        s.detached_at = std::chrono::steady_clock::now();
        std::size_t bytes = 0;
        for (const auto& p : s.pieces) bytes += p.size();
        s.pieces.clear();
        // Pieces the page never read are reported as consumed too, like those that arrive after
        // the detachment.
        if (bytes > 0) s.control->consumed(bytes);
        // A read still waiting is let go of, which rejects it.
        Answer read = std::move(s.waiting_read);
        ++it;
    }
}

// Ends every stream, detached ones included, and returns the questions whose reply had not ended
// yet. They go to the caller and not through unanswered_; the destructor discards them.
std::vector<StreamQuestion> Bridge::cancel_streams() {
    std::vector<StreamQuestion> questions;
    for (auto& [id, s] : streams_) {
        if (s->control) s->control->cancel();
        if (!s->end && !s->question.session_key.empty()) questions.push_back(std::move(s->question));
    }
    streams_.clear();
    return questions;
}

}  // namespace mireo::host
