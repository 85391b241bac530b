// Flood control: each connection's commands are handled at most `perSecond` a second once a burst
// of `burst` has been spent, and the rest wait in that connection's own queue, in order, until
// their token comes.
//
// A token bucket per connection: it holds up to `burst` tokens, starts full and refills at
// `perSecond`; each command takes one. A command that finds no token, or finds commands waiting
// before it, waits; it is never dropped, and every waiting command stays the message it arrived
// as (this protocol has no terminator, so commands are kept apart, never left in the socket to
// merge). A queue past `maxCommands` or `maxBytes` overflows: its connection is a flooder.
// Plain C++: the caller gives the time, which is how tests drive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "limits/Limits.h"
#include "protocol/Interfaces.h"

namespace velmira {

class CommandGate {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    double perSecond = 0;  // 0: no limit, every command passes at once
    int burst = 0;
    std::size_t maxCommands = MaxWaitingCommands;
    std::size_t maxBytes = MaxWaitingCommandBytes;
  };

  enum class Admission { Now, Queued, Overflow };

  void SetLimits(const Limits& limits);
  bool Limited() const { return limits_.perSecond > 0; }

  // A command arrives from `connection`: handled now (its token is taken), queued behind what
  // waits, or overflowing the queue (nothing is kept of it).
  Admission Offer(ConnectionId connection, std::string_view command, Clock::time_point now);

  // Whether commands of the connection wait.
  bool Holds(ConnectionId connection) const;

  // When the next waiting command gets its token, if any waits.
  std::optional<Clock::time_point> NextDeadline() const;

  // Takes out every waiting command whose token has come by `now`, connection by connection and
  // in order, and hands each to `handle` after all have been taken out (so `handle` may drop
  // connections, or offer more commands).
  void Release(Clock::time_point now,
               const std::function<void(ConnectionId, std::string_view)>& handle);

  // Forgets a connection (its bucket and what waits), or every connection.
  void Drop(ConnectionId connection) { buckets_.erase(connection); }
  void DropAll() { buckets_.clear(); }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point refilled{};
    std::deque<std::string> waiting;
    std::size_t bytes = 0;
  };

  void Refill(Bucket& bucket, Clock::time_point now) const;
  Clock::time_point TokenDue(const Bucket& bucket) const;

  Limits limits_;
  std::unordered_map<ConnectionId, Bucket> buckets_;
};

}  // namespace velmira
