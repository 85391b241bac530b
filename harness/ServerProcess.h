// Child processes: the headless server started (headless, on a port the system chooses) and
// stopped, any program run to its end, and the CPU time and memory of a process read from /proc.
// The bench measures with these; the end-to-end tests start their servers with them too.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmira::harness {

// CPU time and memory of one process at one moment.
struct ProcessSample {
  double cpuSeconds = 0;     // utime + stime
  long residentKiB = 0;      // VmRSS
  long peakResidentKiB = 0;  // VmHWM
};

// Reads /proc/<pid>/stat and /proc/<pid>/status; nothing when the process is gone.
std::optional<ProcessSample> SampleProcess(int pid);

// CPU time of this process (user + system), for the generator's own cost.
double OwnCpuSeconds();

// Pins the calling process (or `pid`) to one CPU; false when the system refuses.
bool PinToCpu(int pid, int cpu);

// Where one standard stream of a started program goes: one of our descriptors, or a file by its
// path (read for stdin, truncated for stdout and stderr); when neither is given, the stream this
// process has.
struct StreamTo {
  int fd = -1;
  std::string path{};
};

// Starts the program argv[0] with `argv` and the three standard streams as given; returns its
// pid. Throws std::runtime_error with the reason when it cannot.
int Spawn(const std::vector<std::string>& argv, const StreamTo& in, const StreamTo& out,
          const StreamTo& err);

// Waits (bounded) for a child of this process to end. Returns its exit status (128 + the
// signal's number when a signal ended it), or -1 when it still runs after `limit`.
int WaitForExit(int pid, std::chrono::milliseconds limit);

// A program run to its end: its exit status as WaitForExit gives it, and what it wrote.
struct RunResult {
  int exitStatus;
  std::string out;
  std::string err;
};

// Runs argv[0] with stdin empty, waiting at most `limit`; a program still running then is
// killed, and its status is -1.
RunResult RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Where the started server's standard error goes.
enum class StderrTo {
  Inherited,   // this process's own: its messages show as they come
  File,        // a temporary file, which Stderr() reads
  ClosedPipe,  // a pipe whose read end is closed before the server writes: every write fails
  HeldPipe,    // a pipe that nobody reads until ReadHeldStderr: the server's writes back up
};

struct ServerStart {
  std::string binary{};
  std::string password{};                // the setting file's DefaultModeratorPassword
  std::vector<std::string> arguments{};  // after --headless --port 0 --config <setting file>
  std::string settings{};                // more setting lines, "JoinTimeoutSeconds=1\n"...
  StderrTo stderrTo = StderrTo::Inherited;
  std::chrono::milliseconds startLimit{10'000};  // for its "listening on port N" line
};

class ServerProcess {
 public:
  // Writes a temporary setting file, starts `binary --headless --port 0 --config <file>` plus
  // the arguments, and waits (bounded) for its "Velmira: listening on port N" line. Throws
  // std::runtime_error with the reason when it cannot. Until it is stopped, a signal that ends
  // this process ends the server too.
  explicit ServerProcess(const ServerStart& start);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int Pid() const { return pid_; }
  int Port() const { return port_; }
  // True while the process has not ended.
  bool Running();
  // Sends `signal` and waits (bounded) for the end; returns the status as WaitForExit does.
  int StopWith(int signal, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // SIGTERM, then SIGKILL if it has not ended within the limit; returns its status.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Everything the server wrote to standard error so far, with StderrTo::File; "" otherwise.
  std::string Stderr() const;
  // With StderrTo::HeldPipe: reads the pipe until `done` holds for what was read, or `limit`
  // passes; returns all that was read.
  std::string ReadHeldStderr(const std::function<bool(const std::string&)>& done,
                             std::chrono::milliseconds limit);

 private:
  int AwaitListeningPort(std::chrono::milliseconds limit);
  void Release();

  std::string binary_;
  int pid_ = -1;
  int port_ = 0;
  int stdoutFd_ = -1;
  std::optional<int> status_;
  std::string configPath_;
  std::string stderrPath_;
  int heldStderrFd_ = -1;
};

}  // namespace velmira::harness
