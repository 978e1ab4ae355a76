#pragma once
// Starting with the session: a copy of the app's desktop entry in the user's autostart folder. Main thread only.

#include <string>

#include <mireo/result.hpp>

namespace mireo::host::gtk {

// $XDG_CONFIG_HOME/autostart/mireo.desktop
std::string autostart_entry_path();
// Whether the session will start the app: the entry exists and is neither hidden nor disabled.
bool start_at_login_enabled();
// Writes the entry (the installed desktop entry's content, enabled) or removes it. Returns an error text, or "".
Result<void> set_start_at_login(bool on);

}  // namespace mireo::host::gtk
