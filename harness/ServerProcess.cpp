/*
 * Starts child programs with posix_spawn, waits for them by polling waitpid, and reads process
 * figures from /proc. ServerProcess builds on this: its constructor writes a setting file, spawns
 * the server with stdout on a pipe and reads that pipe until the port line comes, and Release
 * undoes these steps on destruction or failure. The pid of the latest server is also kept in a
 * file-wide variable for the signal handler. Once waitpid has reaped the server, status_ holds its
 * exit status, since the kernel gives it only once.
 */
#include "harness/ServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace velmira::harness {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The started server, ended with the generator when a signal ends the generator.
volatile pid_t startedServer = -1;

// Calls only kill, signal and raise, which are async-signal-safe. Restoring the default action and
// raising again makes this process die of the same signal, so its parent sees the true cause. The
// check for a positive pid matters: kill with -1 would signal every process it may reach.
void EndServerAndDie(int signal) {
  if (startedServer > 0) ::kill(startedServer, SIGTERM);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// A file that cannot be opened gives an empty string, which SampleProcess takes as a sign that the
// process is gone. Reading to the end, not by size, suits /proc, whose files report a size of 0.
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
    // Without a final newline find gives npos; min turns that into the text's size, and `at` then
    // passes the end and stops the loop.
    const std::size_t end = std::min(status.find('\n', at), status.size());
    const std::string_view line = status.substr(at, end - at);
    // The colon must follow at once, so a longer name that merely begins with `name` does not
    // match. For "VmRSS:   1234 kB" strtol skips the blanks, stops before " kB" and gives 1234.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::strtol(std::string(line.substr(name.size() + 1)).c_str(), nullptr, 10);
    }
    at = end + 1;
  }
  return -1;
}

// Reads errno as it stands, so it has to come right after the call that failed.
std::runtime_error SystemError(const std::string& call) {
  return std::runtime_error(call + " failed: " + std::strerror(errno));
}

// Never negative, because poll takes a negative timeout as no limit at all.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A new file under /tmp holding `content`; returns its path.
std::string CreateTemporaryFile(const std::string& stem, std::string_view content = "") {
  // mkstemp writes the chosen letters over the X's in place, so afterwards `path` is the real file
  // name.
  std::string path = "/tmp/velmira-" + stem + "-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw SystemError("mkstemp");
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    throw std::runtime_error("cannot write " + path);
  }
  return path;
}

// Leaves -1 behind, so closing twice does nothing and cannot hit a descriptor number that has been
// reused since.
void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends close with it unless taken.
struct Pipe {
  Pipe() {
    int ends[2];
    // Both ends are close-on-exec. The child keeps only the copy that dup2 makes in Spawn, which
    // does not carry the flag, so no stray write end in the child delays the end of file.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw SystemError("pipe2");
    read = ends[0];
    write = ends[1];
  }
  ~Pipe() {
    CloseIfOpen(read);
    CloseIfOpen(write);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int read = -1;
  int write = -1;
};

}  // namespace

std::optional<ProcessSample> SampleProcess(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string stat = ReadWholeFile(base + "/stat");
  const std::string status = ReadWholeFile(base + "/status");
  // The command name in parentheses may hold blanks: fields are counted after its ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || status.empty()) return std::nullopt;
  // The first field after the last ')' is number 3, the state, hence the count from 3; utime is 14
  // and stime 15, both in clock ticks. With 100 ticks a second, 250 and 50 make 3.0 seconds.
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int index = 3; index <= 15 && (fields >> field); ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  ProcessSample sample;
  sample.cpuSeconds =
      static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  sample.residentKiB = StatusKiB(status, "VmRSS");
  sample.peakResidentKiB = StatusKiB(status, "VmHWM");
  return sample;
}

double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A `pid` of 0 means the caller. On Linux the mask belongs to a thread: threads already running
// keep theirs, and those created later inherit it from their creator.
bool PinToCpu(int pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(cpu), &set);
  return ::sched_setaffinity(pid, sizeof set, &set) == 0;
}

int Spawn(const std::vector<std::string>& argv, const StreamTo& in, const StreamTo& out,
          const StreamTo& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A descriptor wins over a path; with neither, no action is added and the child inherits the
  // stream. Paths are opened in the child, so one that cannot be opened makes posix_spawn fail.
  const auto route = [&actions](const StreamTo& to, int stream, int flags) {
    if (to.fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, to.fd, stream);
    } else if (!to.path.empty()) {
      posix_spawn_file_actions_addopen(&actions, stream, to.path.c_str(), flags, 0600);
    }
  };
  route(in, STDIN_FILENO, O_RDONLY);
  route(out, STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
  route(err, STDERR_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
  // posix_spawn wants writable char pointers ended by a null one. They point into `words`, which
  // must therefore not change until the call is over.
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  // The result is the error number itself, not -1 with errno, so the message is made from
  // `failed`. PATH is not searched: argv[0] has to be a path to the program.
  const int failed =
      ::posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
  }
  return pid;
}

// Looks at the child before the clock, so a limit of 0 is a single check without waiting. Success
// reaps the child; a later call for the same pid finds nothing and returns -1 after its limit.
int WaitForExit(int pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return -1;
    ::usleep(5000);
  }
}

RunResult RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  // Output goes to files, not pipes: nobody reads while the program runs, and a full pipe would
  // block it.
  const std::string outPath = CreateTemporaryFile("out");
  const std::string errPath = CreateTemporaryFile("err");
  int status = -1;
  try {
    const int pid = Spawn(argv, {.path = "/dev/null"}, {.path = outPath}, {.path = errPath});
    status = WaitForExit(pid, limit);
    if (status < 0) {
      ::kill(pid, SIGKILL);
      // Reaps the killed child so that it does not stay a zombie. The result is dropped, which
      // leaves `status` at -1.
      WaitForExit(pid, 5s);
    }
  } catch (...) {
    ::unlink(outPath.c_str());
    ::unlink(errPath.c_str());
    throw;
  }
  RunResult result{status, ReadWholeFile(outPath), ReadWholeFile(errPath)};
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return result;
}

ServerProcess::ServerProcess(const ServerStart& start) : binary_(start.binary) {
  try {
    configPath_ = CreateTemporaryFile(
        "setting", "[General]\nDefaultModeratorPassword=" + start.password + "\n" + start.settings);
    StreamTo stderrTo;
    if (start.stderrTo == StderrTo::File) {
      stderrPath_ = CreateTemporaryFile("stderr");
      stderrTo.path = stderrPath_;
    }
    // Both ends stay open in this process until after the spawn, so the child can be given the
    // write end.
    std::optional<Pipe> unread;
    if (start.stderrTo == StderrTo::ClosedPipe) stderrTo.fd = unread.emplace().write;
    std::optional<Pipe> held;
    if (start.stderrTo == StderrTo::HeldPipe) stderrTo.fd = held.emplace().write;
    Pipe out;
    std::vector<std::string> argv = {binary_, "--headless", "--port", "0", "--config", configPath_};
    argv.insert(argv.end(), start.arguments.begin(), start.arguments.end());
    pid_ = Spawn(argv, {.path = "/dev/null"}, {.fd = out.write}, stderrTo);
    // Set before the handlers are installed, so they find the new pid. There is one variable: a
    // server started later takes the place of an earlier one.
    startedServer = pid_;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, EndServerAndDie);
    // From here on nobody reads the unread pipe: the server's writes to stderr fail with EPIPE.
    unread.reset();
    // Our copy of the write end is closed so that a read meets the end of file once the server is
    // gone. The swap moves the read end into the member and leaves -1 in the Pipe, whose
    // destructor then closes nothing.
    if (held) {
      CloseIfOpen(held->write);
      std::swap(heldStderrFd_, held->read);
    }
    // Needed for AwaitListeningPort: while this process held a write end, the read would never see
    // the end of file, and a server that died at once would seem merely slow.
    CloseIfOpen(out.write);
    std::swap(stdoutFd_, out.read);
    port_ = AwaitListeningPort(start.startLimit);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the cleanup is called
    // here.
    Release();
    throw;
  }
}

ServerProcess::~ServerProcess() { Release(); }

int ServerProcess::AwaitListeningPort(std::chrono::milliseconds limit) {
  const auto failure = [this](const std::string& what) {
    const std::string messages =
        stderrPath_.empty() ? " (see its messages above)" : ", saying: " + Stderr();
    return std::runtime_error(binary_ + " " + what + messages);
  };
  const std::string_view said = "listening on port ";
  const auto deadline = Clock::now() + limit;
  std::string out;
  while (true) {
    // The text can arrive in pieces, so it is gathered in `out` and the number is read only once
    // its newline is there. Otherwise "listening on port 54" could pass for the whole of port
    // 54321.
    if (const auto at = out.find(said);
        at != std::string::npos && out.find('\n', at) != std::string::npos) {
      const int port = std::atoi(out.c_str() + at + said.size());
      if (port <= 0) throw failure("printed no usable port: " + out);
      return port;
    }
    if (Clock::now() >= deadline) throw failure("did not say that it listens in time");
    pollfd waiting{stdoutFd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&waiting, 1, RemainingMs(deadline)) <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(stdoutFd_, buffer, sizeof buffer);
    if (got <= 0) throw failure("ended before listening");
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// Works on a half-built object too: each member still at its initial value skips its step. The
// server is stopped before its files are removed, and startedServer is cleared only if it still
// names this server, not a later one.
void ServerProcess::Release() {
  if (pid_ > 0) Stop();
  if (startedServer == pid_) startedServer = -1;
  CloseIfOpen(stdoutFd_);
  CloseIfOpen(heldStderrFd_);
  for (const std::string& path : {configPath_, stderrPath_}) {
    if (!path.empty()) ::unlink(path.c_str());
  }
}

bool ServerProcess::Running() {
  // After the child is reaped its pid may go to another process. The stored status keeps StopWith
  // and Stop from signalling that pid again.
  if (pid_ <= 0 || status_) return false;
  if (const int status = WaitForExit(pid_, 0ms); status >= 0) status_ = status;
  return !status_;
}

// Sends nothing to a server that has already ended and returns the stored status. A result of -1
// means that it outlived the limit or never started.
int ServerProcess::StopWith(int signal, std::chrono::milliseconds limit) {
  if (!Running()) return status_.value_or(-1);
  ::kill(pid_, signal);
  const int status = WaitForExit(pid_, limit);
  if (status >= 0) status_ = status;
  return status;
}

int ServerProcess::Stop(std::chrono::milliseconds limit) {
  // Running is asked again because the server may end just after the limit, and then needs no
  // SIGKILL.
  if (StopWith(SIGTERM, limit) < 0 && Running()) {
    ::kill(pid_, SIGKILL);
    if (const int status = WaitForExit(pid_, 5s); status >= 0) status_ = status;
  }
  return status_.value_or(-1);
}

std::string ServerProcess::ReadHeldStderr(const std::function<bool(const std::string&)>& done,
                                          std::chrono::milliseconds limit) {
  std::string read;
  const auto deadline = Clock::now() + limit;
  // `done` is first asked about the empty text, then after each chunk. A chunk can hold more than
  // `done` needed; that surplus is returned now and not by the next call.
  while (heldStderrFd_ >= 0 && !done(read)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{heldStderrFd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(heldStderrFd_, chunk, sizeof chunk);
    if (n <= 0) break;
    read.append(chunk, static_cast<std::size_t>(n));
  }
  return read;
}

std::string ServerProcess::Stderr() const {
  return stderrPath_.empty() ? std::string() : ReadWholeFile(stderrPath_);
}

}  // namespace velmira::harness
