#include "driver.hpp"

#include <gtest/gtest.h>
// After gtest: X11 headers define macros (None, Bool) that collide with it.
#include <gdk/gdkx.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace mireo::e2e {

OutputCapture::OutputCapture(const std::string& path)
    : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)), out_(dup(1)), err_(dup(2)) {
    fflush(stdout);
    fflush(stderr);
    dup2(fd_, 1);
    dup2(fd_, 2);
}

OutputCapture::~OutputCapture() {
    fflush(stdout);
    fflush(stderr);
    dup2(out_, 1);
    dup2(err_, 2);
    close(out_);
    close(err_);
    close(fd_);
}

void expect_nowhere_under(const std::string& folder, const std::string& text, const std::string& what) {
    ASSERT_FALSE(text.empty());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().string().find("/keyrings/") != std::string::npos) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(content.find(text), std::string::npos) << what << " found in " << entry.path();
    }
}

namespace {

void add_start_script(WebKitWebView* view, const std::string& source) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_autoptr(WebKitUserScript) script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
}

}  // namespace

OwnLoopbackPort::OwnLoopbackPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("no loopback port of the test's own: ") + std::strerror(errno));
    port_ = ntohs(address.sin_port);
}

OwnLoopbackPort::~OwnLoopbackPort() {
    if (fd_ >= 0) close(fd_);
}

std::string OwnLoopbackPort::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

void keep_gateway_address_for_program(const std::string& home, const std::string& address) {
    // WebKit's local storage for the page's origin: one SQLite table, values in UTF-16LE.
    const std::string folder = home + "/.local/share/mireo/localstorage";
    std::filesystem::create_directories(folder);
    const std::string value = nlohmann::json{{"openclaw", address}}.dump();
    std::string hex;
    for (const char c : value) {
        char unit[5];
        std::snprintf(unit, sizeof unit, "%02x00", static_cast<unsigned char>(c));
        hex += unit;
    }
    int status = -1;
    run_capture({"sqlite3", folder + "/mireo_localhost_0.localstorage",
                 "CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON "
                 "CONFLICT FAIL); INSERT INTO ItemTable VALUES ('mireo-config', X'" + hex + "');"},
                &status);
    ASSERT_EQ(status, 0) << "the program's settings could not be written";
}

std::string use_fresh_home() {
    char tmpl[] = "/tmp/mireo-e2e.XXXXXX";
    const std::string home = mkdtemp(tmpl);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    // A new user's machine has nothing of Mireo in the keyring either: the desktop's keyring outlives the tests
    // that ran in it before, and a token one of them left would make this one no first start.
    run_capture({"secret-tool", "clear", "service", "com.semblanco.mireo"});
    return home;
}

HostDriver::HostDriver(std::string extra_start_script) {
    host::gtk::AppOptions options;
    options.mock_capture_devices = true;
    auto created = host::gtk::App::create(options);
    if (!created) throw std::runtime_error("app did not start: " + created.error().text);
    app_ = std::move(created).value();
    // Before the page's first load goes anywhere (the loop has not turned yet): settings with no gateway address
    // of their own get this driver's. Read as well as written: where the data folder cannot hold the web storage,
    // WebKit drops what was written a moment later, and a page that read its settings after that would have gone
    // to the default address.
    const std::string own_address = own_gateway_.address();
    add_start_script(app_->web_view(),
                     "try { const own = " + nlohmann::json(own_address).dump() + "; "
                     "const withOwn = (raw) => { let c; try { c = JSON.parse(raw || '{}'); } catch (e) { return raw; } "
                     "if (!c || typeof c !== 'object' || Array.isArray(c) || c.openclaw) return raw; "
                     "c.openclaw = own; return JSON.stringify(c); }; "
                     "const stored = localStorage.getItem('mireo-config'); "
                     "if (withOwn(stored) !== stored) localStorage.setItem('mireo-config', withOwn(stored)); "
                     "const getItem = Storage.prototype.getItem; "
                     "Storage.prototype.getItem = function (key) { const v = getItem.call(this, key); "
                     "return key === 'mireo-config' && this === window.localStorage ? withOwn(v) : v; }; "
                     "} catch (e) {}");
    // Added before the loop turns too, so the first document runs it (no reload: under load a reload issued here
    // could land after the first load had finished, and wipe the page under the test's first steps).
    if (!extra_start_script.empty()) add_start_script(app_->web_view(), extra_start_script);
    add_start_script(app_->web_view(), "window.__driverStartScripts = true;");
    wait_for_load();
    if (eval("return window.__driverStartScripts === true;") != true)
        throw std::runtime_error("the page's first document started without the driver's start scripts");
}

HostDriver::~HostDriver() {
    app_.reset();
    // Let the web view's teardown reach the web and network processes (storage is flushed then).
    spin_until([] { return false; }, 300ms);
}

bool HostDriver::spin_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Never block for long: a timer makes sure pred() is looked at again soon.
        const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        if (GSource* s = g_main_context_find_source_by_id(nullptr, tick)) g_source_destroy(s);
    }
    return true;
}

void HostDriver::wait_for_load() {
    // The first load starts WebKit's web and network processes: on a machine whose cores are both busy that alone
    // has taken over 15 s.
    const bool loaded = spin_until([this] { return !webkit_web_view_is_loading(app_->web_view()); }, 60s);
    ASSERT_TRUE(loaded) << "the page did not finish loading";
    // The page's start-up (token read from the keyring, onboarding or avatar) settles pageReady; a test that
    // began before it would race the page.
    const auto settled = eval("if (typeof window.mireoPage !== 'undefined') await mireoPage.pageReady; return true;");
    ASSERT_EQ(settled, true) << "the page's start-up did not settle";
}

void HostDriver::skip_onboarding() {
    if (eval("return document.getElementById('onboarding-overlay').classList.contains('open');") == true)
        click("#ob-skip");
    ASSERT_TRUE(wait_for("!document.getElementById('onboarding-overlay').classList.contains('open')"));
}

void HostDriver::open_settings() {
    click("#settings-btn");
    ASSERT_TRUE(wait_for("document.getElementById('settings-overlay').classList.contains('open')"));
}

void HostDriver::use_gateway(const std::string& base, const std::string& token) {
    skip_onboarding();
    open_settings();
    type_into("#cfg-openclaw", base);
    type_into("#cfg-token", token);
    click("#settings-save");
    ASSERT_TRUE(wait_for("!document.getElementById('settings-overlay').classList.contains('open')"));
}

void HostDriver::send(const std::string& text) {
    type_into("#msg-input", text);
    press_key("Return");
}

nlohmann::json HostDriver::eval(const std::string& body, std::chrono::milliseconds timeout) {
    // Shared with the callback: an answer that comes after the time-out writes here, never into a stack frame
    // that is gone.
    struct Result {
        bool done = false;
        std::string json, error;
    };
    auto result = std::make_shared<Result>();
    webkit_web_view_call_async_javascript_function(
        app_->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<Result>> box(static_cast<std::shared_ptr<Result>*>(data));
            Result& r = **box;
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
            if (error) {
                r.error = error->message;
            } else if (value && !jsc_value_is_undefined(value)) {
                g_autofree char* text = jsc_value_to_json(value, 0);
                r.json = text ? text : "null";
            } else {
                r.json = "null";
            }
            r.done = true;
        },
        new std::shared_ptr<Result>(result));
    if (!spin_until([&] { return result->done; }, timeout)) {
        ADD_FAILURE() << "script did not finish: " << body;
        return nullptr;
    }
    if (!result->error.empty()) {
        ADD_FAILURE() << "script failed: " << result->error << "\n  in: " << body;
        return nullptr;
    }
    return nlohmann::json::parse(result->json, nullptr, false);
}

bool HostDriver::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto v = eval("return !!(" + expression + ");");
        if (v == true) return true;
        spin_until([] { return false; }, 50ms);
    }
    ADD_FAILURE() << "timed out waiting for: " << expression;
    return false;
}

void HostDriver::click(const std::string& selector) {
    const std::string id = std::to_string(xid());
    run_capture({"xdotool", "windowactivate", "--sync", id});
    // Wait until the element is shown, has stopped moving (steps and dialogs slide in) and is what a click at its
    // middle hits. A scroll made here must also reach the screen before the click: WebKit hands the position it
    // last drew back to the page when a mouse event comes, so under load a click right after scrollIntoView found
    // the box scrolled back and missed. So the position counts only once two frames have been drawn after the
    // scroll; frames that have not come within 5 s (a machine loaded far past its cores has taken over a second)
    // mean asking again, never clicking on an undrawn position.
    const std::string where = "const el = document.querySelector(" + nlohmann::json(selector).dump() +
                              "); if (!el) return null; el.scrollIntoView({ block: 'nearest' });"
                              " const drawn = await Promise.race([new Promise((done) => requestAnimationFrame(() =>"
                              " requestAnimationFrame(() => done(true)))), new Promise((late) => setTimeout(() => late(false), 5000))]);"
                              " if (!drawn) return null;"
                              " const r = el.getBoundingClientRect(); if (!r.width || !r.height) return null;"
                              " const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);"
                              " const hit = document.elementFromPoint(x, y);"
                              " if (!hit || (hit !== el && !el.contains(hit) && !(el.labels && [...el.labels].some((l) => l.contains(hit))))) return null;"
                              " return [x, y];";
    nlohmann::json at, before;
    const bool settled = spin_until([&] {
        before = at;
        at = eval(where);
        if (!at.is_array() || at != before) {
            spin_until([] { return false; }, 80ms);
            return false;
        }
        return true;
    }, 30s);
    ASSERT_TRUE(settled) << "no visible, settled element " << selector;
    // WebKit hands mouse and key events to the page on queues of their own: under load a key pressed right after a
    // click (Escape to close the pop-up the click was in) overtook it, and the click then landed on what the key
    // had closed. So a click ends once the page has had it (its mouseup), or after a bound for a click whose
    // mouseup the page never sees (one that leads away from the page).
    const auto clicks_seen = [this] {
        const nlohmann::json n = eval(
            "if (window.__driverClicks === undefined) { window.__driverClicks = 0;"
            " addEventListener('mouseup', () => { window.__driverClicks += 1; }, true); }"
            " return window.__driverClicks;");
        return n.is_number() ? n.get<int>() : -1;
    };
    const int before_click = clicks_seen();
    // No --sync: it waits for the pointer to move, which never happens when it is already there.
    run_capture({"xdotool", "mousemove", "--window", id, std::to_string(at[0].get<int>()),
                 std::to_string(at[1].get<int>()), "click", "1"});
    spin_until([&] { return clicks_seen() != before_click; }, 5s);
}

void HostDriver::type_into(const std::string& selector, const std::string& text) {
    click(selector);
    const std::string field = "document.querySelector(" + nlohmann::json(selector).dump() + ")";
    ASSERT_TRUE(wait_for("document.activeElement === " + field));
    // The field is emptied first and seen empty, so that the wait below can only end once the whole text has
    // arrived: a field that already held the same text (a token filled in from the keyring) ended it at once, and
    // a click right after then saved only the keys that had come so far.
    bool emptied = false;
    for (int tries = 0; tries < 3 && !emptied; ++tries) {
        run_capture({"xdotool", "key", "ctrl+a", "BackSpace"});
        emptied = spin_until([&] { return eval("return " + field + ".value === '';") == true; }, 1s);
    }
    ASSERT_TRUE(emptied) << selector << " could not be emptied";
    run_capture({"xdotool", "type", "--delay", "5", text});
    // WebKit hands key events to the page one at a time and mouse events on their own queue: wait until the
    // text has arrived, or a click right after could overtake the last keys.
    ASSERT_TRUE(wait_for(field + ".value === " + nlohmann::json(text).dump()))
        << selector << " holds "
        << eval("const f = " + field + "; return f.type === 'password' ? f.value.length + ' characters' : f.value;");
}

void HostDriver::press_key(const std::string& key) {
    run_capture({"xdotool", "key", key});
    spin_until([] { return false; }, 100ms);
}

unsigned long HostDriver::xid() {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(app_->window()));
    return w ? gdk_x11_window_get_xid(w) : 0;
}

std::string HostDriver::net_wm_state() {
    gdk_display_sync(gdk_display_get_default());
    return run_capture({"xprop", "-id", std::to_string(xid()), "_NET_WM_STATE"});
}

std::string run_capture(const std::vector<std::string>& argv, int* exit_status) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    g_autofree char* out = nullptr;
    g_autoptr(GError) error = nullptr;
    int status = 0;
    if (!g_spawn_sync(nullptr, args.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                      nullptr, &out, nullptr, &status, &error)) {
        ADD_FAILURE() << "cannot run " << argv[0] << ": " << error->message;
        return {};
    }
    if (exit_status) *exit_status = g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
    return out ? out : "";
}

std::string install_browser_recorder(const std::string& home) {
    const std::string record = home + "/opened.txt", recorder = home + "/browser.sh";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record << "'\n";
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    // xdg-open asks the desktop's default handlers first (a browser installed here registers itself), then
    // $BROWSER: make the recorder both.
    setenv("BROWSER", recorder.c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    std::filesystem::create_directories(home + "/.local/share/applications");
    std::filesystem::create_directories(home + "/.config");
    std::ofstream(home + "/.local/share/applications/recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(home + "/.config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n"
           "x-scheme-handler/mailto=recorder.desktop\n";
    return record;
}

std::vector<std::string> recorded_addresses(const std::string& record) {
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::optional<std::string> keyring_token() {
    int status = 0;
    const std::string out =
        run_capture({"secret-tool", "lookup", "service", "com.semblanco.mireo", "account", "gateway-token"}, &status);
    if (status != 0) return std::nullopt;
    return out;
}

void clear_keyring_token() {
    run_capture({"secret-tool", "clear", "service", "com.semblanco.mireo", "account", "gateway-token"});
}

}  // namespace mireo::e2e
