/*
 * Child processes and raw sockets for the end-to-end tests. A ServerProcess writes a temporary
 * setting file, spawns the server, and learns the port from the line the child prints, so its
 * constructor returns only once clients can connect. RawClient then gathers incoming bytes through
 * Fill into one pending buffer, from which its read methods take their share, so bytes left by one
 * read go to the next. Waits on the child and on its output work against deadlines on the steady
 * clock, which changes to the system time do not disturb.
 */
#include "ServerHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velmira::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// mkstemp replaces the X's in place and creates the file, so the returned name is already taken on
// disk. The caller must unlink it.
std::string TempPath(const std::string& stem) {
  std::string pattern = "/tmp/velmira-e2e-" + stem + "-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return pattern;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Clamped at 0 because poll takes a negative timeout as "wait without limit".
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Spawns the server with stdout to a pipe (or a file) and stderr to a file, or to `stderrFd`
// when that is given.
int Spawn(const std::vector<std::string>& args, int stdoutFd, const std::string& stderrPath,
          int stderrFd = -1) {
  // The child performs these actions in order before it runs the program. dup2 clears
  // close-on-exec on the copy, so a pipe opened with O_CLOEXEC reaches the server only as its
  // stdout or stderr.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  if (stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> all = {VELMIRA_SERVER_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  // argv points into the strings of `all`, which must stay unchanged until posix_spawn returns;
  // the list must end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the server binary");
  return pid;
}

// Polls every 5 ms, since waitpid has no timeout of its own. A result of 0 or more means the child
// has been reaped and its pid must not be signalled again. Death by a signal gives 128 plus its
// number: SIGKILL (9) gives 137.
int WaitExit(int pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return -1;
    ::usleep(5000);
  }
}

}  // namespace

std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte such as 0xF4 gives the indexes 15 and 4 ("F4") and not a negative
  // one.
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

ServerProcess::ServerProcess(const std::string& password, std::vector<std::string> extra,
                             StderrTo stderrTo, const std::string& moreSettings) {
  configPath_ = TempPath("config");
  {
    std::ofstream config(configPath_);
    config << "[General]\nDefaultModeratorPassword=" << password << "\n" << moreSettings;
  }
  stderrPath_ = TempPath("stderr");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {"--headless", "--port", "0", "--config", configPath_};
  args.insert(args.end(), extra.begin(), extra.end());
  int err[2] = {-1, -1};
  if (stderrTo == StderrTo::ClosedPipe && ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The parent's write end is closed right after the spawn. While it stayed open, a server that
  // died early would not show as end of file below, and the loop would run to its deadline.
  pid_ = Spawn(args, out[1], stderrPath_, err[1]);
  ::close(out[1]);
  if (stderrTo == StderrTo::ClosedPipe) {
    ::close(err[0]);  // no reader from now on: the server's writes to stderr fail with EPIPE
    ::close(err[1]);
  }
  stdoutFd_ = out[0];

  // Wait (bounded) for "Velmira: listening on port N".
  std::string line;
  const auto deadline = Clock::now() + 10s;
  // One read may bring only part of the line, so pieces are joined until a newline arrives.
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{stdoutFd_, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) break;
    char buffer[256];
    const ssize_t got = ::read(stdoutFd_, buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  const auto at = line.find("listening on port ");
  if (at == std::string::npos) {
    throw std::runtime_error("the server did not start: " + line + ReadFile(stderrPath_));
  }
  // atoi stops at the first non-digit: "listening on port 40123\n" gives 40123.
  port_ = std::atoi(line.c_str() + at + std::strlen("listening on port "));
}

ServerProcess::~ServerProcess() {
  // A child already reaped by StopWith is skipped, as its pid may by now belong to another
  // process.
  if (!exited_ && pid_ > 0) {
    if (StopWith(SIGTERM) < 0) {
      ::kill(pid_, SIGKILL);
      WaitExit(pid_, 5s);
    }
  }
  // Held open until the server has ended: without a reader, its later writes to stdout would fail.
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  ::unlink(configPath_.c_str());
  ::unlink(stderrPath_.c_str());
}

int ServerProcess::StopWith(int signal, std::chrono::milliseconds limit) {
  ::kill(pid_, signal);
  const int status = WaitExit(pid_, limit);
  // After a timeout exited_ stays false, so the destructor still ends the child.
  if (status >= 0) exited_ = true;
  return status;
}

std::string ServerProcess::Stderr() const { return ReadFile(stderrPath_); }

long ServerProcess::ResidentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  // Reads word by word, so "VmRSS: 5120 kB" yields the key and then 5120.
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

RunResult RunServer(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  const std::string outPath = TempPath("out");
  const std::string errPath = TempPath("err");
  // Output goes to a file because nobody reads while the child runs; a full pipe would block it.
  // TempPath has already created the file, hence no O_CREAT.
  const int outFd = ::open(outPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  const int pid = Spawn(args, outFd, errPath);
  ::close(outFd);
  int status = WaitExit(pid, limit);
  // The status stays -1 after the kill, which tells the caller that the limit passed.
  if (status < 0) {
    ::kill(pid, SIGKILL);
    WaitExit(pid, 5s);
  }
  RunResult result{status, ReadFile(outPath), ReadFile(errPath)};
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return result;
}

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // With fd_ at -1, Connected() is false, Send does nothing and Fill returns false at once.
    fd_ = -1;
    return;
  }
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

RawClient::~RawClient() { Close(); }

void RawClient::Send(std::string_view bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed connection
    // an error return instead of a SIGPIPE that would end the test program.
    const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return;
    done += static_cast<std::size_t>(sent);
  }
}

// Makes one wait and one recv. False means no new bytes; peerClosed_ tells a closed or failed
// connection from a mere timeout.
bool RawClient::Fill(Clock::time_point deadline) {
  if (fd_ < 0 || peerClosed_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
  char buffer[65536];
  const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
  if (got <= 0) {
    peerClosed_ = true;
    return false;
  }
  pending_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

std::string RawClient::ReadExactly(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pending_.size() < count && Fill(deadline)) {
  }
  const std::size_t n = std::min(count, pending_.size());
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::string RawClient::ReadExpected(std::string_view expected, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Stops at the first difference instead of waiting out the limit: with "abc" expected and "ax"
  // received, it returns "ax" at once for the failure message.
  while (pending_.size() < expected.size() &&
         std::string_view(pending_) == expected.substr(0, pending_.size()) && Fill(deadline)) {
  }
  const std::size_t n = std::min(expected.size(), pending_.size());
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

// Includes bytes left over from earlier reads, and ends early if the peer closes.
std::string RawClient::ReadFor(std::chrono::milliseconds window) {
  const auto deadline = Clock::now() + window;
  while (Clock::now() < deadline && Fill(deadline)) {
  }
  std::string out;
  out.swap(pending_);
  return out;
}

bool RawClient::ClosedByPeer(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!peerClosed_ && Clock::now() < deadline) {
    // A close shows only after the data before it has been read, so that data is drained into
    // pending_, where later reads find it.
    if (!Fill(deadline) && !peerClosed_) break;
  }
  return peerClosed_;
}

void RawClient::Reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of 0 makes close drop unsent data and send a reset.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close harmless, such as the destructor's after an explicit one.
  fd_ = -1;
}

}  // namespace velmira::e2e
