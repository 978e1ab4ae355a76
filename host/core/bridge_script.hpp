#pragma once
#include <string>
#include <string_view>

#include "identity.hpp"

namespace mireo::host {

// Name of the web view's script-message handler that carries bridge calls.
inline constexpr std::string_view bridge_handler_name = "mireo";

// The script injected at document start into the main window's top-level document: `__HOST__` and the
// link-opening click handler. It installs nothing unless the document is at the app's own origin, so a
// remote document never sees the secret. Only the page tests, which serve the page from a loopback server of their
// own, name another `page_origin`.
std::string bridge_script(std::string_view secret, std::string_view page_origin = origin);

}  // namespace mireo::host
