// The real host on a desktop without a keyring (run by scripts/desktop-session.sh with MIREO_NO_KEYRING=1), and
// with a data folder it cannot write: each failure is said where the user sees it, and the session goes on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "driver.hpp"
#include "fakes.hpp"

using namespace mireo::e2e;
using nlohmann::json;

namespace {

constexpr const char* no_service = "no keyring service (Secret Service) is running on this desktop";

// Lines come back in document order and complete, so comparing them with a one-element array also
// proves that no other system line was shown.
json system_lines(HostDriver& host) {
    return host.eval("return [...document.querySelectorAll('#messages .msg.system')].map((m) => m.textContent);");
}

// Both conditions must hold at the same moment: the dialog is open and the token field has the
// focus, ready for typing.
bool settings_open_at_token(HostDriver& host) {
    return host.wait_for("document.getElementById('settings-overlay').classList.contains('open') && "
                         "document.activeElement && document.activeElement.id === 'cfg-token'");
}

class WithoutKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        // The null check comes first because a std::string must not be built from a null pointer.
        // Skipping in SetUp also keeps the test body from running, so no host starts.
        if (std::getenv("MIREO_NO_KEYRING") == nullptr || std::string(std::getenv("MIREO_NO_KEYRING")) != "1")
            GTEST_SKIP() << "needs the desktop session without a keyring (MIREO_NO_KEYRING=1)";
        home = use_fresh_home();
    }
    std::string home;
};

// The first host shows that a token which cannot be stored still serves its own session. The
// second, on the same home, shows what is left after a restart: the gateway's address but not the
// token.
TEST_F(WithoutKeyring, SavingSaysTheTokenIsNotKeptTheSessionWorksAndARestartAsksForIt) {
    const std::string token = "tok-nokeyring-51";
    FakeWidget widget;
    FakeGateway gateway(/*allow_cors=*/false);
    gateway.set_token(token);
    gateway.set_reply({{"Still here."}, 10});
    {
        HostDriver host(widget_override(widget));
        // The start could not read a token: said in the chat, Settings open at the token field, no onboarding.
        ASSERT_TRUE(settings_open_at_token(host));
        // The whole list is compared, so a second system line at the start would fail here too.
        EXPECT_EQ(system_lines(host), (json{std::string("⚠ Your gateway token could not be read from the keyring: ") +
                                            no_service + ". Enter it again in Settings."}));
        EXPECT_EQ(host.eval("return document.getElementById('onboarding-overlay').classList.contains('open');"), false);

        host.type_into("#cfg-openclaw", gateway.base());
        host.type_into("#cfg-token", token);
        host.click("#settings-save");
        // Waiting for the error class together with the word "saved" skips any other text the
        // result line may hold before the save has failed.
        ASSERT_TRUE(host.wait_for("document.getElementById('cfg-gateway-result').classList.contains('error') && "
                                  "document.getElementById('cfg-gateway-result').textContent.includes('saved')"));
        EXPECT_EQ(host.eval("return document.getElementById('cfg-gateway-result').textContent;"),
                  std::string("Your gateway token could not be saved in the keyring: ") + no_service +
                      ". It is kept for this session only.");
        host.click("#settings-close");

        host.type_into("#msg-input", "Are you there?");
        host.press_key("Return");
        ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent').length === 1"));
        EXPECT_NE(host.eval("return document.querySelector('#messages .msg.agent').textContent;").dump().find("Still here."),
                  std::string::npos);
    }
    // This copy is taken after the first host has closed, so its size is the baseline for the
    // check that the restarted host sends nothing.
    const auto requests = gateway.requests();
    // Without this, an empty list would let the loop below pass having checked nothing.
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) EXPECT_EQ(r.authorization, "Bearer " + token);

    HostDriver restarted(widget_override(widget));
    ASSERT_TRUE(settings_open_at_token(restarted)) << "the restart asks for the token instead of sending an empty one";
    EXPECT_EQ(restarted.eval("return document.getElementById('cfg-openclaw').value;"), gateway.base());
    // The quotes added by dump() only form the script's string literal; the search is for the bare
    // token anywhere in the stored configuration.
    EXPECT_EQ(restarted.eval("return localStorage.getItem('mireo-config').includes(" + json(token).dump() + ");"), false);

    // Settings closed without the token, a message is sent all the same: it goes nowhere, and the chat says why.
    restarted.click("#settings-close");
    // The message is sent with the address known and the token missing, so only the missing token
    // can be what holds it back.
    restarted.send("Anyone?");
    ASSERT_TRUE(restarted.wait_for("[...document.querySelectorAll('#messages .msg.system')].some((m) => "
                                   "m.textContent.includes('No gateway token'))"));
    // The wait above comes first: once the chat has given the reason, the message has been dealt
    // with and the count can be compared.
    EXPECT_EQ(gateway.requests().size(), requests.size()) << "a request went out without the token";
    EXPECT_EQ(restarted.eval("return mireoPage.linkState.state;"), "off") << "the link knocked without the token";
}

TEST_F(WithoutKeyring, ADataFolderThatCannotBeWrittenIsSaidOnce) {
    // A file where the data folder would go: nothing can be stored there, even by root.
    std::filesystem::create_directories(home + "/.local/share");
    // The temporary stream closes at the end of this statement, so the file is in place before the
    // host starts.
    std::ofstream(home + "/.local/share/mireo") << "not a folder";
    FakeWidget widget;
    HostDriver host(widget_override(widget));
    // The line appears at the start, before anything is saved by hand. The save below gives the
    // page a second occasion to repeat it.
    ASSERT_TRUE(host.wait_for("[...document.querySelectorAll('#messages .msg.system')].some((m) => "
                              "m.textContent.includes('will not be kept after Mireo closes'))"));
    host.click("#settings-close");
    host.click("#settings-btn");
    host.type_into("#cfg-display-name", "Max");
    host.click("#settings-save");
    // The count is taken only once the new name has reached the page's configuration, so the save
    // has really been attempted.
    ASSERT_TRUE(host.wait_for("mireoPage.config.displayName === 'Max'"));
    const json lines = system_lines(host);
    int storage_lines = 0;
    // Each comparison adds 0 or 1. Other system lines may be present, such as one about the token:
    // that one adds 0 and the storage line adds 1, giving the expected total of 1.
    for (const auto& l : lines) storage_lines += l.get<std::string>().find("will not be kept") != std::string::npos;
    EXPECT_EQ(storage_lines, 1) << lines;
}

}  // namespace
