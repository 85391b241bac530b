// Flood control, driven by a clock that only the test moves: a burst passes at once, then one
// command per token, each connection in its own order, and nobody waits for anyone else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/CommandGate.h"
#include "support/Printing.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;
using Admission = CommandGate::Admission;

class CommandGateTest : public ::testing::Test {
 protected:
  using Clock = CommandGate::Clock;

  CommandGateTest() {
    gate.SetLimits({.perSecond = 5, .burst = 3, .maxCommands = 4, .maxBytes = 64});
  }

  // Offers a command at the current time; a command that passes now is recorded as handled.
  Admission Offer(ConnectionId id, const std::string& command) {
    const Admission admission = gate.Offer(id, command, now);
    if (admission == Admission::Now) Record(id, command);
    return admission;
  }
  // Moves the clock to `ms` after the start and releases what is due.
  void At(int ms) {
    now = start + std::chrono::milliseconds(ms);
    gate.Release(now, [this](ConnectionId id, std::string_view command) { Record(id, command); });
  }
  void Record(ConnectionId id, std::string_view command) {
    handled.push_back(
        std::to_string(id) + ":" + std::string(command) + "@" +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()));
  }
  long NextDueMs() const {
    const auto due = gate.NextDeadline();
    return due ? std::chrono::duration_cast<std::chrono::milliseconds>(*due - start).count() : -1;
  }

  const Clock::time_point start = Clock::time_point{} + 1h;
  Clock::time_point now = start;
  CommandGate gate;
  std::vector<std::string> handled;
};

TEST_F(CommandGateTest, BurstPassesThenOneCommandPerToken) {
  for (const char* command : {"a", "b", "c"}) EXPECT_EQ(Offer(1, command), Admission::Now);
  EXPECT_EQ(Offer(1, "d"), Admission::Queued);
  EXPECT_EQ(Offer(1, "e"), Admission::Queued);
  EXPECT_EQ(NextDueMs(), 200);  // 5 a second: a token every 200 ms
  At(199);
  At(200);
  At(399);
  At(400);
  EXPECT_EQ(handled, (std::vector<std::string>{"1:a@0", "1:b@0", "1:c@0", "1:d@200", "1:e@400"}));
  EXPECT_FALSE(gate.Holds(1));
  EXPECT_EQ(NextDueMs(), -1);
}

// A command that arrives while others wait goes behind them, even when a token is there.
TEST_F(CommandGateTest, OrderIsKeptWhenTokensComeBack) {
  for (const char* command : {"a", "b", "c", "d"}) Offer(1, command);
  now = start + 250ms;  // one token back, not yet released
  EXPECT_EQ(Offer(1, "e"), Admission::Queued);
  At(250);
  At(450);
  EXPECT_EQ(handled, (std::vector<std::string>{"1:a@0", "1:b@0", "1:c@0", "1:d@250", "1:e@450"}));
}

// Tokens refill up to the burst and no further, however long the connection was quiet.
TEST_F(CommandGateTest, IdleTimeRefillsTheBurstOnly) {
  for (const char* command : {"a", "b", "c"}) Offer(1, command);
  now = start + 10s;
  for (const char* command : {"d", "e", "f"}) EXPECT_EQ(Offer(1, command), Admission::Now);
  EXPECT_EQ(Offer(1, "g"), Admission::Queued);
}

// One connection's flood never holds up another's commands.
TEST_F(CommandGateTest, ConnectionsHaveBucketsOfTheirOwn) {
  for (const char* command : {"a", "b", "c", "d"}) Offer(1, command);
  EXPECT_EQ(Offer(2, "x"), Admission::Now);
  EXPECT_FALSE(gate.Holds(2));
  EXPECT_TRUE(gate.Holds(1));
}

struct OverflowCase {
  const char* description;
  std::vector<std::string> waiting;  // offered after the burst
  std::string last;
  Admission expected;
};

class CommandGateOverflowTest : public CommandGateTest,
                                public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(CommandGateOverflowTest, QueueIsBoundedInCommandsAndBytes) {
  for (const char* command : {"a", "b", "c"}) Offer(1, command);
  for (const std::string& command : GetParam().waiting) {
    ASSERT_EQ(Offer(1, command), Admission::Queued) << command;
  }
  EXPECT_EQ(Offer(1, GetParam().last), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandGateOverflowTest,
    ::testing::Values(
        OverflowCase{"fourth_waiting_command_fits", {"d", "e", "f"}, "g", Admission::Queued},
        OverflowCase{
            "fifth_waiting_command_overflows", {"d", "e", "f", "g"}, "h", Admission::Overflow},
        OverflowCase{
            "bytes_up_to_the_bound_fit", {std::string(60, 'x')}, "1234", Admission::Queued},
        OverflowCase{"one_byte_past_the_bound_overflows",
                     {std::string(60, 'x')},
                     "12345",
                     Admission::Overflow}),
    support::RowName);

// Without a rate every command passes at once and nothing is kept.
TEST_F(CommandGateTest, NoLimitLetsEverythingThrough) {
  gate.SetLimits({.perSecond = 0, .burst = 40});
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Offer(1, "x"), Admission::Now);
  EXPECT_FALSE(gate.Holds(1));
  EXPECT_EQ(NextDueMs(), -1);
}

// A connection that goes drops what waits for it, and a handler may drop connections while
// commands are released.
TEST_F(CommandGateTest, DroppedConnectionLeavesNothingWaiting) {
  for (const char* command : {"a", "b", "c", "d", "e"}) Offer(1, command);
  for (const char* command : {"p", "q", "r", "s"}) Offer(2, command);
  gate.Drop(1);
  EXPECT_FALSE(gate.Holds(1));
  std::vector<std::string> released;
  now = start + 200ms;
  gate.Release(now, [&](ConnectionId id, std::string_view command) {
    released.push_back(std::string(command));
    gate.Drop(id);
  });
  EXPECT_EQ(released, (std::vector<std::string>{"s"}));
  EXPECT_FALSE(gate.Holds(2));
  // A dropped connection starts again with a full bucket.
  now = start + 201ms;
  for (const char* command : {"a", "b", "c"}) EXPECT_EQ(Offer(1, command), Admission::Now);
}

}  // namespace
}  // namespace velmira
