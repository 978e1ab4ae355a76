#include "host.hpp"

#include <glib.h>

#include "../core/bridge_script.hpp"
#include "../core/i18n.hpp"
#include "../core/identity.hpp"
#include "../core/operations.hpp"
#include "../core/secure_random.hpp"
#include "../link/frames.hpp"

namespace mireo::host {

Result<std::unique_ptr<Host>> Host::create(Platform platform) {
    auto secret = secure_random_hex(32);
    if (!secret) return secret.error();
    return std::unique_ptr<Host>(new Host(std::move(platform), std::move(secret).value()));
}

Host::Host(Platform platform, std::string secret)
    : credentials_(std::move(platform.credentials)),
      link_transport_(std::move(platform.link_transport)),
      voice_(std::move(platform.voice)),
      language_(std::move(platform.language)),
      runtime_(std::move(platform.post_to_main)),
      // The conversation as shown; one Mireo at a time writes it (the backend keeps to a single instance).
      transcript_(platform.data_folder / "transcript.jsonl"),
      // The link to the gateway's own protocol stays off until the page configures it.
      link_(*link_transport_, *credentials_, platform.tell_page, std::string(version),
            [] { return g_random_double(); }),
      takeback_(link_,
                [alive = std::weak_ptr<bool>(alive_)](std::chrono::milliseconds delay, std::function<void()> fn) {
                    auto* later = new std::function<void()>([alive, fn = std::move(fn)] {
                        if (!alive.expired()) fn();
                    });
                    g_timeout_add_full(
                        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
                        [](gpointer f) -> gboolean {
                            (*static_cast<std::function<void()>*>(f))();
                            return G_SOURCE_REMOVE;
                        },
                        later, [](gpointer f) { delete static_cast<std::function<void()>*>(f); });
                }),
      bridge_(platform.window, *credentials_, runtime_, std::move(secret)) {
    // Both doors trust the same roots: the link hears of every change of the HTTP engine's.
    link_.trust(runtime_.trust().roots());
    runtime_.trust().on_change([this](const std::shared_ptr<const commands::TrustedRoots>& roots) { link_.trust(roots); });
    bridge_.set_link(&link_);
    link_.on_waiting_for_user([this](bool waiting) { runtime_.hold_idle_limits(waiting); });
    // A reply that went on arriving after its page ended, and then failed: nobody else takes its question back.
    bridge_.set_unanswered([this](StreamQuestion question) { takeback_.take_back(std::move(question)); });
    bridge_.set_transcript(&transcript_);
    if (voice_) {
        // The page paces the computer's voice as it paces the avatar: the next piece once the last one ended.
        const auto tell = platform.tell_page;
        voice_->set_events({
            .began = [tell](std::uint64_t piece) { tell({{"type", "voice"}, {"piece", piece}, {"state", "began"}}); },
            .ended =
                [tell](std::uint64_t piece, SystemVoice::PieceEnd end, const std::string& problem) {
                    static constexpr const char* names[] = {"spoken", "stopped", "failed"};
                    nlohmann::json detail{{"type", "voice"}, {"piece", piece}, {"state", names[int(end)]}};
                    if (!problem.empty()) detail["problem"] = problem;
                    tell(detail);
                },
        });
        bridge_.set_voice(voice_.get());
    }
    if (language_) {
        // The page is served in the language in force, and offered the choice of another.
        page_server_.set_catalog([this] { return language_->page_catalog(); });
        bridge_.set_language(language_.get());
    }
    // The newest entries go with the page, so that its first frame can show them (the web view asks for the page
    // on the main thread, like every other use of the file).
    page_server_.set_kept_conversation([this] {
        const nlohmann::json kept = transcript_at_start(transcript_);
        return kept.is_null() ? std::string() : kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
}

void Host::page_ended() {
    if (bridge_.open_streams() > 0) transcript_.note_reply_cut();
    // A turn of the page pauses the session's records on the link until it ends; a page that ended first never
    // took them up again, and the next one would hear nothing of the session (the reply it was cut from among it).
    link_.request("sessions.messages.subscribe", {{"key", std::string(link::client::main_session)}}, std::chrono::seconds(10),
                  PendingReply([](bool, nlohmann::json) {}));
    auto aside = transcript_.page_ended();
    if (!aside) g_warning("%s", aside.error().text.c_str());
    else if (!aside->empty())
        g_printerr("%s\n", fill(tr("Mireo: the page ended twice while showing the kept conversation; it was set aside "
                                  "as {file}"),
                               {{"file", *aside}})
                              .c_str());
}

void Host::finish_turns(std::function<void()> done) {
    std::vector<StreamQuestion> questions = bridge_.cancel_streams();
    if (questions.empty()) return done();
    auto left = std::make_shared<std::size_t>(questions.size());
    for (auto& question : questions)
        takeback_.take_back(std::move(question), [left, done] {
            if (--*left == 0) done();
        });
}

std::string Host::injected_script() const { return bridge_script(bridge_.secret()); }

}  // namespace mireo::host
