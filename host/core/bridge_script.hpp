#pragma once
#include <string>
#include <string_view>

namespace mireo::host {

// Name of the web view's script-message handler that carries bridge calls.
inline constexpr std::string_view bridge_handler_name = "mireo";

// The script injected at document start into the main window's top-level document: `__HOST__` and the
// link-opening click handler. It installs nothing unless the document is at the app's own origin, so a
// remote document never sees the secret.
std::string bridge_script(std::string_view secret);

}  // namespace mireo::host
