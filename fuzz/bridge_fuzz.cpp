// The host side of the bridge for any message from any document: every call is answered exactly once, nothing
// is carried out for a caller that is not the app's page, and nothing crashes. The shell and the credential
// store are fakes; the commands run on the real runtime, but every request goes to a proxy on the loopback
// where nothing listens, so nothing leaves this machine.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "bridge.hpp"
#include "navigation.hpp"

using namespace mireo::host;
using nlohmann::json;

namespace {

constexpr const char* kSecret = "fuzz-secret-0123456789abcdef";

struct CountingShell : WindowShell {
    int changes = 0, opened = 0;
    void queue_always_on_top(bool) override { ++changes; }
    WindowFacts window_facts() override { return WindowFacts{}; }
    mireo::Result<void> open_external(const std::string&) override {
        ++opened;
        return {};
    }
};

struct MemoryStore : CredentialStore {
    std::string token;
    int writes = 0;
    void read_token(Done done) override { done(mireo::commands::Outcome::success(token)); }
    void write_token(std::string t, Done done) override {
        ++writes;
        if (t.find('\0') != std::string::npos) std::abort();  // the bridge refuses such a token
        token = std::move(t);
        done(mireo::commands::Outcome::success(""));
    }
    void read_secret(std::string, std::string, Done done) override { done(mireo::commands::Outcome::success("")); }
    void write_secret(std::string, std::string, std::string, Done done) override {
        ++writes;
        done(mireo::commands::Outcome::success(""));
    }
};

struct World {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    CountingShell shell;
    MemoryStore store;
    mireo::commands::Runtime runtime{[this](std::function<void()> fn) {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(fn));
    }};
    Bridge bridge{shell, store, runtime, kSecret};

    void drain() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mutex);
                if (queue.empty()) return;
                fn = std::move(queue.front());
                queue.pop_front();
            }
            fn();
        }
    }
};

World& world() {
    static World* w = [] {
        setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
        setenv("all_proxy", "http://127.0.0.1:9", 1);
        unsetenv("NO_PROXY");
        unsetenv("no_proxy");
        unsetenv("HTTP_PROXY");
        unsetenv("http_proxy");
        unsetenv("HTTPS_PROXY");
        unsetenv("https_proxy");
        return new World();
    }();
    return *w;
}

constexpr const char* kinds[] = {"cmd", "op", "stream_open", "stream_read", "stream_close", "other"};
constexpr const char* names[] = {"get_gateway_token", "set_gateway_token", "http_post", "http_post_stream",
                                 "chat_with_openclaw", "transcribe_audio", "window.set_always_on_top",
                                 "opener.open_url", "window.title", "app.version", "tray.new"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    FuzzedDataProvider in(data, size);
    const bool from_app = in.ConsumeBool();
    const bool right_secret = in.ConsumeBool();
    const int shape = in.ConsumeIntegralInRange(0, 2);
    const std::string document = from_app ? "mireo://localhost/index.html" : in.ConsumeRandomLengthString(64);

    std::string message;
    if (shape == 0) {
        message = in.ConsumeRemainingBytesAsString();  // anything at all
    } else {
        const std::string kind = kinds[in.ConsumeIntegralInRange<size_t>(0, std::size(kinds) - 1)];
        const std::string name = in.ConsumeBool() ? names[in.ConsumeIntegralInRange<size_t>(0, std::size(names) - 1)]
                                                  : in.ConsumeRandomLengthString(32);
        const std::string secret = right_secret ? kSecret : in.ConsumeRandomLengthString(40);
        const std::string args = in.ConsumeRemainingBytesAsString();
        message = json{{"s", secret}, {"k", kind}, {"n", name}, {"a", args}}.dump(-1, ' ', false,
                                                                             json::error_handler_t::replace);
    }

    const int changes = w.shell.changes, opened = w.shell.opened, writes = w.store.writes;
    struct Tally {
        int answers = 0;
        bool refused = false;
    };
    // Shared with the answer, which for a command comes on a later turn of the main queue.
    auto tally = std::make_shared<Tally>();
    w.bridge.handle(message, document, [tally](bool ok, json value) {
        ++tally->answers;
        if (tally->answers > 1) std::abort();  // every call is settled exactly once
        tally->refused = !ok && value == std::string(refused_caller_text);
    });
    const int answers = tally->answers;
    const bool refused = tally->refused;
    const bool trusted = is_app_document(document) && message.find(kSecret) != std::string::npos;
    if (!trusted) {
        // An untrusted caller is answered at once with the refusal and changes nothing.
        if (answers != 1 || !refused) std::abort();
        if (w.shell.changes != changes || w.shell.opened != opened || w.store.writes != writes) std::abort();
    }
    w.drain();
    // Streams belong to their document: a new one starts with none.
    w.bridge.document_changed();
    return 0;
}
