#include "speechd_voice.hpp"

#include <libspeechd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "../core/i18n.hpp"
#include "../glib/main_loop.hpp"

namespace mireo::host::speechd {
namespace {

// In English as they are found (on the worker thread, some), translated on the main thread where they are told.
constexpr const char* no_service_text =
    N_("No speech service answers on this computer (speech-dispatcher, with a voice such as espeak-ng, speaks for "
       "it).");
constexpr const char* not_taken_text = N_("The speech service did not take the text.");
constexpr const char* no_sound_text =
    N_("The speech service took the text but made no sound (is a sound server such as PulseAudio or PipeWire "
       "running?).");
constexpr const char* no_end_text =
    N_("The speech service began but never finished speaking (is a sound server such as PulseAudio or PipeWire "
       "running?).");
constexpr const char* problem_line = N_("Mireo: this computer's voice: {problem}");

// How long the worker is waited for as the voice goes: it may be stuck on a service that does not answer, and
// quitting never waits on that.
constexpr std::chrono::milliseconds farewell{2'000};

// libspeechd's events name no object, only the service's message id, so they go to the one voice there is.
// Each connection has a number of its own: message ids start again with a new service.
std::mutex event_target_mu;
std::weak_ptr<SpeechDispatcherVoice::Pieces> event_target;
std::atomic<unsigned> connection_number{0};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    return text;
}

std::string primary_subtag(const std::string& tag) { return lower(tag.substr(0, tag.find_first_of("-_"))); }

void on_service_event(std::size_t message, std::size_t, SPDNotificationType type);

}  // namespace

// What the main thread keeps of the pieces handed to the service: their numbers, what the service said of them and
// the bound each one waits under.
struct SpeechDispatcherVoice::Pieces {
    struct Handed {
        std::uint64_t number = 0;
        std::size_t chars = 0;
        glib::Source bound;
    };

    explicit Pieces(Bounds b) : bounds(b) {}

    // The service took piece `number` as its message `message`, on connection `connection`.
    void took(unsigned connection, std::uint64_t number, std::size_t message, std::size_t chars) {
        if (connection != current_connection) {
            // A new service: what the old one had is gone with it, and the page goes on with its next piece.
            std::map<std::size_t, Handed> old;
            old.swap(handed);
            std::erase_if(early, [&](const auto& seen) { return seen.first.first != connection; });
            current_connection = connection;
            for (auto& [_, piece] : old) tell_ended(piece.number, PieceEnd::stopped, "");
        }
        if (number <= stopped_up_to) {
            early.erase({connection, message});
            return tell_ended(number, PieceEnd::stopped, "");
        }
        Handed& piece = handed[message];
        piece.number = number;
        piece.chars = chars;
        piece.bound = bound_for(message, bounds.to_begin, no_sound_text);
        if (auto seen = early.find({connection, message}); seen != early.end()) {
            const std::vector<SPDNotificationType> events = std::move(seen->second);
            early.erase(seen);
            for (SPDNotificationType type : events) service_event(connection, message, type);
        }
    }

    void service_event(unsigned connection, std::size_t message, SPDNotificationType type) {
        auto it = connection == current_connection ? handed.find(message) : handed.end();
        if (it == handed.end()) {
            // The event can come before the worker's word that the service took the piece (on a new connection,
            // before the first word of it).
            early[{connection, message}].push_back(type);
            return;
        }
        Handed& piece = it->second;
        switch (type) {
            case SPD_EVENT_BEGIN:
                piece.bound = bound_for(message, bounds.to_end + bounds.to_end_per_char * piece.chars, no_end_text);
                if (events.began) events.began(piece.number);
                break;
            case SPD_EVENT_END: finish(it, PieceEnd::spoken, ""); break;
            case SPD_EVENT_CANCEL: finish(it, PieceEnd::stopped, ""); break;
            default: break;
        }
    }

    // Every piece handed so far ends as stopped now; one still on its way to the service ends so as it arrives.
    void stop_all(std::uint64_t up_to) {
        stopped_up_to = up_to;
        std::map<std::size_t, Handed> old;
        old.swap(handed);
        for (auto& [_, piece] : old) tell_ended(piece.number, PieceEnd::stopped, "");
    }

    void finish(std::map<std::size_t, Handed>::iterator it, PieceEnd end, const std::string& problem) {
        const std::uint64_t number = it->second.number;
        handed.erase(it);
        tell_ended(number, end, problem);
    }

    void tell_ended(std::uint64_t number, PieceEnd end, const std::string& problem) {
        if (events.ended) events.ended(number, end, problem);
    }

    glib::Source bound_for(std::size_t message, std::chrono::milliseconds after, const char* problem);

    Bounds bounds;
    Events events;
    std::function<void()> cancel_in_service;  // set by the voice: asks the worker to silence the service
    std::map<std::size_t, Handed> handed;  // by the service's message id
    // Events of messages not yet known here, by connection and message id.
    std::map<std::pair<unsigned, std::size_t>, std::vector<SPDNotificationType>> early;
    unsigned current_connection = 0;
    std::uint64_t stopped_up_to = 0;
    std::weak_ptr<Pieces> self;
};

glib::Source SpeechDispatcherVoice::Pieces::bound_for(std::size_t message, std::chrono::milliseconds after,
                                                      const char* problem) {
    return glib::run_after(after, [weak = self, message, problem] {
        auto pieces = weak.lock();
        if (!pieces) return;
        auto it = pieces->handed.find(message);
        if (it == pieces->handed.end()) return;
        const std::string said = tr(problem);
        std::fprintf(stderr, "%s\n", fill(tr(problem_line), {{"problem", said}}).c_str());
        // The service may still be holding it: silenced, it cannot start late over the next piece.
        if (pieces->cancel_in_service) pieces->cancel_in_service();
        pieces->finish(it, PieceEnd::failed, said);
    });
}

// The thread that owns the connection: every call of libspeechd waits on the service.
struct SpeechDispatcherVoice::Worker {
    using Job = std::function<void(Worker&)>;

    void post(Job job) {
        {
            std::lock_guard lock(mu);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mu);
                wake.wait(lock, [&] { return closing || !jobs.empty(); });
                if (closing) break;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job(*this);
        }
        disconnect();
        std::lock_guard lock(mu);
        finished = true;
        done.notify_all();
    }

    // "" once connected, else why not, in English (said on the standard error once, with the service's own words).
    std::string connect() {
        if (connection) return {};
        char* error = nullptr;
        // The default address (SPEECHD_ADDRESS, else the user's socket), and the service started when it is not
        // running, as every client of it does.
        SPDConnection* c = spd_open2("mireo", "voice", nullptr, SPD_MODE_THREADED, nullptr, 1, &error);
        if (!c) {
            if (!told_no_service) {
                const std::string why = error ? std::string(error) : tr("speech-dispatcher could not be reached");
                std::fprintf(stderr, "%s\n",
                             fill(tr("Mireo: this computer's voice: no speech service: {error}"), {{"error", why}})
                                 .c_str());
            }
            told_no_service = true;
            std::free(error);
            return no_service_text;
        }
        std::free(error);
        const unsigned number = ++connection_number;
        c->callback_begin = c->callback_end = c->callback_cancel = on_service_event;
        spd_set_notification_on(c, SPD_BEGIN);
        spd_set_notification_on(c, SPD_END);
        spd_set_notification_on(c, SPD_CANCEL);
        connection = c;
        this_connection = number;
        // The user's own settings, as the service starts every client with them.
        default_volume = std::clamp(spd_get_volume(c), -100, 100);
        volume_set = default_volume;
        if (char* language = spd_get_language(c)) {
            default_language = language;
            std::free(language);
        }
        language_set = default_language;
        languages.clear();
        if (SPDVoice** voices = spd_list_synthesis_voices(c)) {
            for (SPDVoice** v = voices; *v; ++v) {
                if (!(*v)->language) continue;
                languages.insert(lower((*v)->language));
                languages.insert(primary_subtag((*v)->language));
            }
            free_spd_voices(voices);
        }
        told_no_service = false;
        return {};
    }

    void disconnect() {
        if (!connection) return;
        spd_close(connection);
        connection = nullptr;
    }

    // The language the piece is spoken in: the one asked for where the service has a voice for it, else the user's.
    std::string language_for(const std::string& asked) const {
        // The user's own voice wherever it speaks the language: "en" keeps an "en-GB" voice.
        if (asked.empty() || primary_subtag(asked) == primary_subtag(default_language)) return default_language;
        if (languages.count(lower(asked))) return asked;
        if (languages.count(primary_subtag(asked))) return primary_subtag(asked);
        return default_language;
    }

    // The message id the service gave the piece, or -1.
    int say(const Piece& piece) {
        const std::string language = language_for(piece.language);
        if (!language.empty() && language != language_set && spd_set_language(connection, language.c_str()) == 0)
            language_set = language;
        // 100 is the user's own volume; less goes down towards the service's quietest.
        const int volume = -100 + (default_volume + 100) * std::clamp(piece.volume, 0, 100) / 100;
        if (volume != volume_set && spd_set_volume(connection, volume) == 0) volume_set = volume;
        return spd_say(connection, SPD_TEXT, piece.text.c_str());
    }

    std::mutex mu;
    std::condition_variable wake, done;
    std::deque<Job> jobs;
    bool closing = false, finished = false;

    // The thread's own.
    SPDConnection* connection = nullptr;
    unsigned this_connection = 0;
    int default_volume = 0, volume_set = 0;
    std::string default_language, language_set;
    std::set<std::string> languages;
    bool told_no_service = false;
};

namespace {

void on_service_event(std::size_t message, std::size_t, SPDNotificationType type) {
    std::weak_ptr<SpeechDispatcherVoice::Pieces> target;
    {
        std::lock_guard lock(event_target_mu);
        target = event_target;
    }
    const unsigned connection = connection_number.load();
    glib::post_to_main([target, connection, message, type] {
        if (auto pieces = target.lock()) pieces->service_event(connection, message, type);
    });
}

}  // namespace

SpeechDispatcherVoice::SpeechDispatcherVoice(Bounds bounds)
    : worker_(std::make_shared<Worker>()), pieces_(std::make_shared<Pieces>(bounds)) {
    pieces_->self = pieces_;
    pieces_->cancel_in_service = [worker = std::weak_ptr<Worker>(worker_)] {
        if (auto w = worker.lock())
            w->post([](Worker& w) {
                if (w.connection) spd_cancel(w.connection);
            });
    };
    {
        std::lock_guard lock(event_target_mu);
        event_target = pieces_;
    }
    std::thread([worker = worker_] { worker->run(); }).detach();
}

SpeechDispatcherVoice::~SpeechDispatcherVoice() {
    {
        std::lock_guard lock(event_target_mu);
        event_target.reset();
    }
    std::unique_lock lock(worker_->mu);
    worker_->closing = true;
    worker_->wake.notify_one();
    // The thread holds the worker while it lives; a service stuck in a call keeps it a while longer, not the app.
    worker_->done.wait_for(lock, farewell, [&] { return worker_->finished; });
}

void SpeechDispatcherVoice::set_events(Events events) { pieces_->events = std::move(events); }

void SpeechDispatcherVoice::prepare(std::function<void(std::string)> done) {
    worker_->post([done = std::move(done)](Worker& w) mutable {
        glib::post_to_main([done = std::move(done), problem = w.connect()] { done(tr(problem)); });
    });
}

void SpeechDispatcherVoice::speak(Piece piece, std::function<void(Result<std::uint64_t>)> done) {
    const std::uint64_t number = ++next_piece_;
    const std::size_t chars = piece.text.size();
    worker_->post([piece = std::move(piece), done = std::move(done), number, chars,
                   pieces = std::weak_ptr<Pieces>(pieces_)](Worker& w) mutable {
        std::string problem = w.connect();
        int message = -1;
        if (problem.empty()) {
            message = w.say(piece);
            if (message < 0) {
                // The service may have gone (it ends when idle, or was restarted): once more on a new connection.
                w.disconnect();
                problem = w.connect();
                if (problem.empty()) message = w.say(piece);
                if (problem.empty() && message < 0) problem = not_taken_text;
            }
        }
        const unsigned connection = w.this_connection;
        glib::post_to_main([done = std::move(done), problem, message, number, chars, connection, pieces] {
            if (!problem.empty()) return done(failure(tr(problem)));
            if (auto p = pieces.lock()) p->took(connection, number, std::size_t(message), chars);
            done(number);
        });
    });
}

void SpeechDispatcherVoice::stop() {
    pieces_->stop_all(next_piece_);
    worker_->post([](Worker& w) {
        if (w.connection) spd_cancel(w.connection);
    });
}

}  // namespace mireo::host::speechd
