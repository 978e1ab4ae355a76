// Time to first speech in the real host when the gateway refuses the page's own request (as the real gateway
// does): from sending a message to the widget receiving its first "speak", while a 2,000-character reply streams
// over 2 s, its first sentence 100 characters long without any break before its end. Median of 10 turns (2 in the
// short mode). In the same turns, first_text: from sending to the first character of the reply shown in its bubble.
//
// Then replies that open with a long sentence (about 150 characters), streamed a word every 20 ms, as a model
// writes: a long opening's ratio is the time from sending to the first "speak" over the time from sending to the
// end of that first sentence shown in the page (median of 5 turns, 1 in the short mode). long_opening_ratio (the
// last line) and long_opening_ratio_off are of an opening whose first break is a dash after 63 characters, which
// only "Start speaking at the first pause" takes: on against off. The _comma figures are of one with a comma after
// 46 characters, which the ordinary sentence rules cut already, so they are about the same on and off.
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

    // 40 fragments of 50 characters, 50 ms apart; a sentence ends every 100 characters, and nothing before its end
    // is a break (no comma, dash, colon): the first speech waits for the first sentence, with the first pause on
    // (the default) as without it, and is not the first text again.
    std::vector<std::string> fragments;
    for (int i = 0; i < 40; ++i) {
        std::string f = (i % 2 == 0) ? "This sentence takes up exactly fifty characters an" : "d so this one ends a sentence of a hundred chars. ";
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

    // When the widget got its `index`-th "speak" (counting from 0), on its own clock.
    const auto speak_at = [&](size_t index) {
        size_t seen = 0;
        for (const auto& m : widget.received())
            if (m.data.is_object() && m.data.value("type", "") == "speak" && seen++ == index) return m.at;
        return 0.0;
    };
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
        ms.push_back(speak_at(spoken_before) - sent_at);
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

    // Long openings. The page notes when the newest bubble first shows the whole first sentence.
    host.eval("new MutationObserver(() => {"
              "  const agents = document.querySelectorAll('#messages .msg.agent');"
              "  const last = agents[agents.length - 1];"
              "  if (window.__sentenceEnd && !window.__sentenceAt && agents.length > window.__agentsBefore &&"
              "      last.textContent.includes(window.__sentenceEnd)) window.__sentenceAt = Date.now();"
              "}).observe(document.getElementById('messages'), { childList: true, subtree: true, characterData: true });"
              "return true;");
    const auto words = [](const std::string& text) {
        std::vector<std::string> out;
        size_t from = 0;
        for (size_t blank = text.find(' '); blank != std::string::npos; blank = text.find(' ', from)) {
            out.push_back(text.substr(from, blank + 1 - from));
            from = blank + 1;
        }
        out.push_back(text.substr(from));
        return out;
    };
    // Ratio of first speech to the first sentence's end, median over `turns` turns of `reply`.
    const auto long_opening = [&](const std::string& first_sentence, bool first_pause) -> double {
        gateway.set_reply({words(first_sentence + " The first one leaves at six and the second at seven."), 20});
        host.eval(std::string("mireoPage.updateConfig({ firstPause: ") + (first_pause ? "true" : "false") + " }); return 0;");
        const std::string end = first_sentence.substr(first_sentence.size() - 12);
        std::vector<double> ratios;
        const int n = mireo::bench::iterations(5, 1);
        for (int turn = 0; turn < n; ++turn) {
            const size_t spoken_before = widget.spoken().size();
            const double sent_at = host.eval(
                "window.__agentsBefore = document.querySelectorAll('#messages .msg.agent').length;"
                "window.__sentenceEnd = " + nlohmann::json(end).dump() + "; window.__sentenceAt = 0;"
                "const t = Date.now(); mireoPage.sendMessage('Which trains go to Lyon tomorrow?'); return t;");
            if (!HostDriver::spin_until([&] { return widget.spoken().size() > spoken_before; }, 30s)) return -1;
            const double first = speak_at(spoken_before);
            if (!host.wait_for("window.__sentenceAt > 0", 30s)) return -1;
            const double sentence_at = host.eval("return window.__sentenceAt;").get<double>();
            ratios.push_back((first - sent_at) / (sentence_at - sent_at));
            if (!host.wait_for("!mireoPage.processing && mireoPage.speakQueue.length === 0 && !mireoPage.currentlySpeaking", 30s))
                return -1;
        }
        std::sort(ratios.begin(), ratios.end());
        return median(ratios);
    };
    const std::string comma =
        "Here is what I found about the trains to Lyon, including the two early ones tomorrow morning that still "
        "have free seats in second class for the two of you.";
    const std::string dash =
        "The night train to Lyon is much cheaper than the fast day train \u2013 and it also saves you the price of a "
        "hotel room in the city for the two of you tonight.";
    const double dash_off = long_opening(dash, false);
    const double dash_on = long_opening(dash, true);
    const double comma_off = long_opening(comma, false);
    const double comma_on = long_opening(comma, true);
    if (dash_off < 0 || dash_on < 0 || comma_off < 0 || comma_on < 0) return 1;
    std::printf("first_speech.long_opening_comma_ratio_off %.2f x\n", comma_off);
    std::printf("first_speech.long_opening_comma_ratio %.2f x\n", comma_on);
    std::printf("first_speech.long_opening_ratio_off %.2f x\n", dash_off);
    std::printf("first_speech.long_opening_ratio %.2f x\n", dash_on);
}
