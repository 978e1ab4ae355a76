#include "command_support.hpp"
#include "http_post.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <mutex>

namespace mireo::commands {
namespace {

// How much of what was sent to the main thread the reader has not taken yet. Shared by the engine thread, which
// pauses the transfer above the limit, and the main thread, which asks for it to resume.
struct Backlog {
    std::mutex mutex;
    std::size_t unread = 0;
    bool paused = false;
};

// What the main thread knows of one stream. Touched on the main thread only.
struct StreamReceiver {
    OnPiece on_piece;
    Reply reply;
    bool cancelled = false;
    bool finished = false;
};

class StreamHandle final : public StreamControl {
public:
    StreamHandle(Engine& engine, std::shared_ptr<StreamReceiver> receiver, std::shared_ptr<Backlog> backlog)
        : engine_(engine),
          engine_alive_(engine.lifetime()),
          receiver_(std::move(receiver)),
          backlog_(std::move(backlog)) {}

    void set_id(Engine::ExchangeId id) { id_ = id; }

    void cancel() override {
        if (receiver_->cancelled || receiver_->finished) return;
        receiver_->cancelled = true;
        if (*engine_alive_) engine_.cancel(id_);
    }

    void consumed(std::size_t bytes) override {
        bool resume = false;
        {
            std::lock_guard lock(backlog_->mutex);
            backlog_->unread -= std::min(bytes, backlog_->unread);
            resume = backlog_->paused && backlog_->unread <= kMaxUnreadStreamBytes;
            if (resume) backlog_->paused = false;
        }
        if (resume && !receiver_->cancelled && *engine_alive_) engine_.resume(id_);
    }

private:
    Engine& engine_;
    std::shared_ptr<const bool> engine_alive_;
    std::shared_ptr<StreamReceiver> receiver_;
    std::shared_ptr<Backlog> backlog_;
    Engine::ExchangeId id_ = 0;
};

// Lives on the engine thread with the exchange: decodes the body and forwards pieces to the main thread.
struct StreamSender {
    Engine& engine;
    std::shared_ptr<StreamReceiver> receiver;
    std::shared_ptr<Backlog> backlog;
    Utf8StreamDecoder decoder;

    // Takes the next bytes of the body, unless the reader is too far behind: then the transfer pauses.
    bool take(std::string_view bytes) {
        std::string piece;
        {
            std::lock_guard lock(backlog->mutex);
            if (backlog->unread > kMaxUnreadStreamBytes) {
                backlog->paused = true;
                return false;
            }
            piece = decoder.feed(bytes);
            backlog->unread += piece.size();
        }
        send_piece(std::move(piece));
        return true;
    }

    // The caller's callbacks are let go of on the main thread, like everything else of theirs.
    ~StreamSender() {
        engine.post_to_main([receiver = std::move(receiver)] {});
    }

    void send_piece(std::string piece) {
        if (piece.empty()) return;
        engine.post_to_main([receiver = receiver, piece = std::move(piece)]() mutable {
            if (!receiver->cancelled && !receiver->finished) receiver->on_piece(std::move(piece));
        });
    }

    void send_outcome(Outcome outcome) {
        engine.post_to_main([receiver = receiver, outcome = std::move(outcome)]() mutable {
            if (receiver->cancelled || receiver->finished) return;
            receiver->finished = true;
            receiver->reply(std::move(outcome));
        });
    }

    void end(HttpResult result) {
        auto response = successful_response(std::move(result), kRequestWording);
        if (!response) return send_outcome(std::move(response).error());
        if (!response->body_complete) {
            return send_outcome(failure(std::string(kRequestWording.send_failed) +
                                        describe_failure(FailureKind::BodyDecode, &response->url)));
        }
        send_piece(decoder.finish());
        send_outcome(Outcome::success(""));
    }
};

}  // namespace

std::shared_ptr<StreamControl> start_stream(Runtime& runtime, const nlohmann::json& args, OnPiece on_piece,
                                            Reply reply) {
    Engine& engine = runtime.engine();
    auto request = post_request_from_args("http_post_stream", args);
    if (!request) {
        reply_later(engine, std::move(reply), std::move(request).error());
        return nullptr;
    }

    auto receiver = std::make_shared<StreamReceiver>();
    receiver->on_piece = std::move(on_piece);
    receiver->reply = std::move(reply);
    auto backlog = std::make_shared<Backlog>();
    auto sender = std::make_shared<StreamSender>(StreamSender{engine, receiver, backlog, {}});

    ExchangeHandlers handlers;
    handlers.on_success_body = [sender](std::string_view bytes) { return sender->take(bytes); };
    handlers.on_done = [sender](HttpResult result) { sender->end(std::move(result)); };

    auto handle = std::make_shared<StreamHandle>(engine, receiver, backlog);
    handle->set_id(engine.start(std::make_unique<Exchange>(std::move(request).value(),
                                                           std::move(handlers), ProxySettings::from_environment())));
    return handle;
}

}  // namespace mireo::commands
