// The send scheduler on its own, with a batch that records each round and takes what a script
// says: no socket, no event loop. Each connection holds a descriptor of /dev/null, never written.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/SendScheduler.h"

namespace velmira {
namespace {

using Round = std::vector<std::pair<int, std::string>>;  // descriptor and bytes, in order

class ScriptedBatch : public SendBatch {
 public:
  void Submit(std::span<BatchedSend> sends) override {
    Round round;
    for (BatchedSend& send : sends) {
      round.emplace_back(send.fd, std::string(send.bytes));
      send.result = take ? take(send) : static_cast<long>(send.bytes.size());
    }
    rounds.push_back(std::move(round));
  }
  SendPath Path() const override { return SendPath::Plain; }

  // What the system takes of one send; all of it when unset.
  std::function<long(const BatchedSend&)> take;
  std::vector<Round> rounds;
};

class SendSchedulerTest : public ::testing::Test {
 protected:
  SendSchedulerTest() {
    auto owned = std::make_unique<ScriptedBatch>();
    batch = owned.get();
    scheduler = std::make_unique<SendScheduler>(std::move(owned));
    for (const ConnectionId id : {ConnectionId{1}, ConnectionId{2}}) {
      auto& connection = connections[id];
      connection.id = id;
      connection.fd.Reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    }
  }

  int Fd(ConnectionId id) { return connections[id].fd.Get(); }

  std::vector<std::pair<ConnectionId, int>> Submit() {
    return scheduler->Submit(
        [this](Connection& connection) { rewatched.push_back(connection.id); });
  }

  ScriptedBatch* batch = nullptr;
  std::unique_ptr<SendScheduler> scheduler;
  std::map<ConnectionId, Connection> connections;
  std::vector<ConnectionId> rewatched;
};

TEST_F(SendSchedulerTest, OneSendPerConnectionPerRoundInOrder) {
  scheduler->Take(connections[1], "a1");
  scheduler->Take(connections[2], "b1");
  scheduler->Take(connections[1], "a2");
  EXPECT_TRUE(Submit().empty());
  ASSERT_EQ(batch->rounds.size(), 2u);
  EXPECT_EQ(batch->rounds[0], (Round{{Fd(1), "a1"}, {Fd(2), "b1"}}));
  EXPECT_EQ(batch->rounds[1], (Round{{Fd(1), "a2"}}));
  EXPECT_TRUE(rewatched.empty());
  EXPECT_EQ(connections[1].freshBytes, 0u);
}

TEST_F(SendSchedulerTest, WhatTheSystemDoesNotTakeIsQueuedInOrderAndWatchedForWriting) {
  batch->take = [](const BatchedSend& send) { return send.bytes == "hello" ? 3L : -EAGAIN; };
  scheduler->Take(connections[1], "hello");
  scheduler->Take(connections[1], "world");
  EXPECT_TRUE(Submit().empty());
  ASSERT_EQ(batch->rounds.size(), 1u) << "a full socket gets no second send in the event";
  EXPECT_EQ(connections[1].queue.Size(), std::string("loworld").size());
  EXPECT_TRUE(connections[1].watchWrite);
  EXPECT_EQ(rewatched, (std::vector<ConnectionId>{1}));

  // Writable again: the queue goes out one message (or what is left of one) per round.
  batch->take = nullptr;
  scheduler->MarkReady(connections[1]);
  EXPECT_TRUE(Submit().empty());
  ASSERT_EQ(batch->rounds.size(), 3u);
  EXPECT_EQ(batch->rounds[1], (Round{{Fd(1), "lo"}}));
  EXPECT_EQ(batch->rounds[2], (Round{{Fd(1), "world"}}));
  EXPECT_EQ(connections[1].queue.Size(), 0u);
  EXPECT_FALSE(connections[1].watchWrite);
  EXPECT_EQ(rewatched, (std::vector<ConnectionId>{1, 1}));
}

TEST_F(SendSchedulerTest, AHardFailureIsReportedOnceAndNothingMoreGoesToThatConnection) {
  batch->take = [this](const BatchedSend& send) {
    return send.fd == Fd(2) ? -EPIPE : static_cast<long>(send.bytes.size());
  };
  scheduler->Take(connections[1], "a1");
  scheduler->Take(connections[2], "b1");
  scheduler->Take(connections[2], "b2");
  scheduler->Take(connections[1], "a2");
  const auto failed = Submit();
  EXPECT_EQ(failed, (std::vector<std::pair<ConnectionId, int>>{{2, EPIPE}}));
  EXPECT_TRUE(connections[2].failed);
  ASSERT_EQ(batch->rounds.size(), 2u);
  EXPECT_EQ(batch->rounds[1], (Round{{Fd(1), "a2"}})) << "b2 never goes out";
}

}  // namespace
}  // namespace velmira
