// Looks where users see them: the real window (WebKitGTK draws it, not Chromium) walked through every screen it
// can show, each checked by the same contrast and layout checks the page suite runs in Chromium
// (tests/page/looks-checks.js); the settings' select read back from the screen itself; the line of a connection
// test in view once it appears.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "driver.hpp"
#include "fakes.hpp"
#include "screens.hpp"

using namespace mireo::e2e;
using nlohmann::json;

namespace {

std::string looks_checks() {
    std::ifstream in(MIREO_LOOKS_CHECKS);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the checks found on the current screen: { checked, failures }.
json check_screen(HostDriver& host) {
    return host.eval(looks_checks() + R"(
        const contrast = mireoLooks.contrastFailures();
        const layout = mireoLooks.layoutFailures();
        return { checked: contrast.checked, failures: [...contrast.failures, ...layout.failures] };)");
}

bool in_view(HostDriver& host, const std::string& id) {
    return host.eval(looks_checks() + "return mireoLooks.inView(document.getElementById('" + id + "'));") == true;
}

struct Rgb {
    int r = 0, g = 0, b = 0;
};

double luminance(const Rgb& c) {
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

double contrast(const Rgb& a, const Rgb& b) {
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The colours the window shows inside the element's box, less `inset` pixels on every side and `right` more on
// the right (where an arrow or icon sits): the most frequent one, its background, and the one of most contrast
// to that, its text. Read from a capture of the window as the X server has it.
std::pair<Rgb, Rgb> drawn_colours(HostDriver& host, const std::string& selector, int inset, int right) {
    const json box = host.eval("const el = document.querySelector('" + selector +
                               "'); el.scrollIntoView({ block: 'center' }); const r = el.getBoundingClientRect();"
                               " return [r.left, r.top, r.width, r.height];");
    int view_x = 0, view_y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(host.app().web_view()), GTK_WIDGET(host.app().window()), 0, 0,
                                     &view_x, &view_y);
    const int x = view_x + static_cast<int>(std::ceil(box[0].get<double>())) + inset;
    const int y = view_y + static_cast<int>(std::ceil(box[1].get<double>())) + inset;
    const int w = static_cast<int>(box[2].get<double>()) - 2 * inset - right;
    const int h = static_cast<int>(box[3].get<double>()) - 2 * inset;
    // An X window that was not activated since it changed can show a stale frame: activate, let a frame pass.
    run_capture({"xdotool", "mousemove", "0", "0"});
    run_capture({"xdotool", "windowactivate", "--sync", std::to_string(host.xid())});
    wait_until_settled(host);
    HostDriver::spin_until([] { return false; }, 500ms);
    const std::string capture = std::string(std::getenv("HOME")) + "/window.png";
    run_capture({"import", "-window", std::to_string(host.xid()), capture});
    const std::string pixels = run_capture({"convert", capture, "-crop",
                                            std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) +
                                                "+" + std::to_string(y),
                                            "+repage", "txt:-"});
    std::map<std::tuple<int, int, int>, int> counts;
    static const std::regex colour("#([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})");
    std::istringstream lines(pixels);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (line.rfind("#", 0) == 0 || !std::regex_search(line, m, colour)) continue;
        ++counts[{std::stoi(m[1], nullptr, 16), std::stoi(m[2], nullptr, 16), std::stoi(m[3], nullptr, 16)}];
    }
    if (counts.empty()) {
        ADD_FAILURE() << "no pixels read for " << selector;
        return {};
    }
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    const Rgb background{std::get<0>(most->first), std::get<1>(most->first), std::get<2>(most->first)};
    Rgb text = background;
    for (const auto& [c, n] : counts) {
        const Rgb candidate{std::get<0>(c), std::get<1>(c), std::get<2>(c)};
        if (contrast(candidate, background) > contrast(text, background)) text = candidate;
    }
    return {background, text};
}

std::string hex(const Rgb& c) {
    char out[8];
    std::snprintf(out, sizeof out, "#%02x%02x%02x", c.r, c.g, c.b);
    return out;
}

class Looks : public ::testing::Test {
protected:
    void SetUp() override { home = use_fresh_home(); }
    std::string home;
};

// The same tour in each of these languages (gettext's names): German's long words, Chinese's glyphs.
class LooksIn : public Looks, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        Looks::SetUp();
        setenv("LANG", "C.UTF-8", 1);
        setenv("LANGUAGE", GetParam(), 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
    }
};

}  // namespace

TEST_F(Looks, TheSettingsSelectIsReadableOnScreenAndATestsLineShowsInTheDialog) {
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    HostDriver host(widget_override(widget));
    host.use_gateway(gateway.base());
    host.open_settings();
    for (const std::string choice : {"gateway", "mireo"}) {
        host.eval("document.getElementById('cfg-memory').value = '" + choice + "'; return true;");
        // The text of the closed select, left of its arrow, against the select's own background.
        const auto [background, text] = drawn_colours(host, "#cfg-memory", 3, 30);
        EXPECT_GE(contrast(text, background), 4.5)
            << choice << ": text " << hex(text) << " on " << hex(background) << " = " << contrast(text, background);
    }

    host.click("#cfg-test-connection");
    ASSERT_TRUE(host.wait_for("document.getElementById('cfg-gateway-result').textContent.startsWith('Connected')"));
    EXPECT_EQ(host.eval("return document.getElementById('cfg-gateway-result').textContent;"),
              "Connected. Agent main answers.");
    EXPECT_TRUE(in_view(host, "cfg-gateway-result")) << "the line is below the visible part of the dialog's body";
}

TEST_P(LooksIn, EveryScreenOfTheRealWindowPassesTheContrastAndLayoutChecks) {
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    int dead_port = 0;
    {
        FakeGateway probe(false);
        dead_port = probe.port();
    }
    std::vector<std::string> seen, failures;
    // A result line is scrolled into view when it appears; on a later screen the dialog may have been scrolled
    // on, away from it, as a user does.
    std::map<std::string, std::string> line_before;
    const auto checker = [&](HostDriver& host) {
        return [&](const std::string& name) {
            seen.push_back(name);
            const json r = check_screen(host);
            if (!r.is_object()) return failures.push_back(name + ": the checks did not run");
            // The avatar alone shows one text, its caption; every other screen shows several.
            const int least = name.find("compact-") != std::string::npos ? 1 : 3;
            if (r["checked"].get<int>() < least) failures.push_back(name + ": only " + r["checked"].dump() + " texts found");
            for (const auto& f : r["failures"]) failures.push_back(name + ": " + f.get<std::string>());
            // Each stop of the keyboard's tour shows its focus.
            if (name.rfind("focus-", 0) == 0) {
                const json ring = host.eval(looks_checks() + "return mireoLooks.focusRingFailures().failures;");
                for (const auto& f : ring) failures.push_back(name + ": " + f.get<std::string>());
            }
            for (const std::string line : {"ob-gateway-result", "cfg-gateway-result"}) {
                const json state = host.eval("const el = document.getElementById('" + line +
                                             "'); return [el.textContent, el.textContent !== '' && el.checkVisibility()];");
                const std::string text = state[0].get<std::string>();
                const bool appeared = state[1] == true && text != line_before[line];
                line_before[line] = text;
                if (appeared && !in_view(host, line)) failures.push_back(name + ": #" + line + " is out of view");
            }
        };
    };
    {
        HostDriver host(widget_override(widget));
        tour_first_start(host, gateway, home, checker(host));
        tour_conversation(host, gateway, checker(host));
        tour_companion(host, gateway, checker(host));
        mireo::link::testing::FakeLinkGateway link;
        tour_asks(host, link, checker(host));
        tour_keyboard_focus(host, checker(host));
    }
    {
        HostDriver host(widget_override("http://127.0.0.1:" + std::to_string(dead_port)));
        tour_unreachable_avatar(host, gateway, checker(host));
    }
    const auto focus_stops = std::count_if(seen.begin(), seen.end(), [](const std::string& s) { return s.rfind("focus-", 0) == 0; });
    EXPECT_EQ(seen.size() - focus_stops, 39u) << "screens checked: " << json(seen).dump();
    // The keyboard's tour: the full window's stops (top bar, avatar, reply and its actions, the line's link and
    // Send again, the message box's row) and the avatar alone's.
    EXPECT_GE(focus_stops, 20) << "focus stops checked: " << json(seen).dump();
    std::string all;
    for (const auto& f : failures) all += "\n  " + f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures:" << all;
}

INSTANTIATE_TEST_SUITE_P(Languages, LooksIn, ::testing::Values("en", "de", "zh_CN"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });
