// A companion left running: 1,000 turns in the real host against a loopback gateway (replies of a few hundred
// characters), and the web process's memory after 100 turns and after 1,000. Prints both and, last, their ratio.
// MIREO_BENCH_TURNS sets the number of turns; the short mode runs 20.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "driver.hpp"
#include "fakes.hpp"
#include "../common/short_mode.hpp"

using namespace mireo::e2e;

namespace {

// The resident memory (kB) of this process's web content process: the WebKitWebProcess whose parent is us.
long web_process_rss_kb() {
    const std::string me = std::to_string(::getpid());
    long best = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (dirent* e = ::readdir(proc)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status("/proc/" + pid + "/status");
        std::string line, name, ppid;
        long rss = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(5);
            else if (line.rfind("PPid:", 0) == 0) ppid = line.substr(5);
            else if (line.rfind("VmRSS:", 0) == 0) rss = std::strtol(line.c_str() + 6, nullptr, 10);
        }
        if (name.find("WebKitWebProces") != std::string::npos && std::stol(ppid) == ::getpid() && rss > best) best = rss;
    }
    ::closedir(proc);
    return best;
}

}  // namespace

int main() {
    const int turns = std::getenv("MIREO_BENCH_TURNS") ? std::atoi(std::getenv("MIREO_BENCH_TURNS")) : mireo::bench::iterations(1000, 20);
    const int first = turns / 10;
    use_fresh_home();
    FakeWidget widget(5);
    FakeGateway gateway(/*allow_cors=*/false);
    std::string reply;
    for (int i = 0; i < 6; ++i) reply += "This is sentence number " + std::to_string(i) + " of a reply that goes on a while. ";
    gateway.set_reply({{reply.substr(0, reply.size() / 2), reply.substr(reply.size() / 2)}, 1});
    HostDriver host(widget_override(widget));
    host.use_gateway(gateway.base());

    long at_first = 0;
    for (int turn = 1; turn <= turns; ++turn) {
        host.eval("mireoPage.sendMessage('Turn " + std::to_string(turn) + ", tell me something.'); return 0;");
        if (!host.wait_for("!mireoPage.processing && mireoPage.messageQueue.length === 0", std::chrono::seconds(60))) {
            std::fprintf(stderr, "turn %d did not end\n", turn);
            return 1;
        }
        if (turn == first) {
            HostDriver::spin_until([] { return false; }, std::chrono::milliseconds(1000));
            at_first = web_process_rss_kb();
        }
    }
    HostDriver::spin_until([] { return false; }, std::chrono::milliseconds(1000));
    const long at_end = web_process_rss_kb();
    // No web process found is a failed measurement, not a memory of 0 (nor a ratio of 0).
    if (at_first <= 0 || at_end <= 0) {
        std::fprintf(stderr, "no web process of this host was found (after %d turns: %ld kB, after %d: %ld kB)\n", first,
                     at_first, turns, at_end);
        return 1;
    }
    const long bubbles = host.eval("return mireoPage.ui.messages.querySelectorAll('.msg').length;").get<long>();
    std::printf("endurance.web_rss_%d %ld kB\nendurance.web_rss_%d %ld kB\nendurance.bubbles_in_page %ld\n", first,
                at_first, turns, at_end, bubbles);
    std::printf("endurance.web_rss_ratio %.3f x\n", double(at_end) / double(at_first));
}
