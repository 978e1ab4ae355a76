// The tray's host leaves (its watcher stays on the bus, as a panel's does beside a watcher of its own) to the
// ghost ended in the real host: the window's clicks are its own again. With the ghost shortcut off the tray is the
// ghost's only way back, so the ghost must end. Median of 9 after one to warm up (2 in the short mode).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "driver.hpp"
#include "tray_watcher.hpp"
#include "../common/short_mode.hpp"

using namespace mireo::e2e;

int main() {
    use_fresh_home();
    TestTrayWatcher watcher;
    HostDriver host;
    host.skip_onboarding();
    auto& desktop = *host.app().desktop();
    if (host.eval("return (await __HOST__.desktop.setGhostShortcut('')).ghostShortcut;") != "") return 1;
    std::vector<TrayItem> items;
    if (!HostDriver::spin_until([&] { return !(items = watcher.items()).empty(); })) {
        std::fprintf(stderr, "no tray icon registered\n");
        return 1;
    }
    std::vector<double> times;
    const int runs = mireo::bench::iterations(10, 3);
    for (int i = 0; i < runs; ++i) {
        if (!HostDriver::spin_until([&] { return desktop.desktop_facts().tray; })) {
            std::fprintf(stderr, "run %d: the tray did not come back\n", i);
            return 1;
        }
        std::string error;
        if (!click_tray_entry(items.back(), "Ghost: clicks pass through", &error) ||
            !HostDriver::spin_until([&] { return desktop.desktop_facts().ghost; })) {
            std::fprintf(stderr, "run %d: no ghost from the tray (%s)\n", i, error.c_str());
            return 1;
        }
        const auto left = std::chrono::steady_clock::now();
        watcher.set_host_registered(false);
        if (!HostDriver::spin_until([&] { return !desktop.desktop_facts().ghost; }, std::chrono::seconds(10))) {
            std::fprintf(stderr, "run %d: the ghost outlived its tray for 10 s\n", i);
            return 1;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - left).count();
        if (i > 0) times.push_back(ms);
        std::fprintf(stderr, "run %d: %.1f ms\n", i, ms);
        watcher.set_host_registered(true);
    }
    std::ranges::sort(times);
    std::printf("ghost.end_after_tray_host_left_median %.1f ms\n", times[times.size() / 2]);
}
