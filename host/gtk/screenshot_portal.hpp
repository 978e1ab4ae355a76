#pragma once
// The desktop's screenshot portal (org.freedesktop.portal.Screenshot), through which a Wayland session offers a
// picture of the screen, since its X server sees only the windows of X11 programs. The portal pictures the whole
// desktop, may ask the user first, and answers with a file it wrote. Mireo keeps no picture on disk, so that file is
// removed as soon as its bytes are read, and on every way out once the portal has named it. Main thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <mireo/result.hpp>

namespace mireo::host::gtk {

class PortalScreenshot {
public:
    // The picture file's bytes, or why there are none (a text for the user).
    using Done = std::function<void(Result<std::string> file)>;

    // Asks the portal for a picture, without a dialog of Mireo's own; `done` is called once, on a later turn of the
    // main loop, unless the request is let go of first. The call to the portal gives up after `call_timeout`.
    static std::shared_ptr<PortalScreenshot> take(std::chrono::milliseconds call_timeout, Done done);

    // A request the portal has not answered yet is closed, so that no dialog stays up for a picture nobody waits
    // for; a file the portal named is removed, read or not.
    ~PortalScreenshot();
    PortalScreenshot(const PortalScreenshot&) = delete;
    PortalScreenshot& operator=(const PortalScreenshot&) = delete;

private:
    struct State;
    explicit PortalScreenshot(Done done);
    void ask(std::chrono::milliseconds call_timeout);
    void listen(const std::string& request);
    void answered(unsigned response, const std::string& uri);
    void read_file(const std::string& uri);
    void finish(Result<std::string> file);
    void remove_named_file();

    std::unique_ptr<State> state_;
    std::weak_ptr<PortalScreenshot> self_;
};

}  // namespace mireo::host::gtk
