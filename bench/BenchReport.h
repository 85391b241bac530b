// What a run found, as one JSON line and as a summary for people, with the goals set for the
// steady state of 100 clients on a 2-core machine and for a join burst that fills the server.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "LoadGenerator.h"

namespace velmira::bench {

struct LatencySummary {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

// Nearest-rank percentiles of the latencies (microseconds); all 0 for none.
LatencySummary SummarizeLatency(std::vector<double> micros);

struct BenchReport {
  int clients = 0;
  int serverPid = 0;  // 0: not measured
  bool serverStarted = false;
  JoinResult join;
  std::vector<SteadyResult> steady;
  std::optional<BurstResult> burst;
  std::optional<long> peakKiB;  // the server's VmHWM at the end of the run
  std::size_t unexpectedBytes = 0;
  std::optional<double> sendFloorMicros;         // see SendFloor.h
  std::optional<double> batchedSendFloorMicros;  // the same, in one io_uring submission a round
  std::string sendPath = "uring";                // the server's: uring, or plain (turned off)
};

// The goals, stated once.
inline constexpr int GoalClients = 100;
inline constexpr double GoalCpuSecondsPerMillion = 3.0;
inline constexpr double GoalRoundsPerSecond = 1000.0;
inline constexpr double GoalP99Micros = 2000.0;
inline constexpr double GoalKiBPerConnection = 16.0;
inline constexpr double GoalPeakBytes = 15e6;
inline constexpr double GoalBurstJoinedSeconds = 0.5;     // every joiner has its S4
inline constexpr double GoalBurstChatP99Micros = 5000.0;  // text sent during the burst

// Memory per added connection: growth from the first join to the last, per connection.
std::optional<double> KiBPerAddedConnection(const JoinResult& join);

// One line of JSON, no trailing newline.
std::string JsonLine(const BenchReport& report);

// Several lines for people, each ending with a newline.
std::string Summary(const BenchReport& report);

}  // namespace velmira::bench
