#include "engine.hpp"

#include <mutex>

namespace mireo::commands {
namespace {

void init_curl_once() {
    static std::once_flag once;
    // Never undone: libcurl's global state lives as long as the process.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Runtime::Runtime(PostToMain post_to_main) {
    init_curl_once();
    engine_ = std::make_unique<Engine>(std::move(post_to_main));
}

Runtime::~Runtime() = default;

Engine& Runtime::engine() { return *engine_; }

void Runtime::hold_idle_limits(bool held) { engine_->hold_idle(held); }

TrustStore& Runtime::trust() { return engine_->trust(); }

}  // namespace mireo::commands
