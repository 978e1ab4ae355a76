// This computer's voice in the real host with the avatar's site out of reach: what the desktop's speech service
// did is read from the test desktop's sound server (scripts/desktop-session.sh: PulseAudio with one null sink,
// whose monitor carries every sound played), never from a stand-in of Mireo's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "driver.hpp"
#include "fakes.hpp"

using namespace mireo::e2e;
using nlohmann::json;

namespace {

// The null sink's monitor, recorded as it plays: when sound was made, on the test's clock (epoch_ms).
class SinkMonitor {
public:
    SinkMonitor() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execlp("parec", "parec", "--device=mireo_null.monitor", "--raw", "--format=s16le", "--channels=1",
                   "--rate=8000", "--latency-msec=20", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
        reader_ = std::thread([this] { read_all(); });
    }
    ~SinkMonitor() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }

    // When the last block of the recording arrived (the monitor delivers silence too, as it plays).
    double heard_until() { return heard_until_.load(); }
    // The first moment after `t` when sound was made, or 0.
    double sound_after(double t) {
        std::lock_guard lock(mu_);
        for (double at : loud_)
            if (at > t) return at;
        return 0;
    }
    // Waits until sound was made after `t`.
    bool wait_for_sound_after(double t, std::chrono::milliseconds timeout = 30s) {
        return HostDriver::spin_until([&] { return sound_after(t) > 0; }, timeout);
    }
    // Waits until the recording reaches `t` and says whether it was quiet from `from` to there.
    bool quiet_between(double from, double t) {
        if (!HostDriver::spin_until([&] { return heard_until() >= t; }, 30s)) return false;
        std::lock_guard lock(mu_);
        for (double at : loud_)
            if (at > from && at <= t) return false;
        return true;
    }

private:
    void read_all() {
        std::vector<char> block(320);  // 20 ms at 8 kHz
        for (;;) {
            const ssize_t n = read(fd_, block.data(), block.size());
            if (n <= 0) return;
            int loudest = 0;
            for (ssize_t i = 0; i + 1 < n; i += 2) {
                const int sample = static_cast<int16_t>(uint16_t(uint8_t(block[i])) | uint16_t(uint8_t(block[i + 1])) << 8);
                loudest = std::max(loudest, std::abs(sample));
            }
            const double now = epoch_ms();
            if (loudest > 300) {
                std::lock_guard lock(mu_);
                loud_.push_back(now);
            }
            heard_until_ = now;
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::vector<double> loud_;
    std::atomic<double> heard_until_{0};
};

bool sound_server_running() {
    int status = -1;
    run_capture({"pactl", "info"}, &status);
    return status == 0;
}

// Each sentence takes the voice a few seconds: long enough to stop it, or to bring the avatar back, mid-way. A
// sentence is a piece to speak once the text after it has begun, so each fragment begins the next sentence.
const std::string first_sentence = "The first sentence of this reply is long enough to be heard for a few seconds.";
const std::string second_sentence = "The second sentence comes once the gateway goes on.";
const std::vector<std::string> three_sentences = {first_sentence + " The second",
                                                  " sentence comes once the gateway goes on. The first",
                                                  " sentence of this reply is long enough to be heard for a few seconds. The",
                                                  " end."};

class SystemVoice : public ::testing::Test {
protected:
    void SetUp() override {
        use_fresh_home();
        if (!sound_server_running()) GTEST_SKIP() << "this desktop has no sound server (scripts/desktop-session.sh starts one)";
    }

    // A page whose avatar's site cannot be reached, set up against `gateway`.
    std::string away_page(const std::string& widget_base, const FakeGateway& gateway) {
        return "if (location.origin === 'mireo://localhost') {"
               "  localStorage.setItem('mireo-test-widget-base', '" + widget_base + "');"
               "  localStorage.setItem('mireo-test-api-base', '" + widget_base + "');"
               "  localStorage.setItem('mireo-onboarded', '1');"
               "  localStorage.setItem('mireo-config', JSON.stringify({ openclaw: '" + gateway.base() + "', token: 'test-token' }));"
               "}";
    }
};

}  // namespace

TEST_F(SystemVoice, AStreamedReplyIsSpokenPieceByPieceWhileItStreamsAndStopSilencesIt) {
    SinkMonitor sink;
    OwnLoopbackPort nowhere;
    FakeGateway gateway(/*allow_cors=*/false);
    gateway.set_reply({.fragments = three_sentences, .delay_ms = 20, .holds = {1, 2, 3}});
    HostDriver host(away_page(nowhere.address(), gateway));
    ASSERT_TRUE(host.wait_for("mireoPage.avatarAway", 30s));
    // The band in the avatar's place says who speaks instead.
    ASSERT_TRUE(host.wait_for("document.getElementById('avatar-away-status').textContent === "
                              "\"This computer's voice speaks for it.\""));

    const double sent = epoch_ms();
    host.send("Tell me something long.");
    // The first sentence is heard while the gateway still holds the rest of the reply back.
    ASSERT_TRUE(sink.wait_for_sound_after(sent)) << "the speech service made no sound";
    EXPECT_EQ(gateway.holding(), 0);
    EXPECT_EQ(host.eval("return mireoPage.captionText;"), first_sentence);

    // Once the first piece has ended, the second waits for its text: nothing is heard until the gateway goes on.
    ASSERT_TRUE(host.wait_for("!mireoPage.currentlySpeaking", 30s));
    const double first_ended = epoch_ms();
    ASSERT_TRUE(sink.quiet_between(first_ended + 300, first_ended + 1000));
    gateway.release_hold();
    ASSERT_TRUE(sink.wait_for_sound_after(first_ended + 1000)) << "the second piece was not heard";
    ASSERT_TRUE(host.wait_for("mireoPage.captionText === " + json(second_sentence).dump()));

    // Stop (the send button, while the turn runs) silences the voice at once.
    ASSERT_TRUE(host.wait_for("!mireoPage.currentlySpeaking", 30s));
    ASSERT_TRUE(HostDriver::spin_until([&] { return gateway.holding() == 1; }));
    const double before_third = epoch_ms();
    gateway.release_hold();
    ASSERT_TRUE(sink.wait_for_sound_after(before_third)) << "the third piece was not heard";
    ASSERT_EQ(gateway.holding(), 2) << "the turn still runs";
    host.click("#send-btn");
    const double stopped = epoch_ms();
    EXPECT_TRUE(sink.quiet_between(stopped + 500, stopped + 3000)) << "the voice went on after Stop";
    ASSERT_TRUE(host.wait_for("document.querySelector('#messages .msg.agent .msg-note') !== null"));
    EXPECT_EQ(host.eval("return mireoPage.speakQueue.length;"), 0);
    // The reply's text is all there, and no line said anything was wrong.
    EXPECT_EQ(host.eval("return document.querySelectorAll('#messages .msg.system').length;"), 0);
    gateway.release();
}

TEST_F(SystemVoice, TheAvatarComingBackTakesOverAndTheComputersVoiceFallsSilent) {
    SinkMonitor sink;
    std::optional<OwnLoopbackPort> nowhere(std::in_place);
    const int port = nowhere->port();
    const std::string base = nowhere->address();
    FakeGateway gateway(/*allow_cors=*/false);
    gateway.set_reply({.fragments = {three_sentences[0], " sentence comes once the gateway goes on."}, .delay_ms = 20,
                       .holds = {1}});
    HostDriver host(away_page(base, gateway));
    ASSERT_TRUE(host.wait_for("mireoPage.avatarAway", 30s));

    const double sent = epoch_ms();
    host.send("Tell me something.");
    ASSERT_TRUE(sink.wait_for_sound_after(sent)) << "the speech service made no sound";

    // The site answers again; Retry says that it tries, and the avatar, once there, speaks the piece it took over.
    nowhere.reset();
    FakeWidget widget(/*speak_ms=*/200, port);
    host.click("#avatar-retry");
    ASSERT_TRUE(host.wait_for("!mireoPage.avatarAway", 30s));
    const double back = epoch_ms();
    ASSERT_TRUE(HostDriver::spin_until([&] { return !widget.spoken().empty(); }));
    EXPECT_EQ(widget.spoken()[0], first_sentence);
    EXPECT_TRUE(sink.quiet_between(back + 500, back + 2500)) << "the computer's voice went on over the avatar";

    // The rest of the reply goes to the avatar alone.
    gateway.release_hold();
    ASSERT_TRUE(HostDriver::spin_until([&] { return widget.spoken().size() == 2; }));
    EXPECT_EQ(widget.spoken()[1], second_sentence);
    EXPECT_TRUE(host.eval("return document.getElementById('avatar-unreachable').offsetParent === null;").get<bool>());
    gateway.release();
}

TEST_F(SystemVoice, TheAvatarAloneShowsTheSpokenPieceAndTheFullWindowGivesTheChatTheSpace) {
    OwnLoopbackPort nowhere;
    FakeGateway gateway(/*allow_cors=*/false);
    gateway.set_reply({.fragments = {"Short one. ", "And another."}, .delay_ms = 20});
    HostDriver host(away_page(nowhere.address(), gateway));
    ASSERT_TRUE(host.wait_for("mireoPage.avatarAway", 30s));

    // The full window: the avatar's area is a band under the top bar, the chat takes the rest; with the video off
    // nothing covers the bubbles.
    const json layout = host.eval(R"(
      const band = document.getElementById('avatar-container').getBoundingClientRect();
      const chat = document.getElementById('chat-area').getBoundingClientRect();
      mireoPage.setVideoOn(false);
      const overlay = document.getElementById('video-off-overlay').getBoundingClientRect();
      mireoPage.setVideoOn(true);
      return { band: band.height, chatTop: chat.top, chatHeight: chat.height, overlay: overlay.height,
               window: innerHeight };)");
    EXPECT_LE(layout["band"].get<double>(), 80);
    EXPECT_GE(layout["chatHeight"].get<double>(), layout["window"].get<double>() - 125);
    EXPECT_EQ(layout["overlay"].get<double>(), 0);

    host.eval("await mireoPage.setCompact(true); return true;");
    ASSERT_TRUE(host.wait_for("mireoPage.compactMode"));
    host.eval("mireoPage.sendMessage('Hello?'); return true;");
    ASSERT_TRUE(host.wait_for("document.getElementById('caption').classList.contains('shown') &&"
                              " mireoPage.captionText === 'Short one.'", 30s));
    ASSERT_TRUE(host.wait_for("mireoPage.captionText === 'And another.'", 30s));
    host.eval("await mireoPage.setCompact(false); return true;");
}

TEST_F(SystemVoice, WithoutASpeechServiceOneLineSaysSoOnceAndTheRepliesStillShow) {
    // No service where libspeechd looks for it, and none that it could start.
    setenv("SPEECHD_ADDRESS", "unix_socket:/nonexistent/mireo-test/speechd.sock", 1);
    setenv("SPEECHD_CMD", "/nonexistent/speech-dispatcher", 1);
    OwnLoopbackPort nowhere;
    FakeGateway gateway(/*allow_cors=*/false);
    gateway.set_reply({.fragments = {"First reply. ", "It has two sentences."}, .delay_ms = 20});
    HostDriver host(away_page(nowhere.address(), gateway));
    ASSERT_TRUE(host.wait_for("mireoPage.avatarAway", 30s));

    host.send("One?");
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent .msg-actions').length === 1", 30s));
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.system').length === 1", 30s));
    EXPECT_EQ(host.eval("return document.querySelector('#messages .msg.system').textContent;").get<std::string>().rfind(
                  "⚠ This computer's voice cannot speak: No speech service answers on this computer", 0),
              0u);
    EXPECT_EQ(host.eval("return document.getElementById('avatar-away-status').textContent;"), "Replies are shown as text.");

    // A second reply shows as the first did, and no second line comes (the reply's own bubble is the later event).
    host.send("Two?");
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('#messages .msg.agent .msg-actions').length === 2", 30s));
    EXPECT_EQ(host.eval("return document.querySelectorAll('#messages .msg.system').length;"), 1);
    EXPECT_EQ(host.eval("return mireoPage.speakQueue.length;"), 0);
    unsetenv("SPEECHD_ADDRESS");
    unsetenv("SPEECHD_CMD");
}
