// The link's protocol core for any sequence of socket events, frames (any bytes, and frames shaped like the
// gateway's around the ids it sent), calls, clock steps, stops and starts: nothing crashes, every call is
// answered exactly once, no answer comes for a call never made, and the state it reports is the last it announced.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol.hpp"

using namespace mireo::link;
using nlohmann::json;

namespace {

// Built once on first use and then shared by every input in the process; it is the one part of the
// settings that is not drawn from the fuzz data or written as a literal.
const std::shared_ptr<const DeviceIdentity>& identity() {
    static const auto id = std::make_shared<const DeviceIdentity>(DeviceIdentity::generate().value());
    return id;
}

// The strings come from raw fuzz bytes and may not be valid UTF-8. The default error handler would
// throw out of the harness; this one writes a replacement character instead.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The callback draws from the same input as the loop below and holds `in` by reference, so
    // `in` has to be declared first and outlive the protocol.
    Protocol protocol([&in] { return in.ConsumeProbability<double>(); });
    // Moves forward only in case 6, so calls between two clock steps all see the same time.
    Millis now = 0;
    std::map<RequestId, int> answers;   // call -> answers seen
    std::vector<std::string> sent_ids;  // frame ids the protocol sent, for answers to aim at
    // Stays empty until the first announcement, and drain skips the status comparison until then.
    std::optional<Status> announced;
    const Settings settings{"ws://127.0.0.1:18789/", "shared", in.ConsumeBool() ? "device" : "", identity(), "1.0.0"};

    // Has to run after every step: it empties the protocol's output queue, updates the tables
    // above and checks the rules on what came out.
    const auto drain = [&] {
        for (Output& o : protocol.take()) {
            if (auto* a = std::get_if<out::Answer>(&o)) {
                const auto it = answers.find(a->id);
                // An id missing from the map is an answer to a call never made. Otherwise the
                // count goes from 0 to 1 on the first answer, and a second answer makes it 2 and
                // aborts.
                if (it == answers.end() || ++it->second > 1) std::abort();
            } else if (auto* s = std::get_if<out::Send>(&o)) {
                const json f = json::parse(s->text, nullptr, false);
                if (!f.is_object() || !f["id"].is_string()) std::abort();  // every frame sent is a request
                // Ids are never removed, so a later reply can aim at a frame already answered, or
                // at one sent before a stop and a new start.
                sent_ids.push_back(f["id"]);
            } else if (auto* c = std::get_if<out::StateChanged>(&o)) {
                announced = c->status;
            }
        }
        // Compared after the whole batch, not at each announcement: one step may announce several
        // states, and just the last of them has to equal the current status.
        if (announced && !(*announced == protocol.status())) std::abort();
    };

    protocol.start(settings, now);
    drain();
    // Ends for any input, because choosing the case takes at least one byte on each pass.
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
            case 0: protocol.opened(now); break;
            case 1: protocol.received(in.ConsumeRandomLengthString(512), now); break;
            case 2:
                protocol.received(dump({{"type", "event"},
                                        {"event", "connect.challenge"},
                                        {"payload", {{"nonce", in.ConsumeRandomLengthString(16)},
                                                     {"ts", in.ConsumeIntegral<long long>()}}}}),
                                  now);
                break;
            case 3: {
                // Besides having nothing to aim at, an empty list would make size() - 1 wrap
                // around to the largest size_t.
                if (sent_ids.empty()) break;
                const std::string id = sent_ids[in.ConsumeIntegralInRange<size_t>(0, sent_ids.size() - 1)];
                json f{{"type", "res"}, {"id", id}, {"ok", in.ConsumeBool()}};
                if (f["ok"] == true) {
                    // The ranges mix usual and odd values on purpose: limits may be -1 or 0, the
                    // type may be wrong, and the device token may be empty.
                    f["payload"] = {{"type", in.ConsumeBool() ? "hello-ok" : "other"},
                                    {"protocol", in.ConsumeIntegralInRange(3, 5)},
                                    {"policy",
                                     {{"maxPayload", in.ConsumeIntegralInRange(-1, 4096)},
                                      {"tickIntervalMs", in.ConsumeIntegralInRange(-1, 60000)}}},
                                    {"auth", {{"deviceToken", in.ConsumeRandomLengthString(12)}}}};
                } else {
                    constexpr const char* codes[] = {"PAIRING_REQUIRED", "PROTOCOL_MISMATCH", "AUTH_TOKEN_MISMATCH",
                                                     "AUTH_DEVICE_TOKEN_MISMATCH", "AUTH_RATE_LIMITED", ""};
                    // The outer code is fixed while the inner one varies over six entries, indexes
                    // 0 to 5, the last being an empty text.
                    f["error"] = {{"code", "INVALID_REQUEST"},
                                  {"message", in.ConsumeRandomLengthString(64)},
                                  {"retryable", in.ConsumeBool()},
                                  {"retryAfterMs", in.ConsumeIntegralInRange(0, 1'000'000)},
                                  {"details",
                                   {{"code", codes[in.ConsumeIntegralInRange<size_t>(0, std::size(codes) - 1)]},
                                    {"requestId", in.ConsumeRandomLengthString(24)},
                                    {"expectedProtocol", in.ConsumeIntegral<int>()}}}};
                }
                protocol.received(dump(f), now);
                break;
            }
            case 4:
                // With just 21 possible sequence numbers, repeats, gaps and steps backwards all
                // come up easily.
                protocol.received(dump({{"type", "event"},
                                        {"event", in.ConsumeBool() ? "chat" : "tick"},
                                        {"seq", in.ConsumeIntegralInRange(0, 20)},
                                        {"payload", {{"text", in.ConsumeRandomLengthString(32)}}}}),
                                  now);
                break;
            case 5: protocol.closed("gone", now); break;
            case 6:
                // A single step can be 120,000, twice the longest span case 7 gives a request, or
                // 0, which advances the protocol without moving the clock.
                now += in.ConsumeIntegralInRange<Millis>(0, 120'000);
                protocol.advance(now);
                break;
            case 7: {
                const RequestId id = protocol.request("chat.send", {{"message", in.ConsumeRandomLengthString(32)}},
                                                      in.ConsumeIntegralInRange<Millis>(1, 60'000), now);
                if (answers.contains(id)) std::abort();
                // Entered before the drain at the end of this pass; draining first would take an
                // early answer for one to an unknown call.
                answers[id] = 0;
                // The answer may already be out (not live); drain counts it.
                break;
            }
            case 8: protocol.stop(now); break;
            // Starts and stops need not come in pairs: a start may follow a start, and a stop may
            // follow a stop.
            case 9: protocol.start(settings, now); break;
        }
        drain();
    }
    // Calls may still be open when the input runs out. After this stop each of them must have its
    // answer, so a count of 0 below means a lost call; a count of 2 would already have aborted in
    // drain.
    protocol.stop(now);
    drain();
    for (const auto& [id, count] : answers)
        if (count != 1) std::abort();
    return 0;
}
