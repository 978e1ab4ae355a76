// The live link against the real gateway (run through bench/live-link/run.sh, which brings one up): the time from
// the link coming up to the gateway's history shown (50 messages in the session), the link's CPU while idle for a
// minute, and Enter to first text and to first speech over the link against over HTTP (medians of warm turns).
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// One turn: milliseconds from sending to the first reply text in the page and to the first speak at the widget.
std::pair<double, double> turn(HostDriver& host, FakeWidget& widget, int n) {
    const size_t spoken = widget.spoken().size();
    const json t0 = host.eval("window.__t = { sent: performance.now(), text: 0 };"
                              "const o = new MutationObserver(() => { const b = [...document.querySelectorAll('#messages .msg.agent')].at(-1);"
                              " if (!window.__t.text && b && !b.classList.contains('earlier') && b.dataset.n !== 'old' && b.textContent.trim())"
                              " { window.__t.text = performance.now(); o.disconnect(); } });"
                              "for (const b of document.querySelectorAll('#messages .msg.agent')) b.dataset.n = 'old';"
                              "o.observe(ui.messages, { subtree: true, childList: true, characterData: true });"
                              "sendMessage('Bench turn " + std::to_string(n) + ". Tell me more.'); return Date.now();");
    host.wait_for("!processing", std::chrono::seconds(120));
    HostDriver::spin_until([&] { return widget.spoken().size() > spoken; }, std::chrono::seconds(10));
    const double text = host.eval("return window.__t.text - window.__t.sent;").get<double>();
    double speech = 0;
    for (const auto& m : widget.received())
        if (m.data.value("type", "") == "speak" && speech == 0 && m.at >= t0.get<double>()) speech = m.at - t0.get<double>();
    return {text, speech};
}

}  // namespace

int main() {
    if (env("MIREO_GW_URL").empty()) {
        std::fprintf(stderr, "run through bench/live-link/run.sh\n");
        return 2;
    }
    const int warm_turns = std::getenv("MIREO_BENCH_TURNS") ? std::atoi(std::getenv("MIREO_BENCH_TURNS"))
                                                              : mireo::bench::iterations(10, 2);
    use_fresh_home();
    FakeWidget widget(5);
    {
        // 50 messages in the session: 25 turns through the gateway's HTTP endpoint.
        HostDriver host(widget_override(widget));
        connect(host);
        host.wait_for("linkState.state === 'live'", std::chrono::seconds(60));
        for (int i = 0, fill = mireo::bench::iterations(25, 2); i < fill; ++i) {
            host.eval("sendMessage('Filling the session, turn " + std::to_string(i) + ".'); return 0;");
            host.wait_for("!processing", std::chrono::seconds(120));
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
                                                                        : mireo::bench::iterations(60, 5);
    const auto idle_cpu = [&] {
        HostDriver::spin_until([] { return false; }, std::chrono::seconds(2));  // what the last step started settles
        const double cpu0 = cpu_ms();
        HostDriver::spin_until([] { return false; }, std::chrono::milliseconds(static_cast<long>(idle_seconds * 1000)));
        return cpu_ms() - cpu0;
    };
    const double idle_live = idle_cpu();
    const auto link_off = [&] {
        host.eval("linkConfigured = ''; linkStarted = false; __HOST__.link.configure({ url: '', token: '', enabled: false }); return 0;");
        host.wait_for("linkState.state === 'off'", std::chrono::seconds(10));
    };
    const auto link_on = [&] {
        host.eval("linkStarted = true; configureLink(); return 0;");
        host.wait_for("linkState.state === 'live'", std::chrono::seconds(60));
    };
    link_off();
    const double idle_off = idle_cpu();
    link_on();
    std::printf("live_link.idle_host_cpu live %.1f ms off %.1f ms over %.0f s\n", idle_live, idle_off, idle_seconds);
    std::printf("live_link.idle_link_cpu %.1f ms\n", idle_live - idle_off);

    // Warm turns over the link, then over HTTP (the link turned off by the page's own configure call).
    std::vector<double> link_text, link_speech, http_text, http_speech;
    turn(host, widget, 0);
    for (int i = 1; i <= warm_turns; ++i) {
        auto [t, s] = turn(host, widget, i);
        link_text.push_back(t);
        link_speech.push_back(s);
    }
    link_off();
    turn(host, widget, 100);
    for (int i = 101; i <= 100 + warm_turns; ++i) {
        auto [t, s] = turn(host, widget, i);
        http_text.push_back(t);
        http_speech.push_back(s);
    }
    std::printf("live_link.first_text link %.1f ms http %.1f ms\n", median(link_text), median(http_text));
    std::printf("live_link.first_speech link %.1f ms http %.1f ms\n", median(link_speech), median(http_speech));
    std::printf("live_link.first_speech_ratio %.3f x\n", median(http_speech) > 0 ? median(link_speech) / median(http_speech) : 0);
    std::printf("live_link.first_text_ratio %.3f x\n", median(http_text) > 0 ? median(link_text) / median(http_text) : 0);
}
