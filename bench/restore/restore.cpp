// A restart with a full kept conversation (2,000 entries, the most the file keeps): milliseconds from the page's
// start to the newest 50 entries shown in the list, in the real host. Median of several starts.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "driver.hpp"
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
}
