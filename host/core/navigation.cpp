/*
 * Sorts addresses by how they begin, and keeps a short list of navigations to tell later whether
 * the user caused one. Navigations must be noted in the order they happen, since a redirect
 * inherits from the one noted just before.
 */
#include "navigation.hpp"

#include "identity.hpp"

namespace mireo::host {
namespace {

// `prefix` must be in lower case, as only the text's letters are folded.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool is_app_document(std::string_view address) {
    // The slash must follow at once, so a longer host name that merely begins with the origin does
    // not count.
    return address.size() > origin.size() && address.starts_with(origin) && address[origin.size()] == '/';
}

MainFrameNavigation main_frame_navigation(std::string_view address) {
    if (is_app_document(address)) return MainFrameNavigation::stay_in_app;
    // WebKit hands over parsed addresses, so the scheme is plain; its letter case is not significant.
    if (starts_with_ignoring_case(address, "http://") || starts_with_ignoring_case(address, "https://"))
        return MainFrameNavigation::open_in_browser;
    return MainFrameNavigation::refused;
}

void NavigationGestures::noted(std::string address, bool user_gesture, bool redirect) {
    // A click followed by two redirects gives true three times; a script's own navigation resets
    // it to false.
    const bool by_user = user_gesture || (redirect && last_by_user_);
    last_by_user_ = by_user;
    recent_.emplace_back(std::move(address), by_user);
    if (recent_.size() > remembered) recent_.pop_front();
}

bool NavigationGestures::by_user(std::string_view address) const {
    // Newest first, so a repeated address gets its latest action's answer.
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it)
        if (it->first == address) return it->second;
    return false;
}

bool media_capture_allowed(std::string_view top_document_address) { return is_app_document(top_document_address); }

}  // namespace mireo::host
