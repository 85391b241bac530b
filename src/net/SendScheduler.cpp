/*
 * Collects the messages of one event and sends them in rounds until no connection is listed as
 * ready. Take chains messages in a shared buffer; Submit builds one send per listed connection,
 * and Completed either lists the connection again, moves its remainder to its queue or records a
 * failure. The sends are views into the shared buffer or a queue, so neither may change while a
 * batch is under way.
 */
#include "net/SendScheduler.h"

#include <cerrno>

#include "posix/UnixSocket.h"

namespace velmira {

namespace {

// Fresh bytes kept between events: a round's worth, not a flood's.
constexpr std::size_t FreshKept = 64 * 1024;

}  // namespace

void SendScheduler::Take(Connection& connection, std::string_view message) {
  // Chains link by index and messages by offset, because both containers may reallocate as they
  // grow.
  const std::size_t index = fresh_.size();
  fresh_.push_back({freshBytes_.size(), message.size(), NoFresh});
  freshBytes_.append(message);
  if (connection.freshHead == NoFresh) {
    connection.freshHead = index;
  } else {
    fresh_[connection.freshTail].next = index;
  }
  connection.freshTail = index;
  connection.freshBytes += message.size();
  MarkReady(connection);
}

void SendScheduler::MarkReady(Connection& connection) {
  if (connection.ready) return;
  connection.ready = true;
  ready_.push_back(&connection);
}

void SendScheduler::DropFresh(Connection& connection) {
  connection.freshHead = NoFresh;
  connection.freshTail = NoFresh;
  connection.freshBytes = 0;
}

std::vector<std::pair<ConnectionId, int>> SendScheduler::Submit(
    const std::function<void(Connection&)>& rewatch) {
  std::vector<std::pair<ConnectionId, int>> failedSends;
  while (!ready_.empty()) {
    round_.swap(ready_);
    ready_.clear();
    sends_.clear();
    // A connection dropped here adds no send, which keeps round_[i] paired with sends_[i]. Its
    // ready flag is cleared first so that Completed can list it for the next round.
    std::erase_if(round_, [this](Connection* connection) {
      connection->ready = false;
      if (connection->failed || !connection->fd.Valid()) return true;
      const std::string_view bytes = connection->freshHead != NoFresh
                                         ? std::string_view(freshBytes_)
                                               .substr(fresh_[connection->freshHead].offset,
                                                       fresh_[connection->freshHead].size)
                                         : connection->queue.FrontMessage();
      if (bytes.empty()) return true;
      sends_.push_back({connection->fd.Get(), bytes, 0});
      return false;
    });
    batch_->Submit(sends_);
    for (std::size_t i = 0; i < round_.size(); ++i) {
      Completed(*round_[i], sends_[i], rewatch, failedSends);
    }
  }
  round_.clear();
  sends_.clear();
  freshBytes_.clear();
  fresh_.clear();
  // Clearing keeps the capacity, so only a swap with an empty container gives a large buffer back.
  if (freshBytes_.capacity() > FreshKept) {
    std::string().swap(freshBytes_);
    std::vector<Fresh>().swap(fresh_);
  }
  return failedSends;
}

void SendScheduler::Completed(Connection& connection, const BatchedSend& send,
                              const std::function<void(Connection&)>& rewatch,
                              std::vector<std::pair<ConnectionId, int>>& failedSends) {
  const long result = send.result;
  // An interrupted or would-block send is no failure: it counts as 0 bytes taken, and the message
  // waits in the queue.
  if (result < 0 && result != -EINTR && !posix::IsWouldBlock(static_cast<int>(-result))) {
    // Nothing more goes to it; its disconnect runs after this submission.
    connection.failed = true;
    DropFresh(connection);
    failedSends.emplace_back(connection.id, static_cast<int>(-result));
    return;
  }
  const std::size_t taken = result < 0 ? 0 : static_cast<std::size_t>(result);
  if (connection.freshHead != NoFresh) {
    const Fresh message = fresh_[connection.freshHead];
    connection.freshHead = message.next;
    connection.freshBytes -= message.size;
    // With messages of 100 and 50 bytes and 60 taken, 40 and then 50 bytes go to the queue.
    if (taken == message.size) {
      if (connection.freshHead != NoFresh) MarkReady(connection);
      return;
    }
    // The system is full: the rest of this message and every later one wait in the queue, in
    // order, until the socket is writable.
    connection.queue.Append(send.bytes.substr(taken));
    for (std::size_t next = connection.freshHead; next != NoFresh; next = fresh_[next].next) {
      connection.queue.Append(
          std::string_view(freshBytes_).substr(fresh_[next].offset, fresh_[next].size));
    }
    DropFresh(connection);
  } else {
    // Consuming may free the memory behind send.bytes, so only its size is used from here on.
    connection.queue.Consume(taken);
    if (connection.queue.Empty()) {
      if (connection.watchWrite) {
        connection.watchWrite = false;
        rewatch(connection);
      }
      return;
    }
    // All that was offered went out but bytes remain, so the socket may take more: try again next
    // round. A short send waits for writability instead.
    if (taken == send.bytes.size()) {
      MarkReady(connection);
      return;
    }
  }
  if (!connection.watchWrite) {
    connection.watchWrite = true;
    rewatch(connection);
  }
}

void SendScheduler::Clear() {
  ready_.clear();
  fresh_.clear();
  freshBytes_.clear();
}

}  // namespace velmira
