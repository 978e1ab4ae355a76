// Per-call cost of http_post compared with the curl command line making the same POST to the same loopback
// server, which answers at once. Both open a new connection per call. The ratio is http_post's time per call over
// curl's; below 1 means a call through the commands costs less than starting curl for it. 400 calls and 100 curl
// runs, a tenth of each in the short mode.
// Output: the two times per call, then the headline overhead.ratio <x> x as the last line.

#include "../common/loopback_server.hpp"
#include "../common/main_loop.hpp"
#include "../common/short_mode.hpp"

#include <mireo/commands/commands.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <vector>

extern char** environ;

namespace {

const int kCommandCalls = mireo::bench::iterations(400, 40);
const int kCurlRuns = mireo::bench::iterations(100, 10);
constexpr int kWarmUp = 10;
const char* const kHeaders = R"({"Content-Type":"application/json","Authorization":"Bearer bench"})";
const char* const kBody = R"({"model":"openclaw:main","messages":[{"role":"user","content":"hello"}]})";

using Clock = std::chrono::steady_clock;

double us_per_call(Clock::duration total, int calls) {
    return std::chrono::duration<double, std::micro>(total).count() / calls;
}

bool run_curl(const std::string& url) {
    std::vector<std::string> argv_text = {"curl", "-s", "-f", "-o", "/dev/null", "-X", "POST",
                                          "-H", "Content-Type: application/json", "-H", "Authorization: Bearer bench",
                                          "--data-binary", kBody, url};
    std::vector<char*> argv;
    for (std::string& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
    mireo::bench::LoopbackServer server(std::chrono::milliseconds(0));
    const std::string url = server.url("/v1/chat/completions");
    mireo::bench::MainLoop loop;
    mireo::commands::Runtime runtime(loop.poster());
    const nlohmann::json args = {{"url", url}, {"headers", kHeaders}, {"body", kBody}};

    // One call at a time: dispatch, wait for the answer on the main loop, next.
    auto one_call = [&]() {
        bool done = false;
        bool ok = false;
        mireo::commands::dispatch(runtime, "http_post", args, [&](mireo::commands::Outcome o) {
            done = true;
            ok = o.has_value();
        });
        return loop.run_until([&] { return done; }, std::chrono::seconds(10)) && ok;
    };

    for (int i = 0; i < kWarmUp; ++i) {
        if (!one_call() || !run_curl(url)) {
            std::fprintf(stderr, "warm-up call failed (is curl installed?)\n");
            return 1;
        }
    }

    auto started = Clock::now();
    for (int i = 0; i < kCommandCalls; ++i) {
        if (!one_call()) {
            std::fprintf(stderr, "http_post call %d failed\n", i);
            return 1;
        }
    }
    const double command_us = us_per_call(Clock::now() - started, kCommandCalls);

    started = Clock::now();
    for (int i = 0; i < kCurlRuns; ++i) {
        if (!run_curl(url)) {
            std::fprintf(stderr, "curl run %d failed\n", i);
            return 1;
        }
    }
    const double curl_us = us_per_call(Clock::now() - started, kCurlRuns);

    std::printf("overhead.http_post_per_call %.0f us\n", command_us);
    std::printf("overhead.curl_cli_per_call %.0f us\n", curl_us);
    std::printf("overhead.ratio %.3f x\n", command_us / curl_us);
    return 0;
}
