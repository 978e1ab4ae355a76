// What the agent asks, from the gateway's event to the user: in the real host with a gateway of the client protocol
// on loopback, each exec approval's event (the moment the gateway writes it) to its card drawn in the chat (the
// first animation frame after the card went in) and to its prompt handed to the avatar (the widget's receipt of the
// "speak"). The asks come one after another into a conversation already under way (the chat holds a dozen bubbles
// and scrolls); each is settled and its prompt said before the next. Median and max of 20 asks (3 in the short
// mode), the first ask of the page among them; the clocks are the machine's one wall clock, read by the test, the
// page and the widget.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/short_mode.hpp"
#include "driver.hpp"
#include "fake_link_gateway.hpp"
#include "fakes.hpp"

using namespace mireo::e2e;
using mireo::link::testing::FakeLinkGateway;
using nlohmann::json;

namespace {

double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
    use_fresh_home();
    FakeWidget widget(10);
    FakeLinkGateway link;
    link.on_call = [](const std::string& method, const json&, bool&) -> json {
        if (method.ends_with(".list")) return method == "question.list" ? json{{"questions", json::array()}} : json::array();
        return json::object();
    };
    HostDriver host(set_up_page(widget, link.http_address()));
    if (!host.wait_for("mireoPage.avatarReady", 30s)) return 1;
    host.eval("await window.__HOST__.link.configure({ url: " + json(link.http_address()).dump() +
              ", token: 'shared-secret', enabled: true }); return true;");
    if (!host.wait_for("mireoPage.linkState.state === 'live'", 30s)) return 1;
    // An ask comes in the middle of a conversation: the chat has bubbles enough to scroll, and the page is idle.
    host.eval("for (let i = 0; i < 6; i++) { mireoPage.addMessage('Can you tidy my downloads, folder ' + i + '?', 'user');"
              " mireoPage.addMessage('Sure. I will sort folder ' + i + ' by type and date, and tell you what I moved.', 'agent'); }"
              " await new Promise((r) => setTimeout(r, 1500)); return true;");
    // The frame after a card went in: it is drawn.
    host.eval("window.__cardDrawnAt = {}; new MutationObserver((records) => { for (const r of records) for (const n of "
              "r.addedNodes) if (n.classList && n.classList.contains('ask-card')) { const id = n.dataset.askId; "
              "requestAnimationFrame(() => { window.__cardDrawnAt[id] = performance.timeOrigin + performance.now(); }); } })"
              ".observe(document.getElementById('messages'), { childList: true }); return true;");

    std::vector<double> to_card, to_speech;
    const int asks = mireo::bench::iterations(20, 3);
    for (int i = 0; i < asks; ++i) {
        const std::string id = "bench-" + std::to_string(i);
        const std::string prompt = "The agent wants to run ls step-" + std::to_string(i) + ". Allow it?";
        const json request = {{"approvalKind", "exec"},
                              {"id", id},
                              {"request",
                               {{"command", "ls step-" + std::to_string(i)},
                                {"cwd", "/tmp"},
                                {"host", "gateway"},
                                {"allowedDecisions", {"allow-once", "deny"}},
                                {"sessionKey", "agent:main:main"},
                                {"runId", "bench-run"}}},
                              {"createdAtMs", 1},
                              {"expiresAtMs", 99'999'999'999'999}};
        const double sent_at = wall_ms();
        link.push_event("exec.approval.requested", request);
        double spoken_at = 0;
        if (!HostDriver::spin_until([&] {
                for (const auto& m : widget.received())
                    if (m.data.is_object() && m.data.value("type", "") == "speak" && m.data.value("text", "") == prompt)
                        spoken_at = m.at;
                return spoken_at > 0;
            }, 30s))
            return 1;
        if (!host.wait_for("window.__cardDrawnAt[" + json(id).dump() + "] > 0", 30s)) return 1;
        to_card.push_back(host.eval("return window.__cardDrawnAt[" + json(id).dump() + "];").get<double>() - sent_at);
        to_speech.push_back(spoken_at - sent_at);
        // Settled, and its prompt said to its end, before the next: each prompt starts on a quiet avatar.
        link.push_event("exec.approval.resolved", {{"id", id}, {"decision", "deny"}, {"resolvedBy", "openclaw-control-ui"}});
        if (!host.wait_for("!document.querySelector('#messages .ask-card:not(.settled)') && mireoPage.speakQueue.length === 0 "
                           "&& !mireoPage.currentlySpeaking", 30s))
            return 1;
        // Asks come seconds apart, not on the heels of the last frame: the settled card drawn, then a pause that varies.
        host.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                  " await new Promise((r) => setTimeout(r, " + std::to_string(300 + (i % 4) * 150) + ")); return true;");
    }
    std::printf("approval.event_to_card.max %.1f ms\n", *std::max_element(to_card.begin(), to_card.end()));
    std::printf("approval.event_to_speech.max %.1f ms\n", *std::max_element(to_speech.begin(), to_speech.end()));
    std::printf("approval.event_to_card.median %.1f ms\n", median(to_card));
    std::printf("approval.event_to_speech.median %.1f ms\n", median(to_speech));
}
