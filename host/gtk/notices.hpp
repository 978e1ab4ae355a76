#pragma once
// Desktop notifications through the desktop's notification service (org.freedesktop.Notifications on the session
// bus), for the window out of the user's view: the agent asks something, a message came from elsewhere. A notice
// only tells; activating it calls `activated(tag)`, which brings Mireo back. No decision is taken from a notice.
// Every bus call is asynchronous; main thread only.

#include <gio/gio.h>

#include <functional>
#include <map>
#include <string>

#include "../glib/handles.hpp"

namespace mireo::host::gtk {

class Notices {
public:
    explicit Notices(std::function<void(const std::string& tag)> activated);
    ~Notices();
    Notices(const Notices&) = delete;
    Notices& operator=(const Notices&) = delete;

    // Shows a notice; one shown before under the same tag is replaced. Where no notification service answers, the
    // first failure is said on standard error and nothing else happens.
    void show(const std::string& tag, const std::string& title, const std::string& body);
    // Takes the notice of that tag away (what it told of is over).
    void withdraw(const std::string& tag);

private:
    void with_service(std::function<void(GDBusProxy*)> then);
    void on_signal(const char* signal, GVariant* parameters);
    void failed(const char* what, const GError* error);

    std::function<void(const std::string&)> activated_;
    glib::Owned<GDBusProxy> service_;
    glib::Owned<GCancellable> cancellable_{g_cancellable_new()};
    bool connecting_ = false, markup_ = false, told_failure_ = false;
    std::vector<std::function<void(GDBusProxy*)>> waiting_;
    std::map<std::string, guint32> shown_;  // tag -> the service's id
    glib::SignalHandler signals_;
};

}  // namespace mireo::host::gtk
