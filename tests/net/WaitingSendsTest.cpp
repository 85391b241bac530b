// Messages that wait for a deadline, driven by a clock that only the test moves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/WaitingSends.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;

class WaitingSendsTest : public ::testing::Test {
 protected:
  using Clock = WaitingSends::Clock;

  // Moves the clock to `ms` after the start and releases what is due, recording it.
  void At(int ms) {
    now = start + std::chrono::milliseconds(ms);
    waiting.Release(now, [this](ConnectionId id, std::string_view bytes, MessageKind kind) {
      sent.push_back(
          std::to_string(id) + ":" + (kind == MessageKind::Text ? "text " : "") +
          std::string(bytes) + "@" +
          std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()));
      if (onSend) onSend(id);
    });
  }
  void Add(ConnectionId id, std::string_view bytes, Clock::duration gap = {},
           MessageKind kind = MessageKind::Wire) {
    waiting.Add(id, bytes, gap, now, kind);
  }

  const Clock::time_point start = Clock::time_point{} + 1h;
  Clock::time_point now = start;
  WaitingSends waiting;
  std::vector<std::string> sent;
  std::function<void(ConnectionId)> onSend;
};

TEST_F(WaitingSendsTest, MessageGoesNoSoonerThanItsGap) {
  Add(1, "4ônicks", 100ms);
  EXPECT_EQ(waiting.NextDeadline(), start + 100ms);
  At(99);
  EXPECT_TRUE(sent.empty());
  At(100);
  EXPECT_EQ(sent, (std::vector<std::string>{"1:4ônicks@100"}));
  EXPECT_FALSE(waiting.Holds(1));
  EXPECT_EQ(waiting.NextDeadline(), std::nullopt);
}

// What is sent to a connection while a message waits goes right after it, in order; a second
// pause counts from the moment the message before it went out.
TEST_F(WaitingSendsTest, LaterMessagesWaitBehindInOrderAndEachGapCountsFromTheOneBefore) {
  Add(1, "S4", 100ms);
  At(5);
  Add(1, "S6");
  Add(1, "S7", 10ms);
  Add(1, "S3");
  At(100);
  EXPECT_EQ(sent, (std::vector<std::string>{"1:S4@100", "1:S6@100"}));
  EXPECT_EQ(waiting.NextDeadline(), start + 110ms);
  At(109);
  EXPECT_EQ(sent.size(), 2u);
  At(110);
  EXPECT_EQ(sent, (std::vector<std::string>{"1:S4@100", "1:S6@100", "1:S7@110", "1:S3@110"}));
}

TEST_F(WaitingSendsTest, ConnectionsWaitIndependently) {
  Add(1, "slow", 100ms);
  Add(2, "quick", 10ms);
  EXPECT_FALSE(waiting.Holds(3));
  At(10);
  EXPECT_EQ(sent, (std::vector<std::string>{"2:quick@10"}));
  EXPECT_TRUE(waiting.Holds(1));
  EXPECT_EQ(waiting.NextDeadline(), start + 100ms);
}

TEST_F(WaitingSendsTest, BytesHeldCountEverythingThatWaits) {
  Add(1, "abc", 100ms);
  Add(1, "de");
  Add(2, "x", 100ms);
  EXPECT_EQ(waiting.BytesHeld(1), 5u);
  EXPECT_EQ(waiting.BytesHeld(3), 0u);
  At(100);
  EXPECT_EQ(waiting.BytesHeld(1), 0u);
}

TEST_F(WaitingSendsTest, DroppedLinesNeverGo) {
  Add(1, "a", 100ms);
  Add(2, "b", 100ms);
  Add(3, "c", 100ms);
  waiting.Drop(1);
  At(100);
  EXPECT_EQ(sent.size(), 2u);
  Add(4, "d", 10ms);
  Add(5, "e", 10ms);
  waiting.DropAll();
  At(200);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(waiting.NextDeadline(), std::nullopt);
}

// A send that fails closes its connection, which drops what still waits for it; the other lines
// go on.
TEST_F(WaitingSendsTest, SendThatDropsItsOwnLineEndsThatLineOnly) {
  Add(1, "first", 10ms);
  Add(1, "second");
  Add(2, "other", 10ms);
  onSend = [this](ConnectionId id) {
    if (id == 1) waiting.Drop(1);
  };
  At(10);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "1:first@10"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "1:second@10"), 0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "2:other@10"), 1);
  EXPECT_FALSE(waiting.Holds(1));
}

}  // namespace
}  // namespace velmira
