// One start of the real host: prints the milliseconds from MIREO_BENCH_T0 (epoch ns, taken by the runner just
// before starting this process) to the page's DOMContentLoaded.
#include <cstdio>
#include <cstdlib>

#include "driver.hpp"

int main() {
    const char* t0 = std::getenv("MIREO_BENCH_T0");
    if (!t0) {
        std::fprintf(stderr, "run through bench/startup/run.sh\n");
        return 2;
    }
    mireo::e2e::use_fresh_home();
    mireo::e2e::HostDriver host;
    const double dcl_ms = host.eval("return performance.timing.domContentLoadedEventStart;").get<double>();
    std::printf("%.1f\n", dcl_ms - std::strtod(t0, nullptr) / 1e6);
}
