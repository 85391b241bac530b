// The send queue of one connection: order, what it holds, and the memory it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>

#include "net/SendQueue.h"
#include "support/Printing.h"

namespace velmira {
namespace {

using support::PrintTo;

// The stream every case sends: byte n depends on n with a period that no buffer size divides,
// so a byte out of place shows.
char StreamByte(std::size_t offset) { return static_cast<char>(offset % 251); }

std::string StreamSlice(std::size_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = StreamByte(offset + i);
  return bytes;
}

// Takes up to `count` bytes out of the queue the way a connection does: from Front, piece by
// piece. Returns them.
std::string Take(SendQueue& queue, std::size_t count) {
  std::string taken;
  while (taken.size() < count && !queue.Empty()) {
    const std::string_view front = queue.Front();
    EXPECT_FALSE(front.empty()) << "a queue that holds bytes shows some";
    const std::size_t step = std::min(front.size(), count - taken.size());
    taken.append(front.substr(0, step));
    queue.Consume(step);
  }
  return taken;
}

TEST(SendQueueTest, BytesLeaveInOrderAcrossPartialTakesAndTheWrap) {
  SendQueue queue;
  queue.Append(StreamSlice(0, 3000));
  EXPECT_EQ(Take(queue, 2500), StreamSlice(0, 2500));
  // The ring has room at its start now: these bytes wrap around it.
  queue.Append(StreamSlice(3000, 3000));
  EXPECT_EQ(queue.Size(), 3500u) << "only what has not gone out is held";
  EXPECT_EQ(queue.Capacity(), 4096u) << "the room freed by sent bytes is used again";
  EXPECT_LT(queue.Front().size(), queue.Size()) << "the waiting bytes lie in two pieces";
  // Growing with the bytes in two pieces keeps them in order.
  queue.Append(StreamSlice(6000, 5000));
  EXPECT_EQ(queue.Size(), 8500u);
  EXPECT_EQ(Take(queue, 100), StreamSlice(2500, 100));
  EXPECT_EQ(Take(queue, 10000), StreamSlice(2600, 8400));
  EXPECT_TRUE(queue.Empty());
}

TEST(SendQueueTest, MemoryIsGivenBackWhenTheQueueEmpties) {
  SendQueue queue;
  EXPECT_EQ(queue.Capacity(), 0u);
  queue.Append(StreamSlice(0, 200000));
  EXPECT_GE(queue.Capacity(), 200000u);
  Take(queue, 199999);
  EXPECT_GT(queue.Capacity(), 0u) << "one byte still waits";
  Take(queue, 1);
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.Capacity(), 0u) << "drained";

  queue.Append(StreamSlice(0, 50000));
  Take(queue, 10);
  queue.Clear();
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_EQ(queue.Capacity(), 0u) << "cleared";
  EXPECT_TRUE(queue.Front().empty());
}

// One message per send: FrontMessage never reaches past the end of the oldest message, across a
// partial take of it and across the wrap of the ring.
TEST(SendQueueTest, FrontMessageStopsAtTheEndOfTheOldestMessage) {
  SendQueue queue;
  queue.Append(std::string(3000, 'a'));
  queue.Append("bb");
  queue.Append(std::string(4000, 'c'));
  EXPECT_EQ(queue.FrontMessage(), std::string(3000, 'a'));
  queue.Consume(2000);
  EXPECT_EQ(queue.FrontMessage(), std::string(1000, 'a')) << "the rest of a partly sent one";
  queue.Consume(1000);
  EXPECT_EQ(queue.FrontMessage(), "bb");
  queue.Append(std::string(2000, 'd'));  // wraps around the ring's end
  queue.Consume(2);
  EXPECT_EQ(queue.FrontMessage(), std::string(4000, 'c'));
  queue.Consume(4000);
  std::string d(queue.FrontMessage());
  queue.Consume(d.size());
  d += queue.FrontMessage();
  EXPECT_EQ(d, std::string(2000, 'd')) << "a wrapped message comes in its two pieces";
  queue.Consume(queue.FrontMessage().size());
  EXPECT_TRUE(queue.Empty());
  EXPECT_TRUE(queue.FrontMessage().empty());
}

// A long run of a backlog that never clears: messages are appended whenever they fit under the
// bound and the oldest bytes are taken in steps, the way a slow reader's connection goes.
struct BacklogCase {
  const char* description;
  std::size_t messageSize;
  std::size_t takeStep;
  std::size_t bound;
};

class SendQueueBacklogTest : public ::testing::TestWithParam<BacklogCase> {};

TEST_P(SendQueueBacklogTest, HoldsOnlyWhatWaitsAndStaysWithinTwiceTheBound) {
  const BacklogCase& row = GetParam();
  const std::size_t Total = ((std::size_t{32} << 20) / row.messageSize) * row.messageSize;
  SendQueue queue;
  std::size_t appended = 0;
  std::size_t taken = 0;
  std::size_t largestCapacity = 0;
  // Bounded: every turn takes at least one byte.
  while (taken < Total) {
    while (appended < Total && queue.Size() + row.messageSize <= row.bound) {
      queue.Append(StreamSlice(appended, row.messageSize));
      appended += row.messageSize;
    }
    ASSERT_EQ(queue.Size(), appended - taken) << "what is held is exactly what waits";
    largestCapacity = std::max(largestCapacity, queue.Capacity());
    const std::string bytes = Take(queue, row.takeStep);
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(bytes, StreamSlice(taken, bytes.size())) << "at byte " << taken;
    taken += bytes.size();
    ASSERT_FALSE(taken < Total && queue.Empty()) << "the backlog was meant to last";
  }
  EXPECT_LT(largestCapacity, 2 * row.bound);
  EXPECT_EQ(queue.Capacity(), 0u);
}

const BacklogCase BacklogCases[] = {
    {"ShortMessagesSmallTakes", 100, 1000, std::size_t{1} << 20},
    {"MessagesLongerThanTakes", 3000, 700, std::size_t{1} << 20},
    {"TakesLongerThanMessages", 3000, 65536, std::size_t{1} << 20},
    {"MessagesNearTheBound", 600000, 70000, std::size_t{1} << 20},
    {"BoundNotAPowerOfTwo", 1500, 4000, 1000000},
};

INSTANTIATE_TEST_SUITE_P(Runs, SendQueueBacklogTest, ::testing::ValuesIn(BacklogCases),
                         support::RowName);

}  // namespace
}  // namespace velmira
