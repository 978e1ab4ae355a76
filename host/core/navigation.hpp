#pragma once
// Where the main window's web view may go, and who may use the camera and microphone. Platform-neutral: the
// backend asks these at the web view's policy and permission hooks.

#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace mireo::host {

// True for an address of a document at the app's own origin ("mireo://localhost/...").
bool is_app_document(std::string_view address);

enum class MainFrameNavigation {
    stay_in_app,       // within the app's origin (a reload included): carried out
    open_in_browser,   // another http(s) address: refused here and handed to the system opener as a link
    refused,           // any other scheme: refused, nothing opened
};

// What becomes of a navigation of the main window's top-level document to `address`. Frames inside the page
// are not asked: the avatar frame loads whatever its site needs.
MainFrameNavigation main_frame_navigation(std::string_view address);

// Which navigations the user made (a click, a key) and which a script made alone. WebKit tells it with each
// navigation action, but decides the main document only at its response, where the action is no longer at hand:
// the recent actions are remembered by address until then. A redirect is the user's when what it redirects was.
class NavigationGestures {
public:
    void noted(std::string address, bool user_gesture, bool redirect);
    // False for an address no recent action went to.
    bool by_user(std::string_view address) const;

private:
    static constexpr std::size_t remembered = 32;
    std::deque<std::pair<std::string, bool>> recent_;  // newest last
    bool last_by_user_ = false;
};

// Camera, microphone and device listing. WebKit grants a frame a capture request only where the embedding
// document delegated the feature to that frame's origin (the page delegates it to the avatar frame alone, whose
// address is the widget site's); the host adds that the top-level document must be the app's own page, so no
// remote document shown in the window is ever granted anything.
bool media_capture_allowed(std::string_view top_document_address);

}  // namespace mireo::host
