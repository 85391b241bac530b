// The clients of the benchmark: N raw TCP connections on one epoll set, driven from one thread
// so that the generator stays cheap beside the server it measures.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "BenchOptions.h"
#include "harness/ServerProcess.h"

namespace velmira::bench {

using Clock = std::chrono::steady_clock;

struct JoinResult {
  int clients = 0;
  double seconds = 0;                 // first connect to the last client's S4
  std::optional<long> idleKiB;        // the server's VmRSS before the first connection
  std::optional<long> oneClientKiB;   // after the first join
  std::optional<long> allClientsKiB;  // after the last join
};

struct SteadyResult {
  const char* mode = "";  // "public" or "private"
  double seconds = 0;     // the measured window
  long long units = 0;    // rounds (public) or messages (private) completed in the window
  long long deliveries = 0;
  std::vector<double> latencyMicros;  // one per unit, send to last receipt
  std::optional<double> serverCpuSeconds;
  double generatorCpuSeconds = 0;
};

struct BurstResult {
  int joiners = 0;
  double limitSeconds = 0;  // the time the joiners were given
  // How many joiners reached each step within the limit, and the time from the first connect
  // until the last of them did (nothing when not all did).
  int connected = 0;  // the connection is up
  int accepted = 0;   // the first bytes arrived: S5, which the server sends when it accepts
  int joined = 0;     // its S4 arrived
  std::optional<double> connectedSeconds;
  std::optional<double> acceptedSeconds;
  std::optional<double> halfJoinedSeconds;  // S4 of half the joiners, rounded up
  std::optional<double> joinedSeconds;
  std::string waiting;  // when not all joined: one joiner that still waits, and what it holds
  std::vector<double> chatLatencyMicros;  // text sent while the burst lasted, send to arrival
  int chatHeldBack = 0;  // turns in that time whose sender still waited for its last message

  bool Complete() const { return joined == joiners; }
};

class LoadGenerator {
 public:
  // `serverPid` 0: the server's CPU and memory are not measured.
  LoadGenerator(const BenchOptions& options, std::string host, int port, int serverPid);
  ~LoadGenerator();
  LoadGenerator(const LoadGenerator&) = delete;
  LoadGenerator& operator=(const LoadGenerator&) = delete;

  // Connects and joins the clients one at a time, checking every byte that joining sends
  // (S5, S2, S4). Throws std::runtime_error when a message does not arrive in time.
  JoinResult Join();

  // Public text rounds: warm-up, then the measured window.
  SteadyResult RunPublic();

  // Private text between random pairs: warm-up, then the measured window.
  SteadyResult RunPrivate();

  // The join burst: clients 0 and 1 exchange text while options.joiners fresh clients connect
  // and join at once, for at most options.burstLimitSeconds (see BurstResult::Complete). Throws
  // std::runtime_error when a text message does not arrive.
  BurstResult RunJoinBurst();

  // Bytes received that no expected message accounted for.
  std::size_t SkippedBytes() const { return skipped_; }

 private:
  struct Client;

  // Opens the connection and waits (bounded) until it is up.
  void Connect(int index);
  // Opens the connection without waiting; true when it is up already. Until it is up, the
  // client's epoll events include writability.
  bool StartConnect(int index);
  // Once a started connection is writable: throws if it failed, else watches reads only.
  void FinishConnect(int index);
  // Reads every readable client until `done` holds (true) or the deadline passes (false);
  // `onData` is called for a client whenever new bytes have arrived on it. Throws when the
  // server closes a connection.
  bool PumpUntil(const std::function<bool()>& done, const std::function<void(int)>& onData,
                 Clock::time_point deadline);
  void ReadAvailable(int index);
  void SendWhole(int index, std::string_view bytes);
  Clock::time_point Deadline() const;
  std::string Text(long long sequence) const;
  std::optional<harness::ProcessSample> Sample() const;
  std::string Describe(int index) const;

  BenchOptions options_;
  std::string host_;
  int port_;
  int serverPid_;
  int epoll_ = -1;
  std::vector<Client> clients_;
  std::vector<char> readBuffer_;
  std::size_t skipped_ = 0;
  long long sequence_ = 0;
  std::mt19937 random_;
};

}  // namespace velmira::bench
