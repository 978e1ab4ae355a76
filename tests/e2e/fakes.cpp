/*
 * Runs two small HTTP servers inside the test process and builds the start-up scripts that point
 * the page at them. Each constructor binds its port, registers its routes and calls start() last,
 * after which requests are handled on the server's threads while the test calls the accessors from
 * its own. mu_ guards the records and settings both sides touch; the gateway's atomic flags steer
 * a reply already under way. A chat request is recorded, checked against the token, then hung,
 * answered whole or streamed. The widget page posts each message it receives back to its server,
 * where it is filed for the test.
 */
#include "fakes.hpp"

#include <algorithm>

namespace mireo::e2e {

using nlohmann::json;

// Uses the system clock, not a steady one, so these times can be compared with the Date.now()
// stamps the widget page sends.
double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

LoopbackHttp::LoopbackHttp(int port) {
    // Binding also listens, so connections made before the accept loop runs simply wait in the backlog.
    if (port == 0)
        port_ = server_.bind_to_any_port("127.0.0.1");
    else if (server_.bind_to_port("127.0.0.1", port))
        port_ = port;
    // Covers both ways of binding: a refused fixed port leaves port_ at 0, and a failed search for
    // a free one gives a negative number. No thread exists yet, so throwing here leaves nothing to
    // join.
    if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
}

void LoopbackHttp::start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing to a server whose accept loop has not begun; wait for it so teardown cannot hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttp::~LoopbackHttp() {
    // Stopping ends the accept loop, which lets join() return; destroying a thread that is still
    // joinable would terminate the process. If start() never ran, there is nothing to join.
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

namespace {

// The blank line ends the event. dump() writes one line and escapes newlines inside strings, so a
// fragment containing a line break cannot split the event.
std::string sse(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// finish stays JSON null until the closing chunk. For example, a delta of {"content":"Hi"} gives
// choices [{"index":0,"delta":{"content":"Hi"},"finish_reason":null}].
json delta(const json& d, const json& finish = nullptr) {
    return {{"id", "chatcmpl-e2e"},
            {"object", "chat.completion.chunk"},
            {"model", "openclaw:main"},
            {"choices", json::array({{{"index", 0}, {"delta", d}, {"finish_reason", finish}}})}};
}

}  // namespace

FakeGateway::FakeGateway(bool allow_cors, int port) : LoopbackHttp(port), allow_cors_(allow_cors) {
    server_.Options("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
        if (!allow_cors_) {
            res.status = 405;
            return;
        }
        res.status = 204;
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "*");
    });
    // The agent targets the gateway lists for one configured agent, main (two aliases and the agent), behind the same
    // token.
    server_.Get("/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        if (!token_.empty() && req.get_header_value("Authorization") != "Bearer " + token_) {
            res.status = 401;
            res.set_content(R"({"error":{"message":"Unauthorized","type":"unauthorized"}})", "application/json");
            return;
        }
        res.set_content(R"({"object":"list","data":[{"id":"openclaw","object":"model"},{"id":"openclaw/default","object":"model"},)"
                        R"({"id":"openclaw/main","object":"model"}]})",
                        "application/json");
    });
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
        if (allow_cors_) res.set_header("Access-Control-Allow-Origin", "*");
        Script script;
        {
            std::lock_guard lock(mu_);
            // Recorded before the token check, so requests answered with 401 show up in requests()
            // too. Parsing with exceptions off turns a malformed body into a discarded value
            // instead of throwing in the handler.
            requests_.push_back({epoch_ms(), req.get_header_value("Authorization"), req.get_header_value("Origin"),
                                 json::parse(req.body, nullptr, false)});
            // The reply works from this copy, so a later set_reply() cannot change its fragments
            // midway. The lock ends with this block, because holding it through the waits below
            // would block the accessors and other requests.
            script = script_;
            if (!token_.empty() && req.get_header_value("Authorization") != "Bearer " + token_) {
                res.status = 401;
                res.set_content(R"({"error":{"message":"Unauthorized","type":"unauthorized"}})", "application/json");
                return;
            }
        }
        const std::shared_ptr<Flags> flags = flags_;
        const auto waiting = [flags] { return !flags->released && !flags->closing; };
        if (script.hang) {
            // Polls every 10 ms and gives up after 60 seconds; release(), destruction or the
            // deadline ends the wait with a 504.
            const double until = epoch_ms() + 60'000;
            while (waiting() && epoch_ms() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            res.status = 504;
            return;
        }
        const json body = json::parse(req.body, nullptr, false);
        // A body that is not an object counts as not streaming, since value() throws on anything
        // else. The whole answer ignores delays and holds: fragments "Hel" and "lo" become
        // "Hello".
        if (!(body.is_object() && body.value("stream", false))) {
            std::string whole;
            for (const auto& f : script.fragments) whole += f;
            res.set_content(json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", whole}}}}})}}.dump(),
                            "application/json");
            return;
        }
        // The provider runs after this handler has returned, so script, flags and waiting are
        // captured by value; references to these locals would dangle. One call writes the whole
        // stream, and returning false aborts it.
        res.set_chunked_content_provider(
            "text/event-stream; charset=utf-8", [this, script, flags, waiting](size_t, httplib::DataSink& sink) {
                const auto send = [&](const std::string& s) { return sink.write(s.data(), s.size()); };
                send(sse(delta({{"role", "assistant"}})));
                {
                    std::lock_guard lock(mu_);
                    fragment_times_.clear();
                }
                // Keep-alive comments while held: a write to a connection the client closed fails (at the
                // latest the second one).
                const auto hold_while = [&](const auto& held) {
                    // True means the hold ended, false that the client is gone and the stream must
                    // stop. When nothing is held at the first check, no comment is written.
                    while (held()) {
                        if (!send(": held\n\n")) {
                            flags->hung_up = true;
                            return false;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    return true;
                };
                size_t next_hold = 0;
                for (size_t i = 0; i < script.fragments.size(); ++i) {
                    const std::string& fragment = script.fragments[i];
                    // Checked before fragment i goes out, when i fragments have been sent: 2 waits
                    // between the second and the third. A number equal to or above the fragment
                    // count never matches.
                    if (i == script.hold_after && !hold_while(waiting)) return false;
                    // Only the next unreached entry is compared, which is why holds must ascend
                    // without repeats: after {2, 2} matches once, the second 2 can never match and
                    // would block later entries.
                    if (next_hold < script.holds.size() && script.holds[next_hold] == i) {
                        const int point = static_cast<int>(next_hold++);
                        flags->holding = point;
                        // Point n needs n + 1 releases in total. With holds {1, 3}, the first
                        // release lets the second fragment out and the second release the fourth;
                        // releases given ahead of time count as well.
                        const bool on = hold_while([&] { return waiting() && flags->holds_released <= point; });
                        flags->holding = -1;
                        if (!on) return false;
                    }
                    // Comes after the holds and before the first fragment too, so a released
                    // fragment still follows delay_ms later.
                    std::this_thread::sleep_for(std::chrono::milliseconds(script.delay_ms));
                    if (!send(sse(delta({{"content", fragment}})))) return false;
                    // Taken only after the sleep and the write, and dropped at the end of each
                    // pass, so readers are not blocked while the stream waits.
                    std::lock_guard lock(mu_);
                    last_fragment_at_ = epoch_ms();
                    fragment_times_.push_back(last_fragment_at_);
                }
                // The closing chunk carries an empty object as its delta, not null, with the
                // finish reason; sink.done() then ends the chunked body.
                send(sse(delta(json::object(), "stop")));
                send("data: [DONE]\n\n");
                sink.done();
                return true;
            });
    });
    start();
}

// Releases given before this call are lost. A stream already running keeps its copied script but
// reads the same counter, so the reset affects its remaining holds too.
void FakeGateway::set_reply(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
    // A new script's holds count their releases from none.
    flags_->holds_released = 0;
}

void FakeGateway::set_token(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
}

std::vector<FakeGateway::Request> FakeGateway::requests() {
    std::lock_guard lock(mu_);
    return requests_;
}

// Nothing resets this flag, so from then on hold_after, the points of `holds` and hang no longer
// wait, for later scripts as well.
void FakeGateway::release() { flags_->released = true; }

void FakeGateway::release_hold() { ++flags_->holds_released; }

int FakeGateway::holding() { return flags_->holding; }

std::vector<double> FakeGateway::fragment_times() {
    std::lock_guard lock(mu_);
    return fragment_times_;
}

// Set only when a keep-alive comment fails during a hold, not when a fragment's write fails, and
// it stays set for later streams.
bool FakeGateway::client_hung_up() { return flags_->hung_up; }

// Keeps the previous stream's time until the new stream writes its first fragment, whereas
// fragment_times() is emptied as soon as a stream starts.
double FakeGateway::last_fragment_at() {
    std::lock_guard lock(mu_);
    return last_fragment_at_;
}

namespace {

// The widget: announces itself, answers "speak" with speakStart/speakEnd after a short while, and reports
// every message it gets back to the server, stamped with its own clock.
constexpr const char* widget_page = R"(<!doctype html><html><head><title>fake avatar</title></head>
<body style="margin:0;background:#2b2d42;color:#eee;font:20px sans-serif;display:grid;place-items:center;height:100vh">
<div>fake avatar</div>
<script>
const SPEAK_MS = __SPEAK_MS__;
let seq = 0;
const say = (event, extra) => parent.postMessage(Object.assign({ source: 'semblanco-voice', event }, extra || {}), '*');
addEventListener('message', (e) => {
  if (e.source !== parent) return;
  const data = e.data;
  fetch('/record', { method: 'POST', body: JSON.stringify({ seq: seq++, at: Date.now(), data }) });
  if (data && data.type === 'speak') {
    say('speakStart');
    setTimeout(() => say('speakEnd'), SPEAK_MS);
  }
  if (data && data.type === 'getState') say('state', { provider: 'elevenlabs' });
  // Test hooks: ask for the microphone, leave for another address, send the top window away on the next click.
  if (data && data.type === 'test-gum') {
    navigator.mediaDevices.getUserMedia({ audio: true }).then(
      (s) => { s.getTracks().forEach((t) => t.stop()); say('test-gum', { result: 'granted' }); },
      (e) => say('test-gum', { result: e.name }));
  }
  if (data && data.type === 'test-go') location.href = data.url;
  if (data && data.type === 'test-escape') escapeTo = data.url;
});
let escapeTo = '';
addEventListener('click', () => { if (escapeTo) top.location.href = escapeTo; });
say('ready', { avatar: 'Ava' });
</script></body></html>)";

}  // namespace

FakeWidget::FakeWidget(int speak_ms, int port) : LoopbackHttp(port), speak_ms_(speak_ms) {
    server_.Get(R"(/a/([^/]+)/voice)", [this](const httplib::Request& req, httplib::Response& res) {
        std::string page = widget_page;
        // 12 is the length of the placeholder. Each request fills in its own copy of the page, so
        // 30 gives "const SPEAK_MS = 30;".
        page.replace(page.find("__SPEAK_MS__"), 12, std::to_string(speak_ms_));
        // The page's reachability probe (HEAD, which the server hands to this handler too) is not a frame load.
        if (req.method != "HEAD") {
            std::lock_guard lock(mu_);
            ++frame_loads_;
        }
        res.set_content(page, "text/html");
    });
    server_.Get(R"(/v1/consumer/avatars/([^/]+)/public)", [](const httplib::Request&, httplib::Response& res) {
        // Lets the app's page, which has another origin, read the answer. /record needs no such
        // header because the widget page posts to its own origin.
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_content(R"({"data":{"ttsProvider":"elevenlabs","name":"Ava"}})", "application/json");
    });
    server_.Post("/record", [this](const httplib::Request& req, httplib::Response& res) {
        const json r = json::parse(req.body, nullptr, false);
        if (r.is_object()) {
            std::lock_guard lock(mu_);
            // Reports travel on separate requests; their sequence number restores the order they arrived in.
            const Message m{r.value("seq", 0), r.value("at", 0.0), r.value("data", json())};
            // Keeps the list sorted: if 0 and 2 are stored and 1 comes late, it goes between them.
            // Equal numbers, as when a reloaded page counts from 0 again, stay in order of
            // arrival.
            received_.insert(std::upper_bound(received_.begin(), received_.end(), m,
                                              [](const Message& a, const Message& b) { return a.seq < b.seq; }),
                             m);
        }
        res.status = 204;
    });
    start();
}

std::vector<FakeWidget::Message> FakeWidget::received() {
    std::lock_guard lock(mu_);
    return received_;
}

std::vector<std::string> FakeWidget::spoken() {
    std::vector<std::string> out;
    // Works on the copy received() returns and must not take mu_ itself, as received() locks it
    // and the mutex is not recursive. A "speak" without text adds an empty string.
    for (const auto& m : received())
        if (m.data.is_object() && m.data.value("type", "") == "speak") out.push_back(m.data.value("text", ""));
    return out;
}

int FakeWidget::frame_loads() {
    std::lock_guard lock(mu_);
    return frame_loads_;
}

std::string widget_override(const std::string& base) {
    // The address lands inside a single-quoted script string, so it must hold no quote or
    // backslash. The catch keeps a document that denies storage from ending the script with an
    // error.
    return "try { localStorage.setItem('mireo-test-widget-base', '" + base +
           "'); localStorage.setItem('mireo-test-api-base', '" + base + "'); } catch (e) {}";
}

std::string widget_override(const FakeWidget& widget) { return widget_override(widget.base()); }

std::string set_up_page(const FakeWidget& widget, const std::string& gateway_base) {
    // The record is written anew whenever the script runs, so a reload replaces the settings the
    // page saved in between.
    return "if (location.origin === 'mireo://localhost') {"
           "  localStorage.setItem('mireo-test-widget-base', '" + widget.base() + "');"
           "  localStorage.setItem('mireo-test-api-base', '" + widget.base() + "');"
           "  localStorage.setItem('mireo-onboarded', '1');"
           "  localStorage.setItem('mireo-config', JSON.stringify({ openclaw: '" + gateway_base + "', token: 'test-token' }));"
           "}";
}

}  // namespace mireo::e2e
