// The bound on failure reports from one connection: at most a few a second are shown (in the log,
// and in the window's error box); the rest are counted, and the count is told once that
// connection has had a quiet second, or when it closes. A client that sends malformed commands
// as fast as it can then writes a few lines a second, not a line per command.
#pragma once

#include <chrono>
#include <unordered_map>
#include <utility>
#include <vector>

#include "limits/Limits.h"
#include "protocol/Interfaces.h"

namespace velmira {

class ReportBound {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int PerSecond = MaxReportsPerSecond;

  // Whether a report from `source` at `now` is shown; false counts it as held back.
  bool Admit(ConnectionId source, Clock::time_point now);
  // The connections that held reports back and have had a quiet second by `now`, each with how
  // many it held back; their counts start again.
  std::vector<std::pair<ConnectionId, int>> Calmed(Clock::time_point now);
  // A connection that goes: how many reports it held back and has not told (0 for none).
  int Forget(ConnectionId source);
  bool AnyHeld() const;

 private:
  struct Window {
    Clock::time_point start{};
    int shown = 0;
    int held = 0;
    Clock::time_point lastHeld{};
  };
  std::unordered_map<ConnectionId, Window> windows_;
};

}  // namespace velmira
