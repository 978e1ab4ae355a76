// Takes screenshots of the real window for a person to look at: onboarding (its last step shows the colour emoji),
// a conversation with a reply bubble, a long reply scrolled to its middle, the volume popover, the settings dialog
// in the default 360 x 640 window, and the panel shown when the avatar site cannot be reached. Run inside scripts/desktop-session.sh; writes PNGs to the
// folder given as the first argument.
#include <cstdio>
#include <string>
#include <vector>

#include "driver.hpp"
#include "fakes.hpp"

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
    use_fresh_home();
    FakeWidget widget;
    FakeGateway gateway(false);
    gateway.set_reply({{"Hi! I'm **Ava**. ", "Here is what I can do:\n", "- answer questions\n", "- keep you company\n",
                        "Ask me anything. \xF0\x9F\x98\x8A"},
                       40});
    int dead_port = 0;
    { FakeGateway probe(false); dead_port = probe.port(); }  // a port nothing listens on any more

    {
        HostDriver host(widget_override(widget));
        const auto shot = [&](const std::string& name) { ::shot(host, out, name); };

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
        // A reply long enough to be drawn in blocks, most of them skipped while out of view, scrolled to its middle.
        std::vector<std::string> fragments;
        for (int i = 0; i < 60; ++i) {
            std::string part;
            for (int j = 0; j < 25; ++j)
                part += "Paragraph " + std::to_string(i * 25 + j) + " has **bold** and `code` in it. It goes on.\n\n";
            fragments.push_back(part);
        }
        gateway.set_reply({fragments, 5});
        host.send("Tell me a long story");
        host.wait_for("document.querySelectorAll('#messages .msg.agent .msg-actions').length === 2", std::chrono::seconds(60));
        host.eval("const list = document.getElementById('messages'); list.scrollTop = list.scrollHeight / 2; return true;");
        shot("long-reply-middle");
        host.eval("const list = document.getElementById('messages'); list.scrollTop = list.scrollHeight; return true;");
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
        shot(host, out, "avatar-unreachable");
    }
}
