/*
 * Meters commands with one token bucket per connection, kept in a map that every method shares.
 * Offer creates a bucket on a connection's first command and either spends a token or queues the
 * text; NextDeadline tells the caller when to come back, and Release then empties what the tokens
 * allow. Nothing here runs a timer, so queued commands move only when Release is called.
 */
#include "net/CommandGate.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace velmira {
namespace {

// A token refilled to within rounding of whole counts as whole: the deadline is computed for it.
constexpr double Whole = 1.0 - 1e-9;

}  // namespace

void CommandGate::SetLimits(const Limits& limits) {
  limits_ = limits;
  // With a burst below 1 the cap in Refill would keep tokens short of Whole, and no queued command
  // would ever leave.
  limits_.burst = std::max(limits_.burst, 1);
  if (!Limited()) buckets_.clear();
}

void CommandGate::Refill(Bucket& bucket, Clock::time_point now) const {
  if (now <= bucket.refilled) return;
  const double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
  bucket.tokens = std::min<double>(limits_.burst, bucket.tokens + elapsed * limits_.perSecond);
  bucket.refilled = now;
}

CommandGate::Clock::time_point CommandGate::TokenDue(const Bucket& bucket) const {
  // At 2 tokens a second, a bucket holding 0.25 is due about 0.375 s after its last refill. The
  // rate is above zero here, since commands wait only while a limit is set.
  const double missing = std::max(0.0, Whole - bucket.tokens);
  return bucket.refilled + std::chrono::ceil<Clock::duration>(
                               std::chrono::duration<double>(missing / limits_.perSecond));
}

CommandGate::Admission CommandGate::Offer(ConnectionId connection, std::string_view command,
                                          Clock::time_point now) {
  if (!Limited()) return Admission::Now;
  auto [found, fresh] = buckets_.try_emplace(connection);
  Bucket& bucket = found->second;
  if (fresh) {
    bucket.tokens = limits_.burst;
    bucket.refilled = now;
  }
  Refill(bucket, now);
  // A token may have come back before Release ran; the empty queue check keeps a new command from
  // overtaking older ones.
  if (bucket.waiting.empty() && bucket.tokens >= Whole) {
    bucket.tokens -= 1;
    return Admission::Now;
  }
  if (bucket.waiting.size() >= limits_.maxCommands ||
      bucket.bytes + command.size() > limits_.maxBytes) {
    return Admission::Overflow;
  }
  bucket.waiting.emplace_back(command);
  bucket.bytes += command.size();
  return Admission::Queued;
}

bool CommandGate::Holds(ConnectionId connection) const {
  const auto found = buckets_.find(connection);
  return found != buckets_.end() && !found->second.waiting.empty();
}

std::optional<CommandGate::Clock::time_point> CommandGate::NextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [connection, bucket] : buckets_) {
    if (bucket.waiting.empty()) continue;
    const auto due = TokenDue(bucket);
    if (!next || due < *next) next = due;
  }
  return next;
}

void CommandGate::Release(Clock::time_point now,
                          const std::function<void(ConnectionId, std::string_view)>& handle) {
  std::vector<std::pair<ConnectionId, std::string>> due;
  for (auto& [connection, bucket] : buckets_) {
    if (bucket.waiting.empty()) continue;
    Refill(bucket, now);
    while (!bucket.waiting.empty() && bucket.tokens >= Whole) {
      bucket.tokens -= 1;
      // The size is taken off before the move, which leaves the string's contents unspecified.
      bucket.bytes -= bucket.waiting.front().size();
      due.emplace_back(connection, std::move(bucket.waiting.front()));
      bucket.waiting.pop_front();
    }
  }
  for (const auto& [connection, command] : due) handle(connection, command);
}

}  // namespace velmira
