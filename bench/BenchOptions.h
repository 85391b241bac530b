// The command line of velmira-bench.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "limits/Limits.h"

namespace velmira::bench {

// JoinBurst: no steady state, only the join burst (see --help).
enum class Mode { Public, Private, Both, JoinBurst };

struct BenchOptions {
  std::string serverPath;  // the server to start; empty when targeting --host/--port
  std::string host = "127.0.0.1";
  int port = 0;       // non-zero: target a running server instead of starting one
  int serverPid = 0;  // with --port: the running server's process, for its CPU and memory
  std::string password = "velmira-bench";  // the moderator password the server sends in S5
  int clients = 100;
  Mode mode = Mode::Public;
  double warmupSeconds = 1.0;
  double durationSeconds = 10.0;
  int inflight = 8;    // private text: messages on their way at once, from distinct senders
  int textBytes = 32;  // bytes of text in each C2 or C4
  double timeoutSeconds = 5.0;  // longest wait for any one expected delivery
  int joiners = 0;  // fresh clients that join at once after the steady state; 0: no burst
  double burstLimitSeconds = 30;   // longest time the join burst may take
  unsigned pairs = 1;              // picks the sequence of random pairs of the private mode
  double holdSeconds = 0;          // clients stay connected this long after the report
  bool pin = false;                // server on CPU 0, generator on CPU 1
  std::string sendPath = "uring";  // the started server's: uring, or plain (VELMIRA_NO_IO_URING)
  bool quick = false;
  bool help = false;
};

// The --help text.
std::string BenchUsage();

// Parses argv into options; returns the reason when the command line is wrong.
std::optional<std::string> ParseBenchOptions(const std::vector<std::string>& args,
                                             BenchOptions& options);

}  // namespace velmira::bench
