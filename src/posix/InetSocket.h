// IPv6 and IPv4 stream sockets and the epoll ready set of the connection layer, in plain POSIX. As
// in UnixSocket.h, each system call is wrapped once and a failure comes back as the call's name and
// the system's text; nothing here blocks.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "posix/UniqueFd.h"
#include "posix/UnixSocket.h"

namespace velmira::posix {

// A new stream socket of `family` (AF_INET6 or AF_INET), non-blocking and close-on-exec.
Result<UniqueFd> InetStreamSocket(int family = AF_INET);

// A new stream socket of the family, type and protocol a resolved address names, non-blocking
// and close-on-exec.
Result<UniqueFd> StreamSocketFor(int family, int type, int protocol);

// Starts connecting a non-blocking socket; EINPROGRESS while the connection is under way.
Result<Done> ConnectTo(int fd, const sockaddr* address, socklen_t length);

// The error a non-blocking connect ended with (SO_ERROR): 0 when it connected.
Result<int> PendingError(int fd);

// Turns an on/off option of a socket on: SO_REUSEADDR, TCP_NODELAY...
Result<Done> SetOptionOn(int fd, int level, int option);

// Binds to `port` on every local interface of the socket's `family`; an AF_INET6 socket takes
// IPv4 peers too (IPV6_V6ONLY off), which reach it in IPv6's mapped form.
Result<Done> BindAnyInet(int fd, int family, std::uint16_t port);

// A connection taken from a listening socket, non-blocking and close-on-exec, and the peer's
// address.
struct InetConnection {
  UniqueFd fd;
  sockaddr_storage peer{};
};
// The next pending connection; WouldBlock when there is none.
Result<InetConnection> AcceptInet(int listener);

// The local port a socket is bound to.
Result<std::uint16_t> LocalPort(int fd);

// The computer's name.
Result<std::string> HostName();

// A new epoll set, close-on-exec.
Result<UniqueFd> NewReadySet();
// Adds `fd` to the set (EPOLL_CTL_ADD), changes what it is watched for (EPOLL_CTL_MOD) or takes
// it out (EPOLL_CTL_DEL, where `events` and `data` do not count).
Result<Done> Watch(int readySet, int operation, int fd, std::uint32_t events, void* data);
// The members of the set ready now, at most `most` of them, without waiting.
Result<int> ReadyNow(int readySet, epoll_event* ready, int most);

}  // namespace velmira::posix
