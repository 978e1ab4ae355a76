#pragma once
// This computer's voice on Linux: the desktop's speech service, speech-dispatcher, through its client library
// libspeechd (the service screen readers and browsers speak through). Every call of that library waits on the
// service's answer, and connecting may first start the service, so the calls run on a thread of their own; the
// library's events come on its own thread too, and both reach the main thread only through post_to_main.
//
// A piece the service takes but never begins or never ends (without a sound device it begins the first and ends
// none) is given up after a bound and ended as failed, so that nothing waits on it for ever.

#include <chrono>
#include <memory>

#include "../core/platform.hpp"

namespace mireo::host::speechd {

struct Bounds {
    // From the service taking a piece to its speech beginning.
    std::chrono::milliseconds to_begin{10'000};
    // From the beginning to the end: this much, and so much more for each character of the piece (a slow voice
    // reads some 8 characters a second). Without a sound device the service begins a piece and never ends it.
    std::chrono::milliseconds to_end{8'000};
    std::chrono::milliseconds to_end_per_char{200};
};

class SpeechDispatcherVoice final : public SystemVoice {
public:
    explicit SpeechDispatcherVoice(Bounds bounds = {});
    ~SpeechDispatcherVoice() override;
    SpeechDispatcherVoice(const SpeechDispatcherVoice&) = delete;
    SpeechDispatcherVoice& operator=(const SpeechDispatcherVoice&) = delete;

    void set_events(Events events) override;
    void prepare(std::function<void(std::string problem)> done) override;
    void speak(Piece piece, std::function<void(Result<std::uint64_t>)> done) override;
    void stop() override;

    struct Worker;
    struct Pieces;

private:
    std::shared_ptr<Worker> worker_;
    std::shared_ptr<Pieces> pieces_;
    std::uint64_t next_piece_ = 0;
};

}  // namespace mireo::host::speechd
