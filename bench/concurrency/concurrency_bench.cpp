// 500 http_post calls (50 in the short mode) issued at once against a loopback server that answers each after
// 1000 ms. Measures the
// wall time until every call is answered, and the main thread's longest stall meanwhile.
// Output: concurrency.max_stall <ms> ms, then the headline concurrency.wall <ms> ms as the last line.

#include "../common/loopback_server.hpp"
#include "../common/main_loop.hpp"
#include "../common/short_mode.hpp"

#include <mireo/commands/commands.hpp>

#include <sys/resource.h>

#include <cstdio>

namespace {

constexpr auto kServerDelay = std::chrono::milliseconds(1000);

// Every call holds one socket in this process and one in the server thread.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

double to_ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main() {
    const int kCalls = mireo::bench::iterations(500, 50);
    raise_open_file_limit();
    mireo::bench::LoopbackServer server(kServerDelay);
    mireo::bench::MainLoop loop;
    mireo::commands::Runtime runtime(loop.poster());

    const nlohmann::json args = {{"url", server.url("/v1/chat/completions")},
                                 {"headers", R"({"Content-Type":"application/json","Authorization":"Bearer bench"})"},
                                 {"body", R"({"model":"openclaw:main","messages":[{"role":"user","content":"hi"}]})"}};
    int answered = 0;
    int failed = 0;
    std::string first_failure;
    std::chrono::steady_clock::time_point last_answer;

    const auto start = std::chrono::steady_clock::now();
    loop.poster()([&] {
        for (int i = 0; i < kCalls; ++i) {
            mireo::commands::dispatch(runtime, "http_post", args, [&](mireo::commands::Outcome outcome) {
                ++answered;
                if (!outcome && failed++ == 0) first_failure = outcome.error().text;
                last_answer = std::chrono::steady_clock::now();
            });
        }
    });
    if (!loop.run_until([&] { return answered == kCalls; }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "only %d of %d calls answered within 60 s\n", answered, kCalls);
        return 1;
    }
    if (failed > 0) {
        std::fprintf(stderr, "%d of %d calls failed, the first with: %s\n", failed, kCalls, first_failure.c_str());
        return 1;
    }
    std::printf("concurrency.calls %d calls\n", kCalls);
    std::printf("concurrency.max_main_task %.1f ms\n", to_ms(loop.longest_task()));
    std::printf("concurrency.max_stall %.1f ms\n", to_ms(loop.longest_stall()));
    std::printf("concurrency.wall %.0f ms\n", to_ms(last_answer - start));
    return 0;
}
