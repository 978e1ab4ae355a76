// Serving one request: decompress the page, build the policy, make and place the nonce. Median of 2000 (200 in
// the short mode).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../common/short_mode.hpp"
#include "page_server.hpp"

int main() {
    const mireo::host::PageServer server;
    std::vector<double> ms;
    std::size_t bytes = 0;
    const int requests = mireo::bench::iterations(2000, 200);
    for (int i = 0; i < requests; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = server.serve("mireo://localhost/index.html");
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        bytes += r.body.size();
    }
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    std::printf("serve.page_bytes %zu B\n", bytes / requests);
    std::printf("serve.median %.3f ms\n", ms[ms.size() / 2]);
}
