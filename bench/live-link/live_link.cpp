// The live link against the real gateway (run through bench/live-link/run.sh, which brings one up): the time from
// the link coming up to the gateway's history shown (50 messages in the session), the CPU of the host and its web
// processes while idle for a minute with the link live and off, and Enter to first text and to first speech with
// the link live against the same with the link off. A turn goes through the gateway's HTTP door either way; with
// the link live the link watches its run, which must cost it nothing.
//
// The turns alternate in both orders (live, off, off, live, ...), so that neither side always follows the other;
// each side has one uncounted warm-up turn first; the pause before each turn varies (from half to one and a half
// times MIREO_BENCH_PAUSE_MS, default 1.5 s, the same pauses for both sides), so that no side keeps meeting the
// gateway's work after a run at the same point. A turn whose text, speech or model request never came is counted
// and printed as failed, and left out of the figures (never counted as 0). Each figure gives the median, the 90th
// percentile and the worst turn.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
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

// The CPU so far of every process below this one (WebKit's web and network processes, which the host starts and
// which do the page's share of the work), by pid. Read from /proc: the kernel counts a child's time in this
// process's own usage only once it has ended and been waited for.
std::map<int, double> descendants_cpu_ms() {
    std::map<int, int> parent;
    std::map<int, double> cpu;
    const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) continue;
        // pid (comm) state ppid ... utime stime: fields 4, 14 and 15; the name may hold blanks and brackets.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        const std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
        if (f.size() < 13) continue;
        parent[std::stoi(name)] = std::stoi(f[1]);
        cpu[std::stoi(name)] = (std::stod(f[11]) + std::stod(f[12])) * tick_ms;
    }
    std::map<int, double> below;
    for (const auto& [pid, ms] : cpu) {
        for (int p = parent[pid], hops = 0; p > 1 && hops < 64; p = parent[p], ++hops) {
            if (p == ::getpid()) {
                below[pid] = ms;
                break;
            }
        }
    }
    return below;
}

// What the processes of `after` used since `before` (a process that started meanwhile counts from nothing).
double used_since(const std::map<int, double>& before, const std::map<int, double>& after) {
    double used = 0;
    for (const auto& [pid, ms] : after) used += ms - (before.count(pid) ? before.at(pid) : 0);
    return used;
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

// One turn's figures, or nothing for what never came.
struct Turn {
    std::optional<double> text;      // sending to the first reply text in the page
    std::optional<double> speech;    // sending to the first speak at the widget
    std::optional<double> to_model;  // sending to the model's request at the gateway's model
};

// One turn, timed, after a pause of `pause_ms`.
Turn turn(HostDriver& host, FakeWidget& widget, int n, long pause_ms) {
    // A pause before each turn, as between a user's messages: the gateway's work after a run (its records and
    // upkeep) goes on after the run's end event, and a message sent at once queues behind it.
    HostDriver::spin_until([] { return false; }, std::chrono::milliseconds(pause_ms));
    const size_t spoken = widget.spoken().size();
    const std::string text = "Bench turn " + std::to_string(n) + ". Tell me more.";
    const json t0 = host.eval("window.__t = { sent: performance.now(), text: 0 };"
                              "const o = new MutationObserver(() => { const b = [...document.querySelectorAll('#messages .msg.agent')].at(-1);"
                              " if (!window.__t.text && b && !b.classList.contains('earlier') && b.dataset.n !== 'old' && b.textContent.trim())"
                              " { window.__t.text = performance.now(); o.disconnect(); } });"
                              "for (const b of document.querySelectorAll('#messages .msg.agent')) b.dataset.n = 'old';"
                              "o.observe(mireoPage.ui.messages, { subtree: true, childList: true, characterData: true });"
                              "mireoPage.sendMessage(" + json(text).dump() + "); return Date.now();");
    host.wait_for("!mireoPage.processing", std::chrono::seconds(120));
    HostDriver::spin_until([&] { return widget.spoken().size() > spoken; }, std::chrono::seconds(10));
    Turn t;
    const double shown = host.eval("return window.__t.text ? window.__t.text - window.__t.sent : 0;").get<double>();
    if (shown > 0) t.text = shown;
    for (const auto& m : widget.received())
        if (m.data.value("type", "") == "speak" && !t.speech && m.at >= t0.get<double>()) t.speech = m.at - t0.get<double>();
    const double at_model = model_request_at(text);
    if (at_model > 0) t.to_model = at_model - t0.get<double>();
    return t;
}

// The figures of one side: each measure's values over the turns that gave it, and the turns that did not.
struct Side {
    std::vector<double> text, speech, to_model, after_model;
    int failed = 0;
    void add(const Turn& t) {
        if (!t.text || !t.speech || !t.to_model) {
            ++failed;
            return;
        }
        text.push_back(*t.text);
        speech.push_back(*t.speech);
        to_model.push_back(*t.to_model);
        after_model.push_back(*t.text - *t.to_model);
    }
};

double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// "median M p90 P worst W ms" of one side's values.
std::string spread(const std::vector<double>& v) {
    char out[96];
    std::snprintf(out, sizeof out, "median %.1f p90 %.1f worst %.1f ms", median(v), p90(v), worst(v));
    return out;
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
    // with it off; the difference is the link's. The CPU of this process (the host and this driver) and of the web
    // processes the host started.
    const double idle_seconds = std::getenv("MIREO_BENCH_IDLE_SECONDS") ? std::atof(std::getenv("MIREO_BENCH_IDLE_SECONDS"))
                                                                        : mireo::bench::iterations(60, 1);
    struct Idle {
        double host = 0, web = 0;
        double total() const { return host + web; }
    };
    const auto idle_cpu = [&] {
        // What the last step started settles (briefly in the short mode, whose figures are not judged).
        HostDriver::spin_until([] { return false; }, std::chrono::seconds(mireo::bench::iterations(5, 1)));
        // The main loop runs undisturbed: no polling of our own adds wake-ups to what is measured.
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        g_timeout_add(static_cast<guint>(idle_seconds * 1000), [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        }, loop);
        const auto web0 = descendants_cpu_ms();
        const double cpu0 = cpu_ms();
        g_main_loop_run(loop);
        const Idle used{cpu_ms() - cpu0, used_since(web0, descendants_cpu_ms())};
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
    const Idle idle_off = idle_cpu();
    link_on();
    const Idle idle_live = idle_cpu();
    link_off();
    const Idle idle_off_again = idle_cpu();
    link_on();
    const double idle_off_mean = (idle_off.total() + idle_off_again.total()) / 2;
    std::printf("live_link.idle_host_cpu live %.1f ms off %.1f and %.1f ms over %.0f s (the host and its web processes;"
                " the web processes' share live %.1f, off %.1f and %.1f)\n",
                idle_live.total(), idle_off.total(), idle_off_again.total(), idle_seconds, idle_live.web, idle_off.web,
                idle_off_again.web);
    std::printf("live_link.idle_link_cpu %.1f ms (off against off: %.1f ms)\n", idle_live.total() - idle_off_mean,
                std::abs(idle_off.total() - idle_off_again.total()));

    // The turns: one uncounted warm-up turn each way (the first after a change does work of its own; not in the
    // short mode, whose figures are not judged), then pairs in both orders: live, off, off, live, live, off, ...
    const long mean_pause = std::getenv("MIREO_BENCH_PAUSE_MS") ? std::atol(std::getenv("MIREO_BENCH_PAUSE_MS")) : 1500;
    std::mt19937 random_pauses(4321);
    std::uniform_int_distribution<long> pause_between(mean_pause / 2, mean_pause * 3 / 2);
    // Each pause is drawn once and used by both turns of a pair, so that both sides wait the same.
    long pause = pause_between(random_pauses);
    const auto set_side = [&](bool live) { live ? link_on() : link_off(); };
    int n = 0;
    if (!mireo::bench::short_mode()) {
        for (const bool live : {true, false}) {
            set_side(live);
            turn(host, widget, n++, pause);
        }
    }
    Side link_side, http_side;
    for (int i = 0; i < 2 * warm_turns; ++i) {
        // The pair's order: live first in pairs 0, 3, 4, 7, 8, ... (ABBA), off first in the others.
        const int pair = i / 2;
        const bool live_first = pair % 4 == 0 || pair % 4 == 3;
        const bool live = (i % 2 == 0) == live_first;
        if (i % 2 == 0) pause = pause_between(random_pauses);
        set_side(live);
        (live ? link_side : http_side).add(turn(host, widget, n++, pause));
    }
    link_on();

    std::string each = "live_link.first_text_each link";
    for (double t : link_side.text) each += " " + std::to_string(static_cast<int>(t));
    each += " off";
    for (double t : http_side.text) each += " " + std::to_string(static_cast<int>(t));
    std::printf("%s\n", each.c_str());
    std::printf("live_link.failed_turns link %d off %d of %d each (text, speech or model request never came)\n",
                link_side.failed, http_side.failed, warm_turns);
    // Where the time goes: the gateway's part (sending to the model's request) and the rest (the model's first
    // words back through the gateway and the host to the page).
    std::printf("live_link.to_model link %s, off %s\n", spread(link_side.to_model).c_str(), spread(http_side.to_model).c_str());
    std::printf("live_link.model_to_first_text link %s, off %s\n", spread(link_side.after_model).c_str(),
                spread(http_side.after_model).c_str());
    std::printf("live_link.first_text link %s, off %s\n", spread(link_side.text).c_str(), spread(http_side.text).c_str());
    std::printf("live_link.first_speech link %s, off %s\n", spread(link_side.speech).c_str(),
                spread(http_side.speech).c_str());
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    std::printf("live_link.first_text_worst_ratio %.3f x\n", ratio(worst(link_side.text), worst(http_side.text)));
    std::printf("live_link.first_text_p90_ratio %.3f x\n", ratio(p90(link_side.text), p90(http_side.text)));
    std::printf("live_link.first_speech_p90_ratio %.3f x\n", ratio(p90(link_side.speech), p90(http_side.speech)));
    std::printf("live_link.first_text_ratio %.3f x\n", ratio(median(link_side.text), median(http_side.text)));
    std::printf("live_link.first_speech_ratio %.3f x\n", ratio(median(link_side.speech), median(http_side.speech)));
    // A failed turn fails the run once its figures are out: ratios over fewer turns than asked are no result.
    return link_side.failed + http_side.failed > 0 ? 1 : 0;
}
