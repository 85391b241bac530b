// Runs the real server headless on a system-chosen loopback port and speaks raw TCP to it.
// Every wait is bounded.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velmira::e2e {

using namespace std::chrono_literals;

// Bytes as hex pairs, for failure messages.
std::string Hex(std::string_view bytes);

// Where the server's standard error goes: a file that Stderr() reads, or a pipe whose read end
// is closed before the server writes anything, so that every write to it fails.
enum class StderrTo { File, ClosedPipe };

class ServerProcess {
 public:
  // Starts `velmira-server --headless --port 0 --config <file with the password>` plus `extra`
  // arguments, and waits for its "listening on port N" line. `moreSettings` are further lines
  // of the setting file ("JoinTimeoutSeconds=1\n"...).
  explicit ServerProcess(const std::string& password = "brumal",
                         std::vector<std::string> extra = {}, StderrTo stderrTo = StderrTo::File,
                         const std::string& moreSettings = "");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int Port() const { return port_; }
  int Pid() const { return pid_; }
  // Sends a signal and waits (bounded) for the exit status; -1 if it did not exit in time.
  int StopWith(int signal, std::chrono::milliseconds limit = 5s);
  // Everything the server wrote to stderr so far.
  std::string Stderr() const;
  // Resident memory in KiB from /proc, 0 if unknown.
  long ResidentKiB() const;

 private:
  int pid_ = -1;
  int port_ = 0;
  int stdoutFd_ = -1;
  std::string configPath_;
  std::string stderrPath_;
  bool exited_ = false;
};

// Runs the server binary with arguments to its end (bounded); returns exit status and stderr.
struct RunResult {
  int exitStatus;
  std::string out;
  std::string err;
};
RunResult RunServer(const std::vector<std::string>& args, std::chrono::milliseconds limit = 5s);

class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Send(std::string_view bytes);
  // Reads until `count` bytes have arrived in all (since the last Take) or the limit passes.
  std::string ReadExactly(std::size_t count, std::chrono::milliseconds limit = 2s);
  // Reads until the stream received so far starts with `expected` (or the limit passes) and
  // returns those bytes, keeping any excess for the next read.
  std::string ReadExpected(std::string_view expected, std::chrono::milliseconds limit = 2s);
  // Everything that arrives within `window`.
  std::string ReadFor(std::chrono::milliseconds window);
  // True when the server closed the connection within the limit.
  bool ClosedByPeer(std::chrono::milliseconds limit = 2s);
  // Closes with a TCP reset instead of a normal close.
  void Reset();
  void Close();

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
  bool peerClosed_ = false;
};

}  // namespace velmira::e2e
