// Local stream sockets in plain POSIX, for the headless server's control channel and the control
// command that speaks to it. Each system call is wrapped once here: a failure comes back as the
// call's name and the system's text, never as a bare -1 and errno. Nothing here blocks except
// Connect on a blocking socket (bounded by its send timeout) and WaitFor (bounded by its limit).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "posix/UniqueFd.h"

namespace velmira::posix {

// A system call that failed.
struct SystemError {
  std::string call;  // "connect", "accept4"...
  int number = 0;    // its errno

  // The system's text for the error: "Connection refused".
  std::string Reason() const;
  // "connect: Connection refused".
  std::string Text() const;
  // EAGAIN or EWOULDBLOCK: nothing to do now on a non-blocking descriptor.
  bool WouldBlock() const;
  // EMFILE, ENFILE, ENOBUFS or ENOMEM: no descriptor or memory for a new socket until others
  // close; trying again at once fails the same way.
  bool OutOfResources() const;
};

// A wrapped call's value, or its failure.
template <typename T>
class Result {
 public:
  // Implicit both ways, so that a wrapper returns either as it is.
  Result(T value) : outcome_(std::move(value)) {}
  Result(SystemError error) : outcome_(std::move(error)) {}

  explicit operator bool() const { return outcome_.index() == 0; }
  T& operator*() { return std::get<T>(outcome_); }
  const T& operator*() const { return std::get<T>(outcome_); }
  const SystemError& Error() const { return std::get<SystemError>(outcome_); }

 private:
  std::variant<T, SystemError> outcome_;
};

// Whether errno `number` is one that SystemError::WouldBlock names.
bool IsWouldBlock(int number);

// Whether errno `number` is one that SystemError::OutOfResources names.
bool IsOutOfResources(int number);

// The value of a call that gives nothing back but success.
struct Done {};

// The failure of `call` just now, as errno tells it.
SystemError LastError(const char* call);
// Done for a call that returned 0, else its failure.
Result<Done> DoneOr(int rc, const char* call);

// The address of the socket file at `path`; nothing when the path does not fit in one.
std::optional<sockaddr_un> UnixAddress(std::string_view path);

// A new local stream socket, close-on-exec, and non-blocking when asked.
Result<UniqueFd> UnixStreamSocket(bool nonBlocking);

Result<Done> Connect(int fd, const sockaddr_un& address);
Result<Done> Bind(int fd, const sockaddr_un& address);
Result<Done> Listen(int fd, int backlog);

// The next pending connection, non-blocking and close-on-exec; WouldBlock when there is none.
Result<UniqueFd> Accept(int listener);

// Who is at the other end of a local socket (SO_PEERCRED).
Result<ucred> PeerCredentials(int fd);

// Bounds how long a blocking send or connect on `fd` may wait (SO_SNDTIMEO); a connect to a
// server whose queue of pending connections is full then fails with EAGAIN after `limit`.
Result<Done> SetSendTimeout(int fd, std::chrono::milliseconds limit);

// Sends what the system takes now, without raising SIGPIPE; WouldBlock when it takes nothing.
Result<std::size_t> Send(int fd, std::string_view bytes);

// Writes what a descriptor takes now: all of it when it blocks, what there is room for when it is
// non-blocking (WouldBlock when none). A pipe nobody reads fails with EPIPE where SIGPIPE is
// ignored.
Result<std::size_t> Write(int fd, std::string_view bytes);

// Receives what is there now, at most `size` bytes; 0 at the end of the stream, WouldBlock when
// nothing is there yet.
Result<std::size_t> Receive(int fd, char* into, std::size_t size);

// Reads what a descriptor has now, at most `size` bytes; 0 at its end.
Result<std::size_t> Read(int fd, char* into, std::size_t size);

// Waits for the descriptors' events (ppoll) with `mask` as the signal mask meanwhile, at most
// `limit` (nothing: no limit); the number of descriptors with events, 0 when the time ran out.
// A signal ends the wait as EINTR.
Result<int> WaitForAny(pollfd* fds, nfds_t count, std::optional<std::chrono::milliseconds> limit,
                       const sigset_t& mask);

// Waits at most `limit` for `events` (POLLIN, POLLOUT) on `fd`: true when one came (or the
// connection ended or failed, which the next call reports), false when the time ran out or a
// signal came first.
Result<bool> WaitFor(int fd, short events, std::chrono::milliseconds limit);

// What is at `path`, without following a symbolic link there (lstat).
Result<struct stat> LinkStatus(const std::string& path);

// Removes the name `path` (unlink): a socket file left behind, say.
Result<Done> Unlink(const std::string& path);

// A new directory made from `pattern`, which ends in XXXXXX (mkdtemp); its path.
Result<std::string> MakeTemporaryDirectory(std::string pattern);

}  // namespace velmira::posix
