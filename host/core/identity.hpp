#pragma once
#include <string_view>

#include "i18n.hpp"

namespace mireo::host {

inline constexpr std::string_view product_name = "Mireo";
inline constexpr std::string_view version = "1.0.0";
inline constexpr std::string_view identifier = "com.semblanco.mireo";
inline constexpr std::string_view description = N_("Mireo - AI Avatar Companion");  // translated where it shows

// The page's private origin. The scheme is registered with the web view and serves only the embedded page.
inline constexpr std::string_view scheme = "mireo";
inline constexpr std::string_view origin = "mireo://localhost";
inline constexpr std::string_view start_address = "mireo://localhost/index.html";

inline constexpr std::string_view main_window_label = "main";
inline constexpr int main_window_width = 360;
inline constexpr int main_window_height = 640;

}  // namespace mireo::host
