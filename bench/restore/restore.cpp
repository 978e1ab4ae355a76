// A restart with a full kept conversation (2,000 entries, the most the file keeps): milliseconds from the page's
// start to the newest 50 entries shown in the list, in the real host. Then the same with a full file of the worst
// entries it takes (each the longest text kept, one unbroken run of characters): milliseconds from the page's start
// to the first frame drawn with its chat shown. Medians of several starts.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "driver.hpp"
#include "core/transcript_store.hpp"
#include "fakes.hpp"
#include "../common/short_mode.hpp"

using namespace mireo::e2e;
using nlohmann::json;

namespace {

// Records, from the page's first script on, when the restored entries are all in the list.
const char* restore_probe = R"(
  window.__bench = { shown: 0 };
  new MutationObserver((_, o) => {
    if (document.querySelectorAll('#messages > .msg.earlier').length >= 50) { window.__bench.shown = performance.now(); o.disconnect(); }
  }).observe(document.documentElement, { subtree: true, childList: true });
)";

void write_transcript(const std::string& home, int entries) {
    std::ofstream out(home + "/.local/share/mireo/transcript.jsonl", std::ios::trunc);
    const long long day_ago = 1765843200000LL;  // a fixed moment long before the run
    for (int i = 0; i < entries; ++i) {
        const bool user = i % 2 == 0;
        json e = {{"role", user ? "user" : "assistant"},
                  {"text", user ? "Question " + std::to_string(i) + ": what should I read next about the sea?"
                                : "Entry " + std::to_string(i) + ". A reply of a few sentences. It goes on a while, as "
                                  "replies do, with a second sentence. And a third one to end it."},
                  {"at", day_ago + i * 1000LL}};
        out << e.dump() << "\n";
    }
}

// The worst the file takes: entries of the longest text kept, without a space, until the file is at its largest
// (the next open compacts it to what it keeps).
void write_worst_transcript(const std::string& home) {
    using mireo::host::TranscriptStore;
    std::ofstream out(home + "/.local/share/mireo/transcript.jsonl", std::ios::trunc);
    std::string text(TranscriptStore::max_text_bytes, 'x');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7919) % 64];
    std::size_t written = 0;
    for (int i = 0; written < TranscriptStore::kept_bytes + TranscriptStore::compaction_slack_bytes; ++i) {
        const std::string line = json{{"role", i % 2 == 0 ? "user" : "assistant"}, {"text", text}, {"at", 1765843200000LL + i}}.dump();
        out << line << "\n";
        written += line.size() + 1;
    }
}

// The first frame drawn with a kept entry in the list.
const char* worst_probe = R"(
  window.__bench = { shown: 0 };
  new MutationObserver((_, o) => {
    if (!document.querySelector('#messages > .msg.earlier')) return;
    o.disconnect();
    requestAnimationFrame(() => { window.__bench.shown = performance.now(); });
  }).observe(document.documentElement, { subtree: true, childList: true });
)";

// Median milliseconds to what `probe` records, over several starts; negative when a start never got there.
double median_start(FakeWidget& widget, const char* probe, int starts) {
    std::vector<double> shown;
    for (int i = 0; i < starts; ++i) {
        HostDriver host(std::string(widget_override(widget)) + probe);
        if (!host.wait_for("window.__bench && window.__bench.shown > 0", std::chrono::seconds(60))) {
            std::fprintf(stderr, "start %d: the kept conversation never showed\n", i + 1);
            return -1;
        }
        shown.push_back(host.eval("return window.__bench.shown;").get<double>());
    }
    std::sort(shown.begin(), shown.end());
    return shown[shown.size() / 2];
}

}  // namespace

int main() {
    const std::string home = use_fresh_home();
    FakeWidget widget(5);
    FakeGateway gateway(/*allow_cors=*/false);
    {
        // A first start that leaves Mireo set up (onboarding done, the gateway saved) and the data folder made.
        HostDriver host(widget_override(widget));
        host.use_gateway(gateway.base());
        host.eval("mireoPage.keepInTranscript('system', 'set up'); return 0;");
        HostDriver::spin_until([] { return false; }, std::chrono::milliseconds(500));
    }
    write_transcript(home, 2000);

    std::vector<double> shown;
    const int starts = mireo::bench::iterations(7, 2);
    for (int i = 0; i < starts; ++i) {
        HostDriver host(std::string(widget_override(widget)) + restore_probe);
        if (!host.wait_for("window.__bench && window.__bench.shown > 0", std::chrono::seconds(30))) {
            std::fprintf(stderr, "start %d: the restored list never showed\n", i + 1);
            return 1;
        }
        shown.push_back(host.eval("return window.__bench.shown;").get<double>());
    }
    std::sort(shown.begin(), shown.end());
    std::printf("restore.starts %d\nrestore.list_shown_max %.1f ms\n", starts, shown.back());
    std::printf("restore.list_shown %.1f ms\n", shown[shown.size() / 2]);

    write_worst_transcript(home);
    const double worst = median_start(widget, worst_probe, starts);
    if (worst < 0) return 1;
    std::printf("restore.worst_store_shown %.1f ms\n", worst);
}
