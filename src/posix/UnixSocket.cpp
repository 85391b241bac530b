/*
 * Turns socket, descriptor and wait calls into Result values, with LastError taking errno at the
 * point of failure. A client runs UnixStreamSocket then Connect; a server runs UnixStreamSocket,
 * Bind, Listen, then Accept for each connection. The transfer calls and Accept retry when a signal
 * interrupts them, while both waits return, so that their caller can act on the signal.
 */
#include "posix/UnixSocket.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace velmira::posix {
namespace {

const sockaddr* Generic(const sockaddr_un& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

}  // namespace

// Call it straight after the failing call: a later library call may overwrite errno.
SystemError LastError(const char* call) { return {call, errno}; }

Result<Done> DoneOr(int rc, const char* call) {
  if (rc != 0) return LastError(call);
  return Done{};
}

std::string SystemError::Reason() const { return std::strerror(number); }

std::string SystemError::Text() const { return call + ": " + Reason(); }

bool SystemError::WouldBlock() const { return IsWouldBlock(number); }

// POSIX lets the two numbers differ, so both are tested even where they are equal.
bool IsWouldBlock(int number) { return number == EAGAIN || number == EWOULDBLOCK; }

bool SystemError::OutOfResources() const { return IsOutOfResources(number); }

bool IsOutOfResources(int number) {
  return number == EMFILE || number == ENFILE || number == ENOBUFS || number == ENOMEM;
}

std::optional<sockaddr_un> UnixAddress(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path is NUL-terminated inside sun_path: one byte of it stays for that.
  if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
  // memcpy adds no NUL; the terminator is there because address{} zeroed the whole array. With the
  // 108-byte sun_path of Linux, a path of 107 bytes fits and one of 108 is refused.
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

Result<UniqueFd> UnixStreamSocket(bool nonBlocking) {
  const int fd =
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return LastError("socket");
  return UniqueFd(fd);
}

Result<Done> Connect(int fd, const sockaddr_un& address) {
  return DoneOr(::connect(fd, Generic(address), sizeof address), "connect");
}

Result<Done> Bind(int fd, const sockaddr_un& address) {
  return DoneOr(::bind(fd, Generic(address), sizeof address), "bind");
}

Result<Done> Listen(int fd, int backlog) { return DoneOr(::listen(fd, backlog), "listen"); }

Result<UniqueFd> Accept(int listener) {
  for (;;) {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are given here, set in the same step that creates the descriptor.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return LastError("accept4");
  }
}

Result<ucred> PeerCredentials(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return LastError("getsockopt(SO_PEERCRED)");
  }
  return peer;
}

Result<Done> SetSendTimeout(int fd, std::chrono::milliseconds limit) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // The remainder is in milliseconds, the field in microseconds: 1500 ms gives 1 s and 500000 us.
  // A limit of 0 means no timeout to the system.
  timeout.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return DoneOr(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout),
                "setsockopt(SO_SNDTIMEO)");
}

Result<std::size_t> Send(int fd, std::string_view bytes) {
  for (;;) {
    // MSG_DONTWAIT keeps this from blocking even on a blocking socket. The count may be less than
    // bytes.size(); sending the rest is up to the caller.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno != EINTR) return LastError("send");
  }
}

Result<std::size_t> Write(int fd, std::string_view bytes) {
  for (;;) {
    // write takes no flags, so whether this waits depends on the descriptor's own mode.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) return static_cast<std::size_t>(written);
    if (errno != EINTR) return LastError("write");
  }
}

Result<std::size_t> Receive(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(fd, into, size, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return LastError("recv");
  }
}

Result<std::size_t> Read(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, into, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return LastError("read");
  }
}

Result<int> WaitForAny(pollfd* fds, nfds_t count, std::optional<std::chrono::milliseconds> limit,
                       const sigset_t& mask) {
  timespec timeout{};
  if (limit) {
    timeout.tv_sec = static_cast<time_t>(limit->count() / 1000);
    timeout.tv_nsec = static_cast<long>((limit->count() % 1000) * 1'000'000L);
  }
  // ppoll swaps the mask and starts waiting as one step, so a signal blocked until now ends the
  // wait instead of slipping in just before it.
  const int ready = ::ppoll(fds, count, limit ? &timeout : nullptr, &mask);
  if (ready < 0) return LastError("ppoll");
  return ready;
}

Result<bool> WaitFor(int fd, short events, std::chrono::milliseconds limit) {
  pollfd watch{fd, events, 0};
  // poll takes a negative timeout as no limit, so a limit already past, such as -5 ms, becomes 0
  // and only checks once.
  const int ready = ::poll(&watch, 1, static_cast<int>(std::max<long long>(limit.count(), 0)));
  if (ready < 0) {
    // Not retried, since another poll would start the whole limit again.
    if (errno == EINTR) return false;
    return LastError("poll");
  }
  return ready > 0;
}

Result<struct stat> LinkStatus(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return LastError("lstat");
  return status;
}

Result<Done> Unlink(const std::string& path) { return DoneOr(::unlink(path.c_str()), "unlink"); }

Result<std::string> MakeTemporaryDirectory(std::string pattern) {
  // mkdtemp writes the chosen name over the X's in place, which is why `pattern` is taken by value
  // and then returned as the path.
  if (::mkdtemp(pattern.data()) == nullptr) return LastError("mkdtemp");
  return pattern;
}

}  // namespace velmira::posix
