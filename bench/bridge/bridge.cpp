// Round trip of a trivial bridge call in the real host (page -> host -> page) over 1000 calls (100 in the short
// mode). The page's clock is coarsened, so calls are timed in batches of 25 and the median batch gives the
// per-call figure.
#include <cstdio>
#include <string>

#include "../common/short_mode.hpp"
#include "driver.hpp"

int main() {
    mireo::e2e::use_fresh_home();
    mireo::e2e::HostDriver host;
    const int batches = mireo::bench::iterations(40, 4);
    const auto median = host.eval("const batches = " + std::to_string(batches) + ";" + R"(
        const times = [];
        for (let batch = 0; batch < batches; batch++) {
            const t0 = performance.now();
            for (let i = 0; i < 25; i++) await __HOST__.app.getVersion();
            times.push((performance.now() - t0) / 25);
        }
        times.sort((a, b) => a - b);
        return times[Math.floor(batches / 2)];
    )");
    std::printf("bridge.invoke_median %.3f ms\n", median.get<double>());
}
