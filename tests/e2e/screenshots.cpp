// Takes screenshots of the real window for a person to look at: every screen of the tour in screens.hpp (the
// set-up steps, chat with every kind of bubble, the pop-ups, Settings at the top, after a connection test, at its
// middle and at the bottom, the video turned off) and the panel shown when the avatar site cannot be reached. Run
// inside scripts/desktop-session.sh; writes <out>/<screen>.png into the folder given as the first argument.
#include <cstdio>
#include <string>

#include "driver.hpp"
#include "fakes.hpp"
#include "screens.hpp"

using namespace mireo::e2e;

namespace {

// Moves the pointer off the page so no tooltip covers it, gives the page time to paint (an X window that was never
// activated shows a stale frame under Xvfb), and writes <out>/<name>.png.
void shot(HostDriver& host, const std::string& out, const std::string& name) {
    run_capture({"xdotool", "mousemove", "0", "0"});
    run_capture({"xdotool", "windowactivate", "--sync", std::to_string(host.xid())});
    HostDriver::spin_until([] { return false; }, std::chrono::milliseconds(1500));
    run_capture({"import", "-window", std::to_string(host.xid()), out + "/" + name + ".png"});
    std::printf("%s/%s.png\n", out.c_str(), name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string out = argc > 1 ? argv[1] : "out";
    const std::string home = use_fresh_home();
    FakeWidget widget;
    FakeGateway gateway(false);
    int dead_port = 0;
    { FakeGateway probe(false); dead_port = probe.port(); }  // a port nothing listens on any more

    {
        HostDriver host(widget_override(widget));
        const auto at = [&](const std::string& name) { shot(host, out, name); };
        tour_first_start(host, gateway, home, at);
        tour_conversation(host, gateway, at);
        tour_companion(host, gateway, at);
        mireo::link::testing::FakeLinkGateway link;
        tour_asks(host, link, at);
        tour_keyboard_focus(host, at);
    }
    {
        HostDriver host(widget_override("http://127.0.0.1:" + std::to_string(dead_port)));
        tour_unreachable_avatar(host, gateway, [&](const std::string& name) { shot(host, out, name); });
    }
}
