#pragma once
#include <string_view>

namespace mireo::host {

// Whether the operation may be called from this window's top-level document at this origin, as the table of
// operations (operations.hpp) says.
bool permitted(std::string_view operation, std::string_view window_label, std::string_view document_origin);

}  // namespace mireo::host
