/*
 * Wraps the socket and epoll calls of non-blocking connections, turning a failure into an error
 * that names the call. New descriptors are handed over in a UniqueFd; functions that take a plain
 * fd leave it open. For an outgoing connection, ConnectTo starts it, the ready set reports the
 * socket, and PendingError gives the outcome.
 */
#include "posix/InetSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmira::posix {

Result<UniqueFd> InetStreamSocket(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return LastError("socket");
  return UniqueFd(fd);
}

Result<UniqueFd> StreamSocketFor(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return LastError("socket");
  return UniqueFd(fd);
}

Result<Done> ConnectTo(int fd, const sockaddr* address, socklen_t length) {
  return DoneOr(::connect(fd, address, length), "connect");
}

Result<int> PendingError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  // A failure of getsockopt itself is the Result's error, while the connection's outcome is its
  // value, so callers check both. Reading SO_ERROR clears it: a second call may give 0.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return LastError("getsockopt(SO_ERROR)");
  }
  return error;
}

Result<Done> SetOptionOn(int fd, int level, int option) {
  const int on = 1;
  return DoneOr(::setsockopt(fd, level, option, &on, sizeof on), "setsockopt");
}

Result<Done> BindAnyInet(int fd, int family, std::uint16_t port) {
  if (family == AF_INET6) {
    const int off = 0;
    // Must come before bind, as the option is fixed once the socket is bound.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return LastError("setsockopt(IPV6_V6ONLY)");
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    // Port 0 lets the system choose one, which LocalPort then reports.
    address.sin6_port = htons(port);
    return DoneOr(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), "bind");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  return DoneOr(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), "bind");
}

Result<InetConnection> AcceptInet(int listener) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return InetConnection{UniqueFd(fd), peer};
    // A signal only interrupted the wait, so try again; an empty queue gives EAGAIN and leaves the
    // loop.
    if (errno != EINTR) return LastError("accept4");
  }
}

Result<std::uint16_t> LocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return LastError("getsockname");
  }
  // The port stands at the same place in the addresses of both families.
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

Result<std::string> HostName() {
  // One byte more than gethostname may fill, so a name that is cut off still ends in a zero.
  char name[257] = {};
  if (::gethostname(name, 256) != 0) return LastError("gethostname");
  return std::string(name, ::strnlen(name, 256));
}

Result<UniqueFd> NewReadySet() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return LastError("epoll_create1");
  return UniqueFd(fd);
}

Result<Done> Watch(int readySet, int operation, int fd, std::uint32_t events, void* data) {
  epoll_event watch{};
  watch.events = events;
  // epoll hands this pointer back with each event, so what it points to must outlive the
  // registration.
  watch.data.ptr = data;
  return DoneOr(::epoll_ctl(readySet, operation, fd, &watch), "epoll_ctl");
}

Result<int> ReadyNow(int readySet, epoll_event* ready, int most) {
  for (;;) {
    // With a timeout of 0, a count of 0 means nothing is ready; `most` must be above zero or the
    // call fails.
    const int count = ::epoll_wait(readySet, ready, most, 0);
    if (count >= 0) return count;
    if (errno != EINTR) return LastError("epoll_wait");
  }
}

}  // namespace velmira::posix
