// Plain TCP on 127.0.0.1: a blocking connect, and a listener on a port the system chooses. The
// bench measures its send floor with these; the tests' loopback clients connect with them too.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmira::bench {

// Connects to 127.0.0.1:`port` and waits until the connection is up; Nagle's delay is off.
// `receiveBuffer` > 0 sets the socket's receive buffer first; `from`, when not 0, is the source
// address (another of 127.0.0.0/8, host order), so that one machine can stand for many. Returns
// the descriptor, or -1 when the connection fails.
int ConnectLoopback(int port, int receiveBuffer = 0, std::uint32_t from = 0);

// A socket listening on 127.0.0.1, on a port the system chooses; closed with the object.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 1);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // False when the system refused a socket, a port or the listening.
  bool Listening() const { return fd_ >= 0; }
  int Port() const { return port_; }
  // The next connection, waiting for it at most `limit`; -1 when none came. The caller closes it.
  int Accept(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace velmira::bench
