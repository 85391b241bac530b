/*
 * Starts a server as a child process, learns its port from its standard output, samples its CPU
 * time and memory from /proc, and ends it. The constructor returns only once the port is known;
 * otherwise it throws. Running and Stop share the exit state: whichever of them first sees the
 * child end reaps it and records the status for later calls. The child's pid is also kept in a
 * global, so that a signal that ends this process takes the server along.
 */
#include "ServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace velmira::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The started server, ended with the generator when a signal ends the generator.
volatile pid_t startedServer = -1;

// Restoring the default action and raising the signal again makes this process die by that same
// signal, as its parent expects to see.
void EndServerAndDie(int signal) {
  if (startedServer > 0) ::kill(startedServer, SIGTERM);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// A file that cannot be opened gives an empty string, which SampleProcess takes as a process that
// is gone.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value in kB of a "Name:   1234 kB" line of /proc/<pid>/status, or -1.
long StatusKiB(std::string_view status, std::string_view name) {
  std::size_t at = 0;
  while (at < status.size()) {
    // A last line without a newline ends at the end of the text, since npos is larger than any
    // size.
    const std::size_t end = std::min(status.find('\n', at), status.size());
    const std::string_view line = status.substr(at, end - at);
    // The colon right after the name rules out a longer name that merely starts with it.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      // strtol skips the blanks and stops at the unit: "VmRSS:   1234 kB" gives 1234.
      return std::strtol(std::string(line.substr(name.size() + 1)).c_str(), nullptr, 10);
    }
    at = end + 1;
  }
  return -1;
}

}  // namespace

std::optional<ProcessSample> SampleProcess(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string stat = ReadWholeFile(base + "/stat");
  const std::string status = ReadWholeFile(base + "/status");
  // The command name in parentheses may hold blanks: fields are counted after its ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || status.empty()) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // The first field after the name is number 3, the state, which makes utime 14 and stime 15.
  for (int index = 3; index <= 15 && (fields >> field); ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  ProcessSample sample;
  // Both are in clock ticks: at 100 ticks a second, 250 + 50 ticks are 3.0 seconds.
  sample.cpuSeconds =
      static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  sample.residentKiB = StatusKiB(status, "VmRSS");
  sample.peakResidentKiB = StatusKiB(status, "VmHWM");
  return sample;
}

double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool PinToCpu(int pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::sched_setaffinity(pid, sizeof set, &set) == 0;
}

ServerProcess::ServerProcess(const std::string& path, const std::string& password,
                             double timeoutSeconds) {
  char pattern[] = "/tmp/velmira-bench-XXXXXX.ini";
  // The 4 is the length of ".ini", which mkstemps keeps while it overwrites the X's in place.
  const int configFd = ::mkstemps(pattern, 4);
  if (configFd < 0) throw std::runtime_error("cannot create a temporary setting file");
  configPath_ = pattern;
  const std::string setting = "[General]\nDefaultModeratorPassword=" + password + "\n";
  const bool written =
      ::write(configFd, setting.data(), setting.size()) == static_cast<ssize_t>(setting.size());
  ::close(configFd);
  if (!written) throw std::runtime_error("cannot write " + configPath_);

  int pipeFds[2];
  // With O_CLOEXEC neither pipe end survives the exec; only the copy that dup2 puts on standard
  // output does.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = {path, "--headless", "--port", "0", "--config", configPath_};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The child gets the environment as it is at this moment. Errors come back as the return value,
  // not in errno.
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // With the write end closed above, the child holds the only one, so a read reports the end when
  // the server exits.
  stdoutFd_ = pipeFds[0];
  if (spawned != 0) {
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(spawned));
  }
  pid_ = pid;
  startedServer = pid;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, EndServerAndDie);

  // Wait for the listening line, bounded.
  const std::string_view prefix = "Velmira: listening on port ";
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::max(timeoutSeconds, 10.0)));
  std::string out;
  while (true) {
    // The line may arrive over several reads. Waiting for its newline keeps a port cut in two,
    // such as "54" of "54321", from being taken.
    if (const auto start = out.find(prefix); start != std::string::npos) {
      const auto end = out.find('\n', start);
      if (end != std::string::npos) {
        port_ = std::atoi(out.c_str() + start + prefix.size());
        break;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // A constructor that throws runs no destructor, so the server has to be ended here.
      Stop();
      throw std::runtime_error(path + " did not say that it listens in time");
    }
    pollfd waiting{stdoutFd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above.
    if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(stdoutFd_, buffer, sizeof buffer);
    if (got <= 0) {
      Stop();
      throw std::runtime_error(path + " ended before listening (see its messages above)");
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  if (port_ <= 0) {
    Stop();
    throw std::runtime_error(path + " printed no usable port");
  }
}

ServerProcess::~ServerProcess() {
  // The server ends before its pipe is closed, so that it does not get SIGPIPE for a late message.
  Stop();
  if (startedServer == pid_) startedServer = -1;
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (!configPath_.empty()) ::unlink(configPath_.c_str());
}

bool ServerProcess::Running() {
  if (pid_ < 0 || exited_) return false;
  int status = 0;
  // This reaps the child, which works only once; exited_ keeps later calls from waiting for a pid
  // that may by then belong to another process.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

int ServerProcess::Stop(double limitSeconds) {
  if (pid_ < 0) return -1;
  // Repeated calls are harmless: once the child has ended, the recorded status is returned and no
  // signal is sent.
  if (!Running()) return exitStatus_;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(limitSeconds));
  while (Clock::now() < deadline) {
    if (!Running()) return exitStatus_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this wait needs no limit; it reaps the child.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exited_ = true;
  exitStatus_ = -1;
  return exitStatus_;
}

}  // namespace velmira::bench
