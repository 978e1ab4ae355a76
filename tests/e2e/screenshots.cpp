// Takes screenshots of the real window for a person to look at: onboarding (its last step shows the colour emoji),
// a conversation with a reply bubble, the volume popover, the settings dialog in the default 360 x 640 window, and
// the panel shown when the avatar site cannot be reached. Run inside scripts/desktop-session.sh; writes PNGs to the
// folder given as the first argument.
#include <cstdio>
#include <string>

#include "driver.hpp"
#include "fakes.hpp"

using namespace mireo::e2e;

namespace {

std::string widget_override(const std::string& base) {
    return "localStorage.setItem('mireo-test-widget-base', '" + base + "'); localStorage.setItem('mireo-test-api-base', '" +
           base + "');";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string out = argc > 1 ? argv[1] : "out";
    use_fresh_home();
    FakeWidget widget;
    FakeGateway gateway(false);
    gateway.set_reply({{"Hi! I'm **Ava**. ", "Here is what I can do:\n", "- answer questions\n", "- keep you company\n",
                        "Ask me anything. \xF0\x9F\x98\x8A"},
                       40});
    int dead_port = 0;
    { FakeGateway probe(false); dead_port = probe.port(); }  // a port nothing listens on any more

    {
        HostDriver host(widget_override(widget.base()));
        const auto shot = [&](const std::string& name) {
            // Move the pointer off the page so no tooltip covers it, and give the page time to paint.
            // An X window that was never activated shows a stale frame under Xvfb.
            run_capture({"xdotool", "mousemove", "0", "0"});
            run_capture({"xdotool", "windowactivate", "--sync", std::to_string(host.xid())});
            HostDriver::spin_until([] { return false; }, std::chrono::milliseconds(1500));
            run_capture({"import", "-window", std::to_string(host.xid()), out + "/" + name + ".png"});
            std::printf("%s/%s.png\n", out.c_str(), name.c_str());
        };

        host.wait_for("document.getElementById('onboarding-overlay').classList.contains('open')");
        HostDriver::spin_until([] { return false; }, std::chrono::milliseconds(2500));  // the overlay fades in
        shot("onboarding");
        host.click("#ob-next-0");
        host.type_into("#ob-openclaw", gateway.base());
        host.click("#ob-next-1");
        host.wait_for("document.activeElement.id === 'ob-finish'");
        shot("onboarding-step2");
        host.click("#ob-finish");
        host.wait_for("document.getElementById('status-dot').classList.contains('connected')");
        host.type_into("#msg-input", "Hello! What can you do?");
        host.press_key("Return");
        host.wait_for("document.querySelectorAll('#messages .msg.agent').length === 1");
        shot("conversation");
        host.click("#volume-btn");
        shot("volume-popover");
        host.press_key("Escape");
        host.click("#settings-btn");
        host.wait_for("document.getElementById('settings-overlay').classList.contains('open')");
        const auto size = host.eval("return innerWidth + 'x' + innerHeight;").get<std::string>();
        shot("settings-" + size);
    }
    {
        // The avatar site cannot be reached: the page's own panel, not the engine's error page.
        HostDriver host(widget_override("http://127.0.0.1:" + std::to_string(dead_port)));
        host.wait_for("document.getElementById('avatar-unreachable').classList.contains('visible')");
        HostDriver::spin_until([] { return false; }, std::chrono::milliseconds(1500));
        run_capture({"xdotool", "mousemove", "0", "0"});
        run_capture({"xdotool", "windowactivate", "--sync", std::to_string(host.xid())});
        HostDriver::spin_until([] { return false; }, std::chrono::milliseconds(1500));
        run_capture({"import", "-window", std::to_string(host.xid()), out + "/avatar-unreachable.png"});
        std::printf("%s/avatar-unreachable.png\n", out.c_str());
    }
}
