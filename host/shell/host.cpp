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
      runtime_(std::move(platform.post_to_main)),
      // The conversation as shown; one Mireo at a time writes it (the backend keeps to a single instance).
      transcript_(platform.data_folder / "transcript.jsonl"),
      // The link to the gateway's own protocol stays off until the page configures it.
      link_(*link_transport_, *credentials_, std::move(platform.tell_page), std::string(version),
            [] { return g_random_double(); }),
      bridge_(platform.window, *credentials_, runtime_, std::move(secret)) {
    bridge_.set_link(&link_);
    bridge_.set_transcript(&transcript_);
    // The newest entries go with the page, so that its first frame can show them (the web view asks for the page
    // on the main thread, like every other use of the file).
    page_server_.set_kept_conversation([this] {
        const nlohmann::json kept = transcript_at_start(transcript_);
        return kept.is_null() ? std::string() : kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
}

void Host::page_ended() {
    auto aside = transcript_.page_ended();
    if (!aside) g_warning("%s", aside.error().text.c_str());
    else if (!aside->empty())
        g_printerr("Mireo: the page ended twice while showing the kept conversation; it was set aside as %s\n",
                   aside->c_str());
}

std::string Host::injected_script() const { return bridge_script(bridge_.secret()); }

}  // namespace mireo::host
