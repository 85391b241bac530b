// The server under load: started here (headless, on a port the system chooses) or already
// running; its CPU time and memory are read from /proc.
#pragma once

#include <optional>
#include <string>

namespace velmira::bench {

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

class ServerProcess {
 public:
  // Starts `path --headless --port 0 --config <temporary file holding the password>` and waits
  // (bounded) for its "Velmira: listening on port N" line. Throws std::runtime_error with the
  // reason when it cannot.
  ServerProcess(const std::string& path, const std::string& password, double timeoutSeconds);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int Pid() const { return pid_; }
  int Port() const { return port_; }
  // True while the process has not exited.
  bool Running();
  // SIGTERM, then SIGKILL if it has not ended within the limit; returns the exit status, or -1
  // when it ended by a signal.
  int Stop(double limitSeconds = 5.0);

 private:
  int pid_ = -1;
  int port_ = 0;
  int stdoutFd_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
  std::string configPath_;
};

}  // namespace velmira::bench
