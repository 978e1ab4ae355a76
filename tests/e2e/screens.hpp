#pragma once
// Every screen a user can reach in the real window, walked through in order as a user would get there (real
// clicks and keys, a fake gateway and widget on loopback). The looks test checks each screen and the screenshot
// program shoots each; both walk the same tour, so a screen added here is checked and shot.

#include <functional>
#include <string>

#include "driver.hpp"
#include "fake_link_gateway.hpp"
#include "fakes.hpp"

namespace mireo::e2e {

// Called on each screen once it shows and nothing on it is still moving; `name` is a file name's stem.
using AtScreen = std::function<void(const std::string& name)>;

// The token the tour's gateway asks for; it is also in the gateway configuration the first start imports.
inline constexpr const char* kTourToken = "tour-token-5d1e";

// The first start, in a fresh HOME: the set-up steps, the gateway taken from this computer's OpenClaw
// configuration (written into HOME for the gateway given), a connection test, the last step. Ends with the
// set-up finished and the avatar ready.
void tour_first_start(HostDriver& host, FakeGateway& gateway, const std::string& home, const AtScreen& at);

// After the first start: chat with every kind of bubble (the first reply slow to begin, a reply with its actions,
// a reply while it streams, a stopped one, an error line with its hint and Send again, Settings opened at the token
// by the hint's link, the typing indicator, a long reply scrolled to its middle), the
// volume and speed pop-ups, Settings at the top, after a connection test, at its middle (the memory choice and the
// live link's line) and scrolled to the bottom, the video turned off.
void tour_conversation(HostDriver& host, FakeGateway& gateway, const AtScreen& at);

// After the conversation: Settings' Desktop rows (the shortcuts of the avatar alone and the ghost), then the avatar
// alone with the caption of a spoken reply, with its buttons shown on keyboard focus, with its message box open and
// as a ghost; then the full window as a ghost; ends in the full window.
void tour_companion(HostDriver& host, FakeGateway& gateway, const AtScreen& at);

// What the agent asks, over the live link to `link` (a gateway of the client protocol only): a command to approve
// for another client's run, a plugin's approval, a question of two parts (an option chosen, then several, then an
// answer of one's own), the cards once settled, and an approval in the avatar alone. Ends in the full window.
void tour_asks(HostDriver& host, link::testing::FakeLinkGateway& link, const AtScreen& at);


// The keyboard's tour: from the message box, each Tab stop of the full window once (a reply with its actions in
// the chat), then of the avatar alone; each is a screen named focus-<mode>-<NN>-<what has the focus>. Ends in the
// full window.
void tour_keyboard_focus(HostDriver& host, const AtScreen& at);

// A window whose avatar site cannot be reached: the band in the avatar's place, a reply spoken by this computer's
// voice, the video turned off, Retry that found the site still out of reach, and the avatar alone with the caption
// of the reply; ends in the full window.
void tour_unreachable_avatar(HostDriver& host, FakeGateway& gateway, const AtScreen& at);

// Waits until no animation or transition that ends is still running (the endless ones, a pulsing dot, go on).
void wait_until_settled(HostDriver& host);

}  // namespace mireo::e2e
