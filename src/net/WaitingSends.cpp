/*
 * Paces messages per connection by a single deadline, that of the head of each line. Add sets it
 * when it creates a line, Release moves it on as messages leave, and NextDeadline tells the caller
 * when Release next has work. A line stays in the map only while it holds messages.
 */
#include "net/WaitingSends.h"

#include <vector>

namespace velmira {

void WaitingSends::Add(ConnectionId connection, std::string_view message, Clock::duration gap,
                       Clock::time_point now, MessageKind kind) {
  auto [found, fresh] = lines_.try_emplace(connection);
  Line& line = found->second;
  // A later message gets its deadline in Release, once the one before it has left.
  if (fresh) line.headDue = now + gap;
  line.messages.push_back({std::string(message), gap, kind});
  line.bytes += message.size();
}

std::size_t WaitingSends::BytesHeld(ConnectionId connection) const {
  const auto found = lines_.find(connection);
  return found == lines_.end() ? 0 : found->second.bytes;
}

std::optional<WaitingSends::Clock::time_point> WaitingSends::NextDeadline() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& [connection, line] : lines_) {
    if (!earliest || line.headDue < *earliest) earliest = line.headDue;
  }
  return earliest;
}

void WaitingSends::Release(
    Clock::time_point now,
    const std::function<void(ConnectionId, std::string_view, MessageKind)>& send) {
  // Collected first, because `send` may change the map and break a walk over it.
  std::vector<ConnectionId> due;
  for (const auto& [connection, line] : lines_) {
    if (line.headDue <= now) due.push_back(connection);
  }
  for (const ConnectionId connection : due) {
    // Looked up afresh after every send: the send may have closed the connection and dropped
    // its line.
    for (auto found = lines_.find(connection);
         found != lines_.end() && found->second.headDue <= now; found = lines_.find(connection)) {
      Line& line = found->second;
      std::string message = std::move(line.messages.front().bytes);
      const MessageKind kind = line.messages.front().kind;
      line.messages.pop_front();
      line.bytes -= message.size();
      if (line.messages.empty()) {
        lines_.erase(found);
      } else {
        // A zero gap makes the next message due at once, so this same call sends it; 10 ms leaves
        // it for a later call.
        line.headDue = now + line.messages.front().gap;
      }
      send(connection, message, kind);
    }
  }
}

}  // namespace velmira
