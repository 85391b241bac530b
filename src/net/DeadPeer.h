// How the server notices a peer that vanished without a word (a laptop that sleeps, a link that
// drops, a PC that loses power): the protocol has no ping, so the kernel's TCP keepalive probes
// an idle connection, and a user timeout bounds how long sent data may go unacknowledged. A
// connection the kernel gives up on fails its next receive with ETIMEDOUT and closes as any
// other. Header only, like IpAddress: the chat page's library sets it on its listening socket,
// whose accepted connections inherit it.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace velmira {

// For a timeout of D seconds: probes after D/3 idle, every D/9, six of them, and at most D for
// unacknowledged data (each at least a second). Zero sets nothing.
inline void SetDeadPeerOptions(int fd, std::chrono::seconds timeout) {
  const auto seconds = static_cast<int>(timeout.count());
  if (seconds <= 0) return;
  const int on = 1;
  const int idle = std::max(1, seconds / 3);
  const int interval = std::max(1, seconds / 9);
  const int probes = 6;
  const unsigned userTimeoutMs = static_cast<unsigned>(seconds) * 1000u;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

}  // namespace velmira
