// Time to first speech in the real host when the gateway refuses the page's own request (as the real gateway
// does): from sending a message to the widget receiving its first "speak", while a 2,000-character reply streams
// over 2 s. Median of 10 turns (2 in the short mode). In the same turns, first_text: from sending to the first character of the reply
// shown in its bubble.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/short_mode.hpp"
#include "driver.hpp"
#include "fakes.hpp"

using namespace mireo::e2e;

int main() {
    use_fresh_home();
    FakeWidget widget(10);
    FakeGateway gateway(/*allow_cors=*/false);

    // 40 fragments of 50 characters, 50 ms apart; a sentence ends every 100 characters.
    std::vector<std::string> fragments;
    for (int i = 0; i < 40; ++i) {
        std::string f = (i % 2 == 0) ? "This sentence takes up exactly fifty characters, a" : "nd this one ends a sentence of one hundred chars. ";
        fragments.push_back(f.substr(0, 50));
    }
    gateway.set_reply({fragments, 50});

    HostDriver host(set_up_page(widget, gateway.base()));
    if (!host.wait_for("document.getElementById('status-dot').classList.contains('connected')", 30s)) return 1;

    // Notes when the newest agent bubble first shows text (the page draws it on an animation frame).
    host.eval("new MutationObserver(() => {"
              "  const agents = document.querySelectorAll('#messages .msg.agent');"
              "  if (agents.length > window.__agentsBefore && agents[agents.length - 1].textContent !== '' &&"
              "      !window.__firstTextAt) window.__firstTextAt = Date.now();"
              "}).observe(document.getElementById('messages'), { childList: true, subtree: true, characterData: true });"
              "return true;");

    std::vector<double> ms;
    std::vector<double> text_ms;
    const int turns = mireo::bench::iterations(10, 2);
    for (int turn = 0; turn < turns; ++turn) {
        const size_t spoken_before = widget.spoken().size();
        const double sent_at = host.eval(
            "window.__agentsBefore = document.querySelectorAll('#messages .msg.agent').length;"
            "window.__firstTextAt = 0;"
            "const t = Date.now(); mireoPage.sendMessage('Tell me something, please.'); return t;");
        if (!HostDriver::spin_until([&] { return widget.spoken().size() > spoken_before; }, 30s)) return 1;
        double first = 0;
        size_t seen = 0;
        for (const auto& m : widget.received())
            if (m.data.is_object() && m.data.value("type", "") == "speak" && seen++ == spoken_before) first = m.at;
        ms.push_back(first - sent_at);
        if (!host.wait_for("window.__firstTextAt > 0", 30s)) return 1;
        text_ms.push_back(host.eval("return window.__firstTextAt;").get<double>() - sent_at);
        // Let the turn finish and the speech queue drain before the next one.
        if (!host.wait_for("!mireoPage.processing && mireoPage.speakQueue.length === 0 && !mireoPage.currentlySpeaking &&"
                           " document.querySelectorAll('#messages .msg.agent .msg-actions').length === " +
                               std::to_string(turn + 1),
                           30s))
            return 1;
    }
    std::sort(ms.begin(), ms.end());
    std::sort(text_ms.begin(), text_ms.end());
    std::printf("first_text.max %.0f ms\n", text_ms.back());
    const auto median = [](const std::vector<double>& sorted) {
        const size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    };
    std::printf("first_text.median %.0f ms\n", median(text_ms));
    std::printf("first_speech.max %.0f ms\n", ms.back());
    std::printf("first_speech.median %.0f ms\n", median(ms));
}
