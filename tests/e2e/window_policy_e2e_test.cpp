// The window stays the app's: its main view never leaves the app page, capture devices go to known documents
// only, the content policy holds, memory stays bounded against large answers and idle readers, and nothing of
// the host's connections reaches a child process.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "driver.hpp"
#include "fakes.hpp"

using namespace mireo::e2e;
using nlohmann::json;

namespace {

// A site that is not the app's: plain pages, a capture probe, a script, and answers built to stress the host.
class RemoteSite : public LoopbackHttp {
public:
    // 89 does not divide the 64 KiB block size: 65536 % 89 is 32, so a lost or repeated block
    // shifts the pattern and shows up. The page script in the large-answer test repeats this
    // number and must change with it.
    static constexpr size_t kPatternPeriod = 89;
    // Runs from '!' at 0 to 'y' at 88 and starts again at 89. All are one-byte characters, so the
    // page's string length equals the byte count.
    static char pattern_at(size_t i) { return static_cast<char>('!' + i % kPatternPeriod); }

    RemoteSite() {
        // A reader that pauses must not look like a dead peer to this server.
        server_.set_write_timeout(120, 0);
        server_.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>remote</title><p>not the app", "text/html");
        });
        server_.Get("/gum.html", [](const httplib::Request&, httplib::Response& res) {
            // Reports the outcome to the embedding page as 'granted' or the exception's name. The
            // tracks are stopped at once so the device is free for the next probe.
            res.set_content(R"(<!doctype html><script>
navigator.mediaDevices.getUserMedia({ audio: true }).then(
  (s) => { s.getTracks().forEach((t) => t.stop()); parent.postMessage({ source: 'semblanco-voice', event: 'test-gum', result: 'granted' }, '*'); },
  (e) => parent.postMessage({ source: 'semblanco-voice', event: 'test-gum', result: e.name }, '*'));
</script>)",
                            "text/html");
        });
        server_.Get("/evil.js", [this](const httplib::Request&, httplib::Response& res) {
            // Set on request, not on execution, so a test can tell a script that was blocked
            // before the fetch from one that was fetched and not run.
            script_fetched = true;
            res.set_content("window.__remoteScriptRan = true;", "text/javascript");
        });
        // Writes a line every 20 ms until the client goes away.
        server_.Post("/endless", [this](const httplib::Request& req, httplib::Response& res) {
            // The client's end of the connection. The host runs in this same process, so this
            // number leads to its socket among our own descriptors.
            client_port = req.remote_port;
            res.set_chunked_content_provider(
                "text/event-stream",
                [](size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    const std::string line = "data: tick\n\n";
                    return sink.write(line.data(), line.size());
                },
                [this](bool) { closed = true; });
        });
        // A body of `size` pattern bytes.
        server_.Post(R"(/bytes/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            const size_t size = std::stoull(req.matches[1]);
            // With a known size httplib announces the length and calls the provider again with a
            // growing offset until the body is complete or a write fails; the last callback runs
            // in either case.
            res.set_content_provider(
                size, "text/plain",
                [this](size_t offset, size_t length, httplib::DataSink& sink) {
                    // At most 64 KiB per call, so a client that stops reading blocks the write
                    // soon and bytes_sent stays close to what was really taken.
                    std::string block(std::min<size_t>(length, 64 * 1024), ' ');
                    for (size_t i = 0; i < block.size(); ++i) block[i] = pattern_at(offset + i);
                    if (!sink.write(block.data(), block.size())) return false;
                    // Counted only after a successful write. That includes bytes still in socket
                    // buffers, so the number can run somewhat ahead of what the client has read.
                    bytes_sent += block.size();
                    return true;
                },
                [this](bool) { closed = true; });
        });
        // A gateway that refuses the page (no CORS), then breaks its stream with an error event and keeps sending.
        server_.Options("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
        server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            // With exceptions off, a malformed body becomes a discarded value, which is no object
            // and so gets the plain JSON answer instead of the stream.
            const json body = json::parse(req.body, nullptr, false);
            if (!(body.is_object() && body.value("stream", false))) {
                res.set_content(R"({"choices":[{"message":{"role":"assistant","content":"Recovered."}}]})",
                                "application/json");
                return;
            }
            res.set_chunked_content_provider(
                "text/event-stream",
                [this](size_t, httplib::DataSink& sink) {
                    const auto send = [&](const std::string& s) {
                        if (!sink.write(s.data(), s.size())) return false;
                        bytes_sent += s.size();
                        return true;
                    };
                    // Zero doubles as "not sent yet". The value belongs to the site, not to the
                    // request, so a second streamed request to the same site would get only
                    // filler.
                    if (!error_sent_at) {
                        send("data: {\"choices\":[{\"delta\":{\"content\":\"Hello there.\"}}]}\n\n");
                        send("data: {\"error\":{\"message\":\"upstream failed\"}}\n\n");
                        error_sent_at = epoch_ms();
                    }
                    // An upper limit for a client that never hangs up: after roughly 800 fillers
                    // the server ends the stream itself.
                    if (bytes_sent > 50u * 1024 * 1024) {
                        sink.done();
                        return true;
                    }
                    // A line starting with a colon is a comment in an event stream: it costs the
                    // reader bytes but yields no event.
                    const std::string filler = ": " + std::string(64 * 1024, 'x') + "\n";
                    return send(filler);
                },
                [this](bool) {
                    // Stored before closed, so a test that has seen closed can read the time
                    // without waiting again.
                    closed_at = epoch_ms();
                    closed = true;
                });
        });
        start();
    }

    // Written by the server's worker threads and polled by the test thread, hence atomic.
    std::atomic<bool> script_fetched = false, closed = false;
    std::atomic<int> client_port = 0;
    std::atomic<size_t> bytes_sent = 0;
    std::atomic<double> error_sent_at = 0, closed_at = 0;
};

// The resident and peak resident memory of this process (the host runs in it), in MiB.
double status_mib(const char* field) {
    std::ifstream in("/proc/self/status");
    // The field must include its colon. For "VmRSS:\t204800 kB" the number is parsed after the
    // tab, stops at the blank before kB, and gives 200.0. A missing field gives 0.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stod(line.substr(std::strlen(field) + 1)) / 1024.0;
    return 0;
}
// Writing 5 sets VmHWM back to the current resident size. Without it a peak from startup or an
// earlier step would count against the next measurement.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Every process below this one (the web, network and helper processes WebKit starts).
std::vector<int> descendants() {
    std::map<int, int> parent;
    DIR* dir = opendir("/proc");
    while (const dirent* e = readdir(dir)) {
        const int pid = std::atoi(e->d_name);
        // Names in /proc that are not numbers convert to 0 and are skipped here.
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name may itself hold blanks and parentheses, so the last one is searched
        // for: in "12 (a) b) S 7" the rest starts at "S 7". A process that has ended meanwhile
        // gives an empty line and is skipped.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    closedir(dir);
    std::vector<int> out;
    std::set<int> ours{getpid()};
    // Repeats until a pass adds nothing, because a child can have a lower pid than its parent.
    // With us at 100, a child 300 and its child 200, the first pass finds 300, the second 200, the
    // third ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent)
            if (ours.contains(ppid) && !ours.contains(pid)) {
                ours.insert(pid);
                out.push_back(pid);
                grew = true;
            }
    }
    return out;
}

std::string comm(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::vector<int> web_processes() {
    std::vector<int> out;
    // The kernel keeps 15 characters of a command name, so the last letter of WebKitWebProcess is
    // missing here.
    for (int pid : descendants())
        if (comm(pid).starts_with("WebKitWebProces")) out.push_back(pid);
    return out;
}

// The socket inode of this process's connection whose local port is `port`.
unsigned long socket_inode_with_local_port(int port) {
    DIR* dir = opendir("/proc/self/fd");
    unsigned long inode = 0;
    while (const dirent* e = readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        sockaddr_in local{};
        socklen_t n = sizeof local;
        // getsockname fails for descriptors that are not sockets, which filters them out. The dot
        // entries would convert to 0 and be taken for descriptor 0.
        if (e->d_name[0] == '.' || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) continue;
        struct stat st {};
        // The test server lives in this process too, but its end of the connection has the
        // server's port as local port, so only the client's end matches. The family is checked
        // first because other address types have no port at this place.
        if (local.sin_family == AF_INET && ntohs(local.sin_port) == port && fstat(fd, &st) == 0) inode = st.st_ino;
    }
    closedir(dir);
    return inode;
}

bool holds_socket(int pid, unsigned long inode) {
    const std::string dir_name = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(dir_name.c_str());
    // A process that has ended, or whose descriptors cannot be listed, counts as not holding the
    // socket.
    if (!dir) return false;
    bool found = false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    while (const dirent* e = readdir(dir)) {
        // readlink adds no terminator; the zeroed buffer and the size less one supply it.
        char target[256] = {};
        const std::string link = dir_name + "/" + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && wanted == target) found = true;
    }
    closedir(dir);
    return found;
}

class WindowPolicy : public ::testing::Test {
protected:
    // Runs before each test body, and so before any HostDriver is constructed.
    void SetUp() override { home = use_fresh_home(); }

    // Waits for the web view to take up and finish whatever the last script started.
    static void settle(HostDriver& host) {
        // The result is ignored on purpose: a refused navigation may never start loading. Without
        // this wait the next one could succeed at once, before the navigation had begun.
        HostDriver::spin_until([&] { return webkit_web_view_is_loading(host.app().web_view()); }, 1s);
        HostDriver::spin_until([&] { return !webkit_web_view_is_loading(host.app().web_view()); });
    }
    static bool still_the_same_page(HostDriver& host) {
        // The address alone would also match after a reload. The marker lives on the window object
        // and vanishes with its document, so it must be set before the step under test.
        return host.eval("return location.href === 'mireo://localhost/index.html' && window.__marker === 'kept';") ==
               true;
    }

    std::string home;
};

}  // namespace

TEST_F(WindowPolicy, TheMainViewNeverLeavesTheAppAndOnlyTheUsersClickSendsAWebAddressToTheBrowser) {
    const std::string record = install_browser_recorder(home);
    FakeWidget widget;
    RemoteSite site;
    HostDriver host(widget_override(widget));
    host.skip_onboarding();
    // The avatar frame loads its own site, and has done so before the top document is sent anywhere: a navigation
    // of the top document that WebKit lets go as far as its response stops the loads still under way, the
    // frame's among them (under load the widget then never said "ready").
    ASSERT_TRUE(host.wait_for("mireoPage.avatarReady === true"));
    ASSERT_GT(widget.frame_loads(), 0);
    host.eval("window.__marker = 'kept';");

    const auto opened = [&](const std::string& address) {
        const auto lines = recorded_addresses(record);
        return std::find(lines.begin(), lines.end(), address) != lines.end();
    };
    struct Case {
        const char* how;
        std::string script, address;
    };
    const std::string remote = site.base();
    // A script's navigation alone, of the page or of a frame, opens nothing (each is proven not to have reached the
    // browser by the user's click below, which does, and comes after them all).
    const Case by_script[] = {
        {"page script", "location.href = '" + remote + "/page.html?1';", remote + "/page.html?1"},
        {"window.open into the same window", "window.open('" + remote + "/page.html?2', '_self');",
         remote + "/page.html?2"},
        {"meta refresh", "const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=" +
                             remote + "/page.html?3'; document.head.appendChild(m);",
         remote + "/page.html?3"},
        {"anchor without target", "const a = document.createElement('a'); a.href = '" + remote +
                                      "/page.html?4'; document.body.appendChild(a); a.click(); a.remove();",
         remote + "/page.html?4"},
    };
    for (const Case& c : by_script) {
        // A script the test runs counts as the user's gesture for WebKit, and so does a timer it sets for up to a
        // second: the navigation is made after longer, as a page's or frame's own script makes it.
        host.eval("await new Promise((later) => setTimeout(later, 1200)); " + c.script);
        settle(host);
        EXPECT_TRUE(still_the_same_page(host)) << c.how;
    }
    // The user's click on a link of the page.
    host.eval("const a = document.createElement('a'); a.id = 'test-link'; a.textContent = 'a link'; a.href = '" + remote +
              "/page.html?clicked'; Object.assign(a.style, { position: 'fixed', top: '120px', left: '20px', zIndex: '100000',"
              " background: '#fff', padding: '8px' }); document.body.appendChild(a); return 0;");
    host.click("#test-link");
    EXPECT_TRUE(HostDriver::spin_until([&] { return opened(remote + "/page.html?clicked"); }))
        << "the user's click was not handed to the browser";
    settle(host);
    EXPECT_TRUE(still_the_same_page(host)) << "the click on the link";
    host.eval("document.getElementById('test-link').remove(); return 0;");
    for (const Case& c : by_script) EXPECT_FALSE(opened(c.address)) << c.how << ": handed to the browser without the user";

    // Other schemes are refused outright; a form cannot be submitted at all.
    const Case refused[] = {
        {"data: document", "location.href = 'data:text/html,<p>data</p>';", ""},
        {"local file", "location.href = 'file:///etc/hostname';", ""},
        {"form", "const f = document.createElement('form'); f.method = 'get'; f.action = '" + remote +
                     "/page.html?form'; document.body.appendChild(f); f.submit();",
         ""},
    };
    for (const Case& c : refused) {
        host.eval(c.script);
        settle(host);
        EXPECT_TRUE(still_the_same_page(host)) << c.how << ": " << host.eval("return [location.href, window.__marker];");
    }

    // After a real click inside it, the avatar frame cannot take the window.
    host.eval("document.getElementById('avatar-frame').contentWindow.postMessage({ type: 'test-escape', url: '" +
              remote + "/page.html?frame' }, '*');");
    host.click("#avatar-frame");
    EXPECT_TRUE(HostDriver::spin_until([&] { return opened(remote + "/page.html?frame"); }));
    settle(host);
    EXPECT_TRUE(still_the_same_page(host)) << "the avatar frame set top.location";

    const auto lines = recorded_addresses(record);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("form") != std::string::npos; }), 0);
    EXPECT_EQ(lines.size(), 2u) << "exactly the addresses of the user's clicks, each once";

    // An empty document commits without a response to hold it at; the app page takes its place again at once.
    host.eval("location.href = 'about:blank';");
    settle(host);
    host.wait_for_load();
    EXPECT_EQ(host.eval("return [location.href, typeof window.__HOST__];"), (json{"mireo://localhost/index.html", "object"}));

    // A reload stays within the app.
    host.eval("window.__marker = 'kept'; location.reload();");
    settle(host);
    host.wait_for_load();
    EXPECT_EQ(host.eval("return [location.href, typeof window.__HOST__, window.__marker === undefined];"),
              (json{"mireo://localhost/index.html", "object", true}));
}

TEST_F(WindowPolicy, CaptureDevicesOnlyForTheAppPageAndTheAvatarSite) {
    FakeWidget widget;
    RemoteSite site;
    HostDriver host(widget_override(widget));
    host.skip_onboarding();
    // The widget's page was served long before its script listens for messages; its "ready" says it does.
    ASSERT_TRUE(host.wait_for("mireoPage.avatarReady === true"));
    // Results are appended in order of arrival, and each step below waits for the next length
    // before it goes on, so indexes 0, 1 and 2 belong to known senders. The origin is filled in by
    // the browser, not by the sender.
    host.eval(R"(window.__gum = []; addEventListener('message', (e) => {
        if (e.data && e.data.event === 'test-gum') window.__gum.push([e.origin, e.data.result]); });)");

    EXPECT_EQ(host.eval(R"(try {
        const s = await navigator.mediaDevices.getUserMedia({ audio: true });
        const n = s.getAudioTracks().length; s.getTracks().forEach((t) => t.stop()); return 'granted ' + n;
      } catch (e) { return e.name; })"),
              "granted 1")
        << "the app page (voice mode)";

    host.eval("document.getElementById('avatar-frame').contentWindow.postMessage({ type: 'test-gum' }, '*');");
    ASSERT_TRUE(host.wait_for("window.__gum.length === 1"));
    EXPECT_EQ(host.eval("return window.__gum[0];"), (json{widget.base(), "granted"})) << "the avatar widget";

    // A frame of an unknown site.
    host.eval("const f = document.createElement('iframe'); f.src = '" + site.base() +
              "/gum.html'; document.body.appendChild(f);");
    ASSERT_TRUE(host.wait_for("window.__gum.length === 2"));
    EXPECT_EQ(host.eval("return window.__gum[1];"), (json{site.base(), "NotAllowedError"}));

    // The avatar frame sent elsewhere is no longer the avatar site.
    host.eval("document.getElementById('avatar-frame').contentWindow.postMessage({ type: 'test-go', url: '" +
              site.base() + "/gum.html' }, '*');");
    // The same frame element that was granted the microphone above now shows another site, so the
    // refusal depends on the document's origin and not on the element.
    ASSERT_TRUE(host.wait_for("window.__gum.length === 3"));
    EXPECT_EQ(host.eval("return window.__gum[2];"), (json{site.base(), "NotAllowedError"}));
}

TEST_F(WindowPolicy, OnlyThePageScriptRuns) {
    RemoteSite site;
    HostDriver host;
    // An appended inline script would run at once, while the remote one needs its load or error
    // event. Both flags are read after that wait, so a late run could not be missed.
    const json r = host.eval(R"(
        const out = {};
        try { out.eval = eval('1 + 1'); } catch (e) { out.eval = e.name; }
        try { out.fn = new Function('return 2')(); } catch (e) { out.fn = e.name; }
        const inline = document.createElement('script');
        inline.textContent = 'window.__inlineRan = true;';
        document.body.appendChild(inline);
        const remote = document.createElement('script');
        remote.src = ')" + site.base() + R"(/evil.js';
        out.remote = await new Promise((resolve) => { remote.onload = () => resolve('loaded'); remote.onerror = () => resolve('blocked'); document.body.appendChild(remote); });
        out.inlineRan = !!window.__inlineRan;
        out.remoteRan = !!window.__remoteScriptRan;
        return out;
    )");
    EXPECT_EQ(r, (json{{"eval", "EvalError"}, {"fn", "EvalError"}, {"remote", "blocked"}, {"inlineRan", false},
                       {"remoteRan", false}}));
    // Blocked is not enough: the request itself must not have reached the other site.
    EXPECT_FALSE(site.script_fetched.load());
    EXPECT_EQ(host.eval("return typeof __HOST__.core.invoke;"), "function") << "the page and its bridge still work";
}

TEST_F(WindowPolicy, BridgeCallsWithArgumentsThatCannotBeSentRejectAtOnce) {
    HostDriver host;
    // The race turns a call that is never answered into 'pending' after 2 s, so it fails its own
    // check instead of stalling the whole script. JSON has no form for a BigInt or a cycle and
    // none for a function. The last call is valid and shows that the bridge survived the others.
    const json r = host.eval(R"(
        const settle = (p) => Promise.race([p.then((v) => ['resolved', v], (e) => ['rejected', typeof e, String(e)]),
                                            new Promise((r) => setTimeout(() => r(['pending']), 2000))]);
        const cyclic = {}; cyclic.self = cyclic;
        return [
          await settle(__HOST__.core.invoke('http_post', { url: 1n })),
          await settle(__HOST__.core.invoke('http_post', cyclic)),
          await settle(__HOST__.core.invoke('http_post', () => 1)),
          await settle(__HOST__.core.invoke(Symbol('x'))),
          await settle(__HOST__.core.invoke('get_gateway_token')),
        ];
    )");
    ASSERT_EQ(r.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r[i][0], "rejected") << r[i];
        EXPECT_EQ(r[i][1], "string") << r[i];
        // The fourth call fails for its command name, not its arguments, and has a message of its
        // own, checked below.
        if (i < 3) {
            EXPECT_NE(r[i][2].get<std::string>().find("cannot be sent to the host"), std::string::npos) << r[i];
        }
    }
    EXPECT_EQ(r[3][2], "command Symbol(x) not found");
    EXPECT_EQ(r[4][0], "resolved");
}

TEST_F(WindowPolicy, AKilledWebProcessInheritsNoConnectionAndTheStreamCloses) {
    RemoteSite site;
    HostDriver host;
    host.eval("window.__ticks = 0; __HOST__.core.stream('http_post_stream', { url: '" + site.base() +
              "/endless', headers: '{}', body: '' }, () => { window.__ticks++; }).catch(() => {});");
    ASSERT_TRUE(host.wait_for("window.__ticks > 2"));
    const unsigned long inode = socket_inode_with_local_port(site.client_port.load());
    ASSERT_NE(inode, 0u) << "the host's connection to the server";

    const std::vector<int> before = web_processes();
    ASSERT_FALSE(before.empty());
    ::testing::internal::CaptureStderr();
    for (int pid : before) kill(pid, SIGKILL);
    // The host brings the page back in a new web process, and says why the page started over.
    const bool back = HostDriver::spin_until([&] {
        for (int pid : web_processes())
            if (std::find(before.begin(), before.end(), pid) == before.end()) return true;
        return false;
    });
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back);
    EXPECT_NE(said.find("Mireo: the page's process crashed; the page is loaded again.\n"), std::string::npos) << said;
    host.wait_for_load();
    EXPECT_TRUE(HostDriver::spin_until([&] { return site.closed.load(); })) << "the stream's connection was closed";
    for (int pid : descendants())
        EXPECT_FALSE(holds_socket(pid, inode)) << comm(pid) << " (" << pid << ") holds the host's connection";
}

TEST_F(WindowPolicy, AStreamBrokenByAnErrorEventIsClosedAndTheHostStaysFlat) {
    FakeWidget widget;
    RemoteSite site;
    HostDriver host(widget_override(widget));
    host.skip_onboarding();
    host.click("#settings-btn");
    ASSERT_TRUE(host.wait_for("document.getElementById('settings-overlay').classList.contains('open')"));
    host.type_into("#cfg-openclaw", site.base());
    host.type_into("#cfg-token", "test-token");
    host.click("#settings-save");
    ASSERT_TRUE(host.wait_for("!document.getElementById('settings-overlay').classList.contains('open')"));

    const double idle = status_mib("VmRSS:");
    reset_peak_memory();
    host.type_into("#msg-input", "Hi");
    host.press_key("Return");
    ASSERT_TRUE(HostDriver::spin_until([&] { return site.closed.load(); }, 10s))
        << "the host kept reading after the error event (" << site.bytes_sent.load() << " bytes sent)";
    std::cout << "connection closed " << site.closed_at.load() - site.error_sent_at.load()
              << " ms after the error event; " << site.bytes_sent.load() / 1024 << " KiB sent\n";
    EXPECT_LT(site.bytes_sent.load(), 10u * 1024 * 1024);
    EXPECT_LT(status_mib("VmHWM:") - idle, 30.0) << "host memory while the server kept sending";
    // The page keeps what arrived, marked as cut off, and does not ask the gateway again (it has the turn).
    ASSERT_TRUE(host.wait_for("[...document.querySelectorAll('#messages .msg.agent')].some((m) => "
                              "m.textContent.includes('Hello there.') && "
                              "m.textContent.includes('The reply was cut off: upstream failed'))"));
}

TEST_F(WindowPolicy, LargeAnswersAndIdleReadersKeepTheHostsMemoryBounded) {
    RemoteSite site;
    HostDriver host;
    const double idle = status_mib("VmRSS:");
    reset_peak_memory();
    EXPECT_EQ(host.eval("try { await __HOST__.core.invoke('http_post', { url: '" + site.base() +
                        "/bytes/104857600', headers: '{}', body: '' }); return 'resolved'; } catch (e) { return e; }",
                        120s),
              "Request failed: the answer is larger than 16 MiB");
    // The announced body is 100 MiB, so a host that collected all of it before refusing would
    // exceed this bound.
    EXPECT_LT(status_mib("VmHWM:") - idle, 100.0) << "peak host memory for a 100 MB answer";

    // 300 MB that the page does not read for 20 s, then reads to the end.
    constexpr size_t total = 300u * 1024 * 1024;
    // A new baseline, because the first request may have left the resident size higher than idle.
    const double before_stream = status_mib("VmRSS:");
    reset_peak_memory();
    // P holds two periods, so a comparison may start at offset 88 and still have 89 characters.
    // After 65536 characters the next piece starts at offset 32, and steps of 89 keep that offset
    // within the piece. The first piece returns a promise that settles after 20 s, which is how
    // the page stops reading.
    host.eval("window.__s = { length: 0, ok: true, done: false, error: null }; let first = true;"
              "const P = Array.from({ length: 89 * 2 }, (_, i) => String.fromCharCode(33 + i % 89)).join('');"
              "__HOST__.core.stream('http_post_stream', { url: '" + site.base() + "/bytes/" + std::to_string(total) +
              "', headers: '{}', body: '' }, (piece) => {"
              "  const o = window.__s.length % 89;"
              "  for (let at = 0; at < piece.length; at += 89) {"
              "    const part = piece.substr(at, 89);"
              "    if (part !== P.substr((o + at) % 89, part.length)) window.__s.ok = false;"
              "  }"
              "  window.__s.length += piece.length;"
              "  if (first) { first = false; return new Promise((r) => setTimeout(r, 20000)); }"
              "}).then(() => { window.__s.done = true; }, (e) => { window.__s.error = String(e); });");
    ASSERT_TRUE(host.wait_for("window.__s.length > 0"));
    // The condition never holds, so this simply lets the main loop run for the full time.
    HostDriver::spin_until([] { return false; }, 20s);
    EXPECT_LT(status_mib("VmHWM:") - before_stream, 50.0) << "host memory while the page did not read";
    // The counter is not reset between requests, so it also holds what the first answer sent. Both
    // together must stay below 75 MiB, a quarter of the 300.
    EXPECT_LT(site.bytes_sent.load(), total / 4) << "the host stopped taking the body";
    ASSERT_TRUE(host.wait_for("window.__s.done || window.__s.error", 240s));
    // The length shows that nothing was lost while the stream stood still, and ok that the pieces
    // came in order.
    EXPECT_EQ(host.eval("return window.__s;"),
              (json{{"length", total}, {"ok", true}, {"done", true}, {"error", nullptr}}));
}

TEST_F(WindowPolicy, AnEvalThatTimesOutFailsItsTestAndTheLateAnswerIsHarmless) {
    HostDriver host;
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        EXPECT_EQ(host.eval("await new Promise((r) => setTimeout(r, 1500)); window.__late = true; return 'late';", 200ms),
                  nullptr);
    }
    ASSERT_EQ(failures.size(), 1);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("script did not finish"), std::string::npos);
    // The late answer arrives while other work goes on: it was sent before the answer that sees its flag.
    EXPECT_TRUE(host.wait_for("window.__late === true"));
    EXPECT_EQ(host.eval("return 1 + 1;"), 2);
}
