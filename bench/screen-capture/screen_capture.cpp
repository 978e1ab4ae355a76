// Press to picture: a click on the screen button (through the X server, as a user gives it) to the picture's
// thumbnail loaded above the message box, in the real host on the X11 path; median of 7 after one to warm up (2 in the short mode).
// Run through bench/screen-capture/run.sh, which gives it a 1920 x 1080 screen.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "driver.hpp"
#include "fakes.hpp"
#include "screen_test_support.hpp"
#include "../common/short_mode.hpp"

using namespace mireo::e2e;

int main() {
    use_fresh_home();
    RootPattern screen;  // something on the screen to picture
    HostDriver host;
    host.skip_onboarding();
    const std::string id = std::to_string(host.xid());
    std::vector<double> times;
    const int runs = mireo::bench::iterations(8, 3);
    for (int i = 0; i < runs; ++i) {
        host.eval("mireoPage.hideScreenPicture(); window.__shownAt = 0;"
                  "mireoPage.ui.screenPictureImg.addEventListener('load', () => { window.__shownAt = Date.now(); }, { once: true });");
        const auto at = host.eval("const r = mireoPage.ui.screenBtn.getBoundingClientRect();"
                                  "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
        run_capture({"xdotool", "windowactivate", "--sync", id});
        run_capture({"xdotool", "mousemove", "--window", id, std::to_string(at[0].get<int>()),
                     std::to_string(at[1].get<int>())});
        const double pressed = epoch_ms();
        // Without --delay 0, xdotool waits 100 ms after the click before it exits, and its button events reach the
        // window only then (measured: the page's pointerdown came 100-130 ms after this point, 4-8 ms with it).
        run_capture({"xdotool", "click", "--delay", "0", "1"});
        if (!host.wait_for("window.__shownAt > 0", std::chrono::seconds(10))) {
            std::fprintf(stderr, "run %d: no thumbnail within 10 s\n", i);
            return 1;
        }
        const double shown = host.eval("return window.__shownAt;").get<double>();
        if (i > 0) times.push_back(shown - pressed);
        std::fprintf(stderr, "run %d: %.0f ms (%dx%d screen)\n", i, shown - pressed, screen.width(), screen.height());
    }
    std::ranges::sort(times);
    std::printf("screen_capture.press_to_thumbnail_1080p_median %.0f ms\n", times[times.size() / 2]);
}
