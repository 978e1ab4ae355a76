// The live link against the real gateway (run through bench/live-link/run.sh, which brings one up): the time from
// the link coming up to the gateway's history shown (50 messages in the session), the link's CPU while idle for a
// minute, and Enter to first text and to first speech with the link live against the same with the link off,
// turns alternating (medians and 90th percentiles of warm turns). A turn goes through the gateway's HTTP door
// either way; with the link live the link watches its run, which must cost it nothing.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "driver.hpp"
#include "fakes.hpp"
#include "../common/short_mode.hpp"

using namespace mireo::e2e;
using nlohmann::json;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

double cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The value that 90 % of `v` do not exceed (nearest rank).
double p90(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    const size_t rank = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(v.size())));
    return v[std::max<size_t>(rank, 1) - 1];
}

void connect(HostDriver& host) {
    host.skip_onboarding();
    host.open_settings();
    host.type_into("#cfg-openclaw", env("MIREO_GW_URL"));
    host.type_into("#cfg-token", env("MIREO_GW_TOKEN"));
    host.click("#settings-save");
    host.wait_for("!document.getElementById('settings-overlay').classList.contains('open')");
}

// Records, in the page, when the link came up and when the first earlier bubble showed.
const char* history_probe = R"(
  window.__bench = { live: 0, shown: 0 };
  window.addEventListener('mireo:host', (e) => {
    if (e.detail && e.detail.type === 'link' && e.detail.state === 'live' && !window.__bench.live) window.__bench.live = performance.now();
  });
  new MutationObserver(() => {
    if (!window.__bench.shown && document.querySelector('#messages > .msg.earlier')) window.__bench.shown = performance.now();
  }).observe(document.documentElement, { subtree: true, childList: true });
)";

// When the scripted model got the request whose prompt holds `needle` (ms since the epoch), or 0.
double model_request_at(const std::string& needle) {
    std::ifstream in(env("MIREO_GW_MODEL_LOG"));
    double at = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) == std::string::npos) continue;
        const json entry = json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("event", "") == "request") at = entry.value("t", 0.0);
    }
    return at;
}

struct Turn {
    double text = 0;      // sending to the first reply text in the page
    double speech = 0;    // sending to the first speak at the widget
    double to_model = 0;  // sending to the model's request at the gateway's model
};

// One turn, timed. MIREO_BENCH_PAUSE_MS sets the pause before it (default 1.5 s).
Turn turn(HostDriver& host, FakeWidget& widget, int n) {
    // A pause before each turn, as between a user's messages: the gateway's work after a run (its records and
    // upkeep) goes on after the run's end event, and a message sent at once queues behind it.
    static const long pause_ms = std::getenv("MIREO_BENCH_PAUSE_MS") ? std::atol(std::getenv("MIREO_BENCH_PAUSE_MS")) : 1500;
    HostDriver::spin_until([] { return false; }, std::chrono::milliseconds(pause_ms));
    const size_t spoken = widget.spoken().size();
    const json t0 = host.eval("window.__t = { sent: performance.now(), text: 0 };"
                              "const o = new MutationObserver(() => { const b = [...document.querySelectorAll('#messages .msg.agent')].at(-1);"
                              " if (!window.__t.text && b && !b.classList.contains('earlier') && b.dataset.n !== 'old' && b.textContent.trim())"
                              " { window.__t.text = performance.now(); o.disconnect(); } });"
                              "for (const b of document.querySelectorAll('#messages .msg.agent')) b.dataset.n = 'old';"
                              "o.observe(mireoPage.ui.messages, { subtree: true, childList: true, characterData: true });"
                              "mireoPage.sendMessage('Bench turn " + std::to_string(n) + ". Tell me more.'); return Date.now();");
    host.wait_for("!mireoPage.processing", std::chrono::seconds(120));
    HostDriver::spin_until([&] { return widget.spoken().size() > spoken; }, std::chrono::seconds(10));
    Turn t;
    t.text = host.eval("return window.__t.text - window.__t.sent;").get<double>();
    for (const auto& m : widget.received())
        if (m.data.value("type", "") == "speak" && t.speech == 0 && m.at >= t0.get<double>()) t.speech = m.at - t0.get<double>();
    const double at_model = model_request_at("Bench turn " + std::to_string(n) + ". Tell me more.");
    t.to_model = at_model > 0 ? at_model - t0.get<double>() : 0;
    return t;
}

}  // namespace

int main() {
    if (env("MIREO_GW_URL").empty()) {
        std::fprintf(stderr, "run through bench/live-link/run.sh\n");
        return 2;
    }
    const int warm_turns = std::getenv("MIREO_BENCH_TURNS") ? std::atoi(std::getenv("MIREO_BENCH_TURNS"))
                                                              : mireo::bench::iterations(10, 1);
    use_fresh_home();
    FakeWidget widget(5);
    {
        // 50 messages in the session: 25 turns through the gateway's HTTP endpoint.
        HostDriver host(widget_override(widget));
        connect(host);
        host.wait_for("mireoPage.linkState.state === 'live'", std::chrono::seconds(60));
        for (int i = 0, fill = mireo::bench::iterations(25, 2); i < fill; ++i) {
            host.eval("mireoPage.sendMessage('Filling the session, turn " + std::to_string(i) + ".'); return 0;");
            host.wait_for("!mireoPage.processing", std::chrono::seconds(120));
        }
    }
    HostDriver host(std::string(widget_override(widget)) + history_probe);
    host.wait_for("window.__bench && window.__bench.shown > 0", std::chrono::seconds(60));
    const json b = host.eval("return window.__bench;");
    const double history_ms = b["shown"].get<double>() - b["live"].get<double>();
    std::printf("live_link.history_after_live %.1f ms\n", history_ms);

    // The link's idle cost: the same window idle for the same time with the link up (ticks and pings only) and
    // with it off; the difference is the link's. The process's own CPU (the host and this driver).
    const double idle_seconds = std::getenv("MIREO_BENCH_IDLE_SECONDS") ? std::atof(std::getenv("MIREO_BENCH_IDLE_SECONDS"))
                                                                        : mireo::bench::iterations(60, 1);
    const auto idle_cpu = [&] {
        // What the last step started settles (briefly in the short mode, whose figures are not judged).
        HostDriver::spin_until([] { return false; }, std::chrono::seconds(mireo::bench::iterations(5, 1)));
        // The main loop runs undisturbed: no polling of our own adds wake-ups to what is measured.
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        g_timeout_add(static_cast<guint>(idle_seconds * 1000), [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        }, loop);
        const double cpu0 = cpu_ms();
        g_main_loop_run(loop);
        const double used = cpu_ms() - cpu0;
        g_main_loop_unref(loop);
        return used;
    };
    // The link off and on again through the host's own call, as the page makes it; the page's settings (the
    // gateway keeps the conversation) stay as they are, so a turn is the same request either way.
    const auto link_off = [&] {
        host.eval("__HOST__.link.configure({ url: '', token: '', enabled: false }); return 0;");
        host.wait_for("mireoPage.linkState.state === 'off'", std::chrono::seconds(10));
    };
    const auto link_on = [&] {
        host.eval("__HOST__.link.configure({ url: " + json(env("MIREO_GW_URL")).dump() + ", token: " +
                  json(env("MIREO_GW_TOKEN")).dump() + ", enabled: true }); return 0;");
        host.wait_for("mireoPage.linkState.state === 'live'", std::chrono::seconds(60));
    };
    // Off, live, off again: what start-up left running has settled by the first window, and the two windows with the
    // link off show how much the same idle minute varies by itself.
    link_off();
    const double idle_off = idle_cpu();
    link_on();
    const double idle_live = idle_cpu();
    link_off();
    const double idle_off_again = idle_cpu();
    link_on();
    const double idle_off_mean = (idle_off + idle_off_again) / 2;
    std::printf("live_link.idle_host_cpu live %.1f ms off %.1f and %.1f ms over %.0f s\n", idle_live, idle_off,
                idle_off_again, idle_seconds);
    std::printf("live_link.idle_link_cpu %.1f ms (off against off: %.1f ms)\n", idle_live - idle_off_mean,
                std::abs(idle_off - idle_off_again));

    // Warm turns, alternating: the link live, then off, so that both meet the gateway in the same state.
    std::vector<double> link_text, link_speech, link_model, http_text, http_speech, http_model;
    // A first turn each way that is not counted (the first after a change does work of its own), except in the
    // short mode, whose figures are not judged.
    if (!mireo::bench::short_mode()) turn(host, widget, 0);
    for (int i = 1; i <= warm_turns; ++i) {
        link_on();
        const Turn live = turn(host, widget, 2 * i);
        link_text.push_back(live.text);
        link_speech.push_back(live.speech);
        link_model.push_back(live.to_model);
        link_off();
        const Turn off = turn(host, widget, 2 * i + 1);
        http_text.push_back(off.text);
        http_speech.push_back(off.speech);
        http_model.push_back(off.to_model);
    }
    std::string each = "live_link.first_text_each link";
    for (double t : link_text) each += " " + std::to_string(static_cast<int>(t));
    each += " off";
    for (double t : http_text) each += " " + std::to_string(static_cast<int>(t));
    std::printf("%s\n", each.c_str());
    // Where the time goes: the gateway's part (sending to the model's request) and the rest (the model's first
    // words back through the gateway and the host to the page).
    std::printf("live_link.to_model link %.1f ms off %.1f ms\n", median(link_model), median(http_model));
    std::vector<double> link_after, http_after;
    for (size_t i = 0; i < link_text.size(); ++i) link_after.push_back(link_text[i] - link_model[i]);
    for (size_t i = 0; i < http_text.size(); ++i) http_after.push_back(http_text[i] - http_model[i]);
    std::printf("live_link.model_to_first_text link %.1f ms off %.1f ms\n", median(link_after), median(http_after));
    std::printf("live_link.first_text link %.1f ms off %.1f ms (90th percentile %.1f and %.1f ms)\n", median(link_text),
                median(http_text), p90(link_text), p90(http_text));
    std::printf("live_link.first_speech link %.1f ms off %.1f ms (90th percentile %.1f and %.1f ms)\n",
                median(link_speech), median(http_speech), p90(link_speech), p90(http_speech));
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    std::printf("live_link.first_text_p90_ratio %.3f x\n", ratio(p90(link_text), p90(http_text)));
    std::printf("live_link.first_speech_p90_ratio %.3f x\n", ratio(p90(link_speech), p90(http_speech)));
    std::printf("live_link.first_text_ratio %.3f x\n", ratio(median(link_text), median(http_text)));
    std::printf("live_link.first_speech_ratio %.3f x\n", ratio(median(link_speech), median(http_speech)));
}
