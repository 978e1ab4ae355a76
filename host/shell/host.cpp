#include "host.hpp"

#include <glib.h>

#include "../core/bridge_script.hpp"
#include "../core/identity.hpp"
#include "../core/operations.hpp"
#include "../core/secure_random.hpp"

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
      runtime_(std::move(platform.post_to_main)),
      // The conversation as shown; one Mireo at a time writes it (the backend keeps to a single instance).
      transcript_(platform.data_folder / "transcript.jsonl"),
      // The link to the gateway's own protocol stays off until the page configures it.
      link_(*link_transport_, *credentials_, platform.tell_page, std::string(version),
            [] { return g_random_double(); }),
      bridge_(platform.window, *credentials_, runtime_, std::move(secret)) {
    bridge_.set_link(&link_);
    link_.on_waiting_for_user([this](bool waiting) { runtime_.hold_idle_limits(waiting); });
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
    // The newest entries go with the page, so that its first frame can show them (the web view asks for the page
    // on the main thread, like every other use of the file).
    page_server_.set_kept_conversation([this] {
        const nlohmann::json kept = transcript_at_start(transcript_);
        return kept.is_null() ? std::string() : kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
}

std::string Host::injected_script() const { return bridge_script(bridge_.secret()); }

}  // namespace mireo::host
