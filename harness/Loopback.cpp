/*
 * Opens and accepts TCP connections on the loopback interface with plain socket calls.
 * ConnectLoopback stands alone and hands its caller a connected descriptor to close.
 * LoopbackListener binds, listens and learns its port in the constructor, then gives out
 * connections one at a time. Failures show as -1 or as a listener without a descriptor, never as
 * an exception thrown here.
 */
#include "harness/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace velmira::harness {
namespace {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int ConnectLoopback(int port, int receiveBuffer, const char* from, int maxSegment) {
  // "::1" connects over IPv6 to the server's ::1; anything else is an IPv4 loopback address.
  const bool v6 = from != nullptr && std::strchr(from, ':') != nullptr;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, because TCP settles the window scale in the handshake from the buffer
  // it has then.
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (maxSegment > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof maxSegment);
  int connected = -1;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, from, &address.sin6_addr) == 1) {
      connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
  } else {
    // Source port 0 leaves the port to the kernel; inet_pton replaces only the address. If `from`
    // does not parse or cannot be bound, connect is skipped and `connected` stays -1.
    sockaddr_in source = LoopbackAddress(0);
    const bool bound = from == nullptr ||
                       (::inet_pton(AF_INET, from, &source.sin_addr) == 1 &&
                        ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0);
    const sockaddr_in address = LoopbackAddress(port);
    if (bound) {
      connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
  }
  if (connected != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

LoopbackListener::LoopbackListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  // The order matters: getsockname overwrites the port 0 in `address` with the one the kernel
  // chose at bind.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::Accept(std::chrono::milliseconds limit) {
  // A limit of 0 only takes a connection that is already pending.
  pollfd waiting{fd_, POLLIN, 0};
  if (fd_ < 0 || ::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace velmira::harness
