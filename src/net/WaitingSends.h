// Messages that wait for a deadline before they go out, one line of them per connection.
//
// Where the protocol asks for a pause (100 ms before a joiner's nick list, 10 ms between the two
// answers to a profile query) the message waits here while the server serves everyone else. A
// message waits `gap` after the one before it in its line went out, or after it was handed over
// when its line was empty; a message without a gap goes as soon as its turn comes. So everything
// sent to a connection keeps its order, and nothing comes between a message and the pause before
// it. Plain C++: the caller gives the time, which is how tests drive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/MessagePeer.h"
#include "protocol/Interfaces.h"

namespace velmira {

class WaitingSends {
 public:
  using Clock = std::chrono::steady_clock;

  // Adds a message to the end of the connection's line.
  void Add(ConnectionId connection, std::string_view message, Clock::duration gap,
           Clock::time_point now, MessageKind kind = MessageKind::Wire);

  // Whether anything waits for the connection: a message sent to it now must wait behind.
  bool Holds(ConnectionId connection) const { return lines_.contains(connection); }

  // Bytes waiting for the connection.
  std::size_t BytesHeld(ConnectionId connection) const;

  // The earliest time at which a message may go, if any waits.
  std::optional<Clock::time_point> NextDeadline() const;

  // Hands every message whose time has come to `send`, line by line and in order. `send` may
  // drop lines (a failed send closes its connection); each message is taken out of its line
  // before it is handed over.
  void Release(Clock::time_point now,
               const std::function<void(ConnectionId, std::string_view, MessageKind)>& send);

  // Forgets what waits for one connection, or for all.
  void Drop(ConnectionId connection) { lines_.erase(connection); }
  void DropAll() { lines_.clear(); }

 private:
  struct Waiting {
    std::string bytes;
    Clock::duration gap;
    MessageKind kind;
  };
  struct Line {
    std::deque<Waiting> messages;
    Clock::time_point headDue;  // when the first message may go
    std::size_t bytes = 0;
  };

  std::unordered_map<ConnectionId, Line> lines_;
};

}  // namespace velmira
