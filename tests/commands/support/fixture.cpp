#include "fixture.hpp"

#include <cstdlib>

namespace {

// Loopback requests must reach the test servers even on a machine whose environment names a proxy; the proxy
// tests set these variables themselves.
class NoProxyEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"}) {
            ::unsetenv(name);
        }
    }
};

[[maybe_unused]] ::testing::Environment* const no_proxy_environment =
    ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

}  // namespace
