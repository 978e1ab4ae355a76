#pragma once
// Services of the desktop as stand-ins on the session bus, each on a connection of its own as a separate program
// would be.

#include <gio/gio.h>

#include <functional>

namespace mireo::e2e {

// A connection of its own to the session bus, as a separate program has; nullptr (and `error` set) without one.
GDBusConnection* session_bus_of_its_own(GError** error);

// One object at `path` with the one interface of `xml`, under the well-known `name`, served on the main loop, which
// the tests turn while they wait. Returns once the name is owned; throws when there is no session bus or the name
// does not come.
class StandInService {
public:
    using Handler = std::function<void(const char* sender, const char* method, GVariant* parameters,
                                       GDBusMethodInvocation* invocation)>;

    StandInService(const char* name, const char* path, const char* xml, Handler handler);
    ~StandInService();
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    GDBusConnection* bus() const { return bus_; }

private:
    void release();

    Handler handler_;
    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0, owner_ = 0;
    bool owned_ = false;
};

}  // namespace mireo::e2e
