// Serving one request: decompress the page, build the policy, make and place the nonce, and the catalog of the
// language in force. Median of 2000 (200 in the short mode), in English (no catalog, as before there were any)
// and in the language whose catalog makes the largest page, side by side.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/short_mode.hpp"
#include "embedded_catalogs.hpp"
#include "page_server.hpp"

namespace {

struct Served {
    std::size_t bytes = 0;
    double median_ms = 0;
};

Served measure(const mireo::host::PageServer& server, int requests) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int i = 0; i < requests; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = server.serve("mireo://localhost/index.html");
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        bytes += r.body.size();
    }
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    return {bytes / requests, ms[ms.size() / 2]};
}

}  // namespace

int main() {
    using namespace mireo::host;
    const int requests = mireo::bench::iterations(2000, 200);
    // The largest page a shipped language makes.
    std::string largest_tag = "en", largest_catalog;
    for (const auto& c : embedded_catalogs()) {
        auto text = decompress_stored(c.stored, c.plain_size);
        if (text && text->size() > largest_catalog.size()) {
            largest_catalog = std::move(text).value();
            largest_tag = std::string(c.tag);
        }
    }
    PageServer english;
    PageServer translated;
    translated.set_catalog([&] { return largest_catalog; });
    // Taken in turns, so that neither gets the warmer machine.
    Served en{}, other{};
    for (int round = 0; round < 2; ++round) {
        const Served a = measure(english, requests / 2), b = measure(translated, requests / 2);
        en = {a.bytes, en.median_ms + a.median_ms / 2};
        other = {b.bytes, other.median_ms + b.median_ms / 2};
    }
    std::printf("serve.page_bytes %zu B\n", en.bytes);
    std::printf("serve.page_bytes_%s %zu B\n", largest_tag.c_str(), other.bytes);
    std::printf("serve.page_bytes_ratio %.3f x\n", double(other.bytes) / double(en.bytes));
    std::printf("serve.median %.3f ms\n", en.median_ms);
    std::printf("serve.median_%s %.3f ms\n", largest_tag.c_str(), other.median_ms);
}
