// This computer's voice on a desktop without any sound server (scripts/desktop-session.sh with MIREO_NO_SOUND=1):
// the speech service takes the text and never speaks it. Mireo gives the piece up after its bound, says so in one
// line, once, and the replies go on showing as text; nothing waits on the service.
#include <gtest/gtest.h>

#include "driver.hpp"
#include "fakes.hpp"

using namespace mireo::e2e;

TEST(WithoutSound, AServiceThatTakesTextButMakesNoSoundIsSaidOnceAndTheRepliesGoOn) {
    use_fresh_home();
    OwnLoopbackPort nowhere;
    FakeGateway gateway(/*allow_cors=*/false);
    gateway.set_reply({.fragments = {"First piece here. ", "Second piece here."}, .delay_ms = 20});
    HostDriver host("if (location.origin === 'mireo://localhost') {"
                    "  localStorage.setItem('mireo-test-widget-base', '" + nowhere.address() + "');"
                    "  localStorage.setItem('mireo-test-api-base', '" + nowhere.address() + "');"
                    "  localStorage.setItem('mireo-onboarded', '1');"
                    "  localStorage.setItem('mireo-config', JSON.stringify({ openclaw: '" + gateway.base() + "', token: 'test-token' }));"
                    "}");
    ASSERT_TRUE(host.wait_for("mireoPage.avatarAway", 30s));
    host.send("Say something.");
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent .msg-actions').length === 1", 30s));
    // The first piece was taken; the service begins it and never ends it, and after the bound (8 s and a fifth of a
    // second for each of its characters) the line comes.
    ASSERT_TRUE(host.wait_for("mireoPage.piecesTaken === 1", 30s));
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.system').length === 1", 30s));
    EXPECT_EQ(host.eval("return document.querySelector('#messages .msg.system').textContent;"),
              "⚠ This computer's voice cannot speak: The speech service began but never finished speaking (is a sound "
              "server such as PulseAudio or PipeWire running?).");
    EXPECT_TRUE(host.wait_for("!mireoPage.currentlySpeaking && mireoPage.speakQueue.length === 0"));
    EXPECT_EQ(host.eval("return document.getElementById('avatar-away-status').textContent;"), "Replies are shown as text.");

    // The next reply shows at once and hands nothing to the service; still one line (the reply is the later event).
    host.send("And again?");
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent .msg-actions').length === 2", 30s));
    EXPECT_EQ(host.eval("return mireoPage.piecesTaken;"), 1);
    EXPECT_EQ(host.eval("return document.querySelectorAll('#messages .msg.system').length;"), 1);
}
