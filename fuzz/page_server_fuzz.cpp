// The served page for any request address: a complete response every time, whose policy and body agree.
#include <cstdlib>
#include <string>
#include <string_view>

#include "content_policy.hpp"
#include "page_server.hpp"

using namespace mireo::host;

namespace {

const std::string* find_header(const ServedResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return &v;
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const PageServer server;
    const std::string address(reinterpret_cast<const char*>(data), size);
    const ServedResponse r = server.serve(address);

    if (r.content_type.empty() || !find_header(r, "Access-Control-Allow-Origin")) std::abort();
    if (r.status == 200 && r.content_type == "text/html") {
        const std::string* policy = find_header(r, "Content-Security-Policy");
        if (!policy) std::abort();
        // The style nonce of the header stands in the body, and the placeholder is gone.
        const size_t at = policy->find("'nonce-");
        if (at == std::string::npos) std::abort();
        const std::string nonce = policy->substr(at + 7, policy->find('\'', at + 7) - at - 7);
        if (r.body.find("nonce=\"" + nonce + "\"") == std::string::npos) std::abort();
        if (r.body.find(style_nonce_placeholder) != std::string::npos) std::abort();
        if (policy->find("script-src 'self' 'sha256-") == std::string::npos) std::abort();
    } else if (r.status < 400 || r.status > 599) {
        std::abort();
    }
    return 0;
}
