#pragma once
// Loopback stand-ins for the two outside services: an OpenClaw chat gateway and the avatar widget site. Both
// record what reached them, with the time (milliseconds since the epoch), for the tests to check.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace mireo::e2e {

double epoch_ms();

class LoopbackHttp {
public:
    explicit LoopbackHttp(int port = 0);  // 0: any free port
    virtual ~LoopbackHttp();
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void start();  // after the routes are set

protected:
    httplib::Server server_;
    std::mutex mu_;

private:
    int port_ = 0;
    std::thread thread_;
};

class FakeGateway : public LoopbackHttp {
public:
    struct Request {
        double at;
        std::string authorization, origin;
        nlohmann::json body;
    };
    // What the gateway answers with; fragments are sent one per event, delay_ms apart. hold_after: after that
    // many fragments the stream waits for release() (sending keep-alive comments, which show a client that hung
    // up). holds: after each of these numbers of fragments (ascending) the stream waits for the next
    // release_hold(). hang: the request is taken and never answered.
    struct Script {
        std::vector<std::string> fragments;
        int delay_ms = 50;
        size_t hold_after = SIZE_MAX;
        bool hang = false;
        std::vector<size_t> holds = {};
    };

    // allow_cors false: behaves like the real gateway, refusing the preflight (405) and sending no
    // Access-Control-* header on any answer.
    explicit FakeGateway(bool allow_cors, int port = 0);

    void set_reply(Script s);
    void set_token(std::string token);  // requests without "Bearer <token>" get 401 (empty: any token passes)
    std::vector<Request> requests();
    double last_fragment_at();  // when the last content fragment of the latest stream was written
    std::vector<double> fragment_times();  // when each content fragment of the latest stream was written
    void release();             // lets held streams go on (and hanging requests end)
    void release_hold();        // lets the stream go on past its next point of `holds`
    int holding();              // which point of `holds` (0, 1, ...) the stream waits at; -1 when it waits at none
    bool client_hung_up();      // a held stream found its client gone

private:
    // Shared with the request handlers, which may outlive this object by a little while the server stops.
    struct Flags {
        std::atomic<bool> released{false};
        std::atomic<bool> closing{false};
        std::atomic<bool> hung_up{false};
        std::atomic<int> holds_released{0};
        std::atomic<int> holding{-1};
    };
    std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();

public:
    ~FakeGateway() override { flags_->closing = true; }

private:
    bool allow_cors_;
    Script script_;
    std::string token_;
    std::vector<Request> requests_;
    double last_fragment_at_ = 0;
    std::vector<double> fragment_times_;
};

class FakeWidget : public LoopbackHttp {
public:
    struct Message {
        int seq;
        double at;  // the widget's own clock when the message arrived
        nlohmann::json data;
    };
    // port 0: any free one; else that one (e.g. one the page could not reach before, to bring the avatar back).
    explicit FakeWidget(int speak_ms = 30, int port = 0);
    std::vector<Message> received();
    std::vector<std::string> spoken();  // texts of every "speak", in order
    int frame_loads();

private:
    int speak_ms_;
    std::vector<Message> received_;
    int frame_loads_ = 0;
};

// A start-up script that points the page at the fake widget site (a loopback override the page honours only for
// loopback addresses).
std::string widget_override(const FakeWidget& widget);
// The same for a widget site at `base` (e.g. a port nothing listens on).
std::string widget_override(const std::string& base);
// A start-up script for a page already set up: the fake widget site, onboarding done, the gateway at
// `gateway_base` with a token (kept in the record, as an old Mireo did: the page moves it to the keyring; a fake
// gateway takes any token unless told one) (only on the app's own page).
std::string set_up_page(const FakeWidget& widget, const std::string& gateway_base);

}  // namespace mireo::e2e
