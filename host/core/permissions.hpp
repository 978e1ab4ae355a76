#pragma once
#include <string_view>

namespace mireo::host {

// The window-shell operations the page may call; every one is scoped to the main window and the app's own
// origin. Whether the shell actually offers an operation is a separate question (see bridge.cpp).
bool permitted(std::string_view operation, std::string_view window_label, std::string_view document_origin);

}  // namespace mireo::host
