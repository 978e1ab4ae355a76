#pragma once
// The base of the command tests: a runtime whose main thread is the test thread, and helpers to call commands
// and wait for their answers.

#include "main_queue.hpp"

#include <gtest/gtest.h>
#include <mireo/commands/commands.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace mireo::commands {

inline void PrintTo(const Outcome& o, std::ostream* os) {
    *os << (o ? "success(\"" + *o : "failure(\"" + o.error().text) << "\")";
}

// The text an outcome carries, whether it succeeded or failed.
inline std::string& text_of(Outcome& o) { return o ? o.value() : o.error().text; }

}  // namespace mireo::commands

namespace mireo::commands::testing {

using nlohmann::json;

// An answer that has not arrived yet; shared so that a late answer never writes into a finished test.
using PendingOutcome = std::shared_ptr<std::optional<Outcome>>;

class CommandsTest : public ::testing::Test {
protected:
    MainQueue main;
    std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(main.poster());

    PendingOutcome start(std::string_view command, const json& args) {
        auto pending = std::make_shared<std::optional<Outcome>>();
        const bool handled = dispatch(*runtime, command, args, [pending](Outcome o) { *pending = std::move(o); });
        EXPECT_TRUE(handled) << command;
        return pending;
    }

    Outcome wait(const PendingOutcome& pending) {
        const bool answered = main.run_until([&] { return pending->has_value(); });
        EXPECT_TRUE(answered) << "no answer in time";
        return pending->value_or(Outcome::failure("<no answer>"));
    }

    Outcome call(std::string_view command, const json& args) { return wait(start(command, args)); }
};

}  // namespace mireo::commands::testing
