// Takes screenshots of the real window for a person to look at: onboarding, a conversation with a reply bubble,
// the settings dialog and the volume popover. Run inside scripts/desktop-session.sh; writes PNGs to the folder
// given as the first argument.
#include <cstdio>
#include <string>

#include "driver.hpp"
#include "fakes.hpp"

using namespace mireo::e2e;

int main(int argc, char** argv) {
    const std::string out = argc > 1 ? argv[1] : "out";
    use_fresh_home();
    FakeWidget widget;
    FakeGateway gateway(false);
    gateway.set_reply({{"Hi! I'm **Ava**. ", "Here is what I can do:\n", "- answer questions\n", "- keep you company\n",
                        "Ask me anything."},
                       40});
    HostDriver host("localStorage.setItem('mireo-test-widget-base', '" + widget.base() +
                    "'); localStorage.setItem('mireo-test-api-base', '" + widget.base() + "');");
    const auto shot = [&](const std::string& name) {
        // Move the pointer off the page so no tooltip covers it, and give the page time to paint.
        run_capture({"xdotool", "mousemove", "0", "0"});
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
    host.click("#ob-finish");
    host.wait_for("document.getElementById('status-dot').classList.contains('connected')");
    host.type_into("#msg-input", "Hello! What can you do?");
    host.press_key("Return");
    host.wait_for("document.querySelectorAll('#messages .msg.agent').length === 1");
    shot("conversation");
    host.click("#volume-btn");
    shot("volume-popover");
    host.press_key("Escape");
    host.eval("document.getElementById('volume-backdrop').click();");
    host.click("#settings-btn");
    host.wait_for("document.getElementById('settings-overlay').classList.contains('open')");
    shot("settings");
}
