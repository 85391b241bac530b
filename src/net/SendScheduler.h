// The sends of the connection layer. What the handlers of one event send to a connection with
// nothing queued waits as a fresh message, chained per connection; at the event's end the
// scheduler hands them to the system in rounds, one send per connection per round, all of a
// round in one submission (SendBatch). What the system does not take moves to the connection's
// queue, in order, and the connection asks to be told when it is writable. It knows no socket
// beyond the descriptor it passes on: a test drives it with a batch that records.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/Connection.h"
#include "net/SendBatch.h"

namespace velmira {

class SendScheduler {
 public:
  explicit SendScheduler(std::unique_ptr<SendBatch> batch) : batch_(std::move(batch)) {}

  const SendBatch& Batch() const { return *batch_; }

  // A message for the connection's next round; it has nothing queued.
  void Take(Connection& connection, std::string_view message);
  // The connection has queued bytes for the next round.
  void MarkReady(Connection& connection);
  // Forgets the connection's fresh messages: it failed or closed.
  static void DropFresh(Connection& connection);

  // Submits what is ready, round after round until every connection is done or full. Where a
  // connection's watchWrite changes (its queue filled or emptied) it is handed to `rewatch`.
  // Returns the sends that failed hard, with the system's error code; those connections are
  // marked failed and send nothing more.
  std::vector<std::pair<ConnectionId, int>> Submit(const std::function<void(Connection&)>& rewatch);

  // Forgets every fresh message and every ready connection (all connections are closing).
  void Clear();

 private:
  void Completed(Connection& connection, const BatchedSend& send,
                 const std::function<void(Connection&)>& rewatch,
                 std::vector<std::pair<ConnectionId, int>>& failedSends);

  // What the handlers sent during the event: the messages side by side in freshBytes_, chained
  // per connection through fresh_.
  struct Fresh {
    std::size_t offset;
    std::size_t size;
    std::size_t next;
  };
  std::string freshBytes_;
  std::vector<Fresh> fresh_;
  std::vector<Connection*> ready_;  // connections with something for the next round
  std::vector<Connection*> round_;  // the connections of the round under way
  std::vector<BatchedSend> sends_;  // and their sends
  std::unique_ptr<SendBatch> batch_;
};

}  // namespace velmira
