// Time to first speech with the avatar away, against the same with the avatar there, side by side in one run of the
// real host: from sending a message to the first piece handed to this computer's speech service (the service took
// it: the host's answer to the page), over the time from sending to the widget receiving its first "speak". Turns
// alternate between the two, which one goes first changing each round; the same reply streams each time (200
// characters in fragments of 50, 50 ms apart, a sentence ending at 100). Median of 7 rounds (1 in the short mode).
//
// The avatar goes away as when its load fails, and comes back by loading again. The speech service is the test
// desktop's (scripts/desktop-session.sh), connected when the avatar went away, as in use.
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
    std::vector<std::string> fragments;
    for (int i = 0; i < 4; ++i)
        fragments.push_back((i % 2 == 0) ? "This sentence takes up exactly fifty characters, a"
                                         : "nd this one ends a sentence of one hundred chars. ");
    gateway.set_reply({fragments, 50});

    HostDriver host(set_up_page(widget, gateway.base()));
    const auto fail = [](const char* what) {
        std::fprintf(stderr, "fallback_voice: %s\n", what);
        return 1;
    };
    if (!host.wait_for("document.getElementById('status-dot').classList.contains('connected')", 30s))
        return fail("the widget did not load");

    // When the widget got its first "speak" after `t`, on its own clock (each document it loads numbers its reports
    // from 0 again, so they are looked for by time).
    const auto first_speak_after = [&](double t) {
        double first = 0;
        for (const auto& m : widget.received())
            if (m.data.is_object() && m.data.value("type", "") == "speak" && m.at >= t && (first == 0 || m.at < first))
                first = m.at;
        return first;
    };
    // One turn; its time from sending to the first piece spoken, by whichever voice takes it; -1 when it fails.
    const auto turn = [&](bool away) -> double {
        const int taken_before = host.eval("return mireoPage.piecesTaken;").get<int>();
        const double sent_at = host.eval("const t = Date.now(); mireoPage.sendMessage('Tell me something, please.'); return t;");
        double first = 0;
        if (away) {
            if (!host.wait_for("mireoPage.piecesTaken > " + std::to_string(taken_before), 30s)) return -1;
            first = host.eval("return mireoPage.lastPieceTakenAt;").get<double>();
        } else {
            if (!HostDriver::spin_until([&] { return first_speak_after(sent_at) > 0; }, 30s)) return -1;
            first = first_speak_after(sent_at);
        }
        // The turn ends and the voice falls silent before the next one.
        if (!host.wait_for("!mireoPage.processing", 30s)) return -1;
        host.eval("mireoPage.clearSpeech(); return 0;");
        if (!host.wait_for("!mireoPage.currentlySpeaking && mireoPage.speakQueue.length === 0", 30s)) return -1;
        return first - sent_at;
    };
    const auto go_away = [&] {
        host.eval("mireoPage.showAvatarUnreachable(true); return 0;");
        return host.wait_for("mireoPage.voiceForPieces() === 'computer'", 30s);
    };
    const auto come_back = [&] {
        const int loads = widget.frame_loads();
        host.eval("mireoPage.initAvatar(); return 0;");
        return HostDriver::spin_until([&] { return widget.frame_loads() > loads; }, 30s) &&
               host.wait_for("!mireoPage.avatarAway && mireoPage.voiceForPieces() === 'avatar'", 30s);
    };

    // A turn of each first: the service is started and connected, as it is long before a user's message.
    if (turn(false) < 0) return fail("the first turn with the avatar failed");
    if (!go_away()) return fail("the avatar did not go away");
    if (turn(true) < 0) return fail("the first turn with the avatar away failed");
    if (!come_back()) return fail("the avatar did not come back");

    std::vector<double> there, away;
    const int rounds = mireo::bench::iterations(7, 1);
    for (int round = 0; round < rounds; ++round) {
        for (const bool away_turn : {round % 2 == 1, round % 2 == 0}) {
            const bool away_now = host.eval("return mireoPage.avatarAway;").get<bool>();
            if (away_turn != away_now && (away_turn ? !go_away() : !come_back()))
                return fail("the avatar did not change its presence");
            const double ms = turn(away_turn);
            if (ms < 0) return fail("a turn failed");
            (away_turn ? away : there).push_back(ms);
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    std::printf("fallback_voice.first_speech_avatar %.0f ms\n", median(there));
    std::printf("fallback_voice.first_speech_away %.0f ms\n", median(away));
    std::printf("fallback_voice.first_speech_ratio %.2f x\n", median(away) / median(there));
}
