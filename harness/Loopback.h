// Plain TCP on 127.0.0.1: a blocking connect, and a listener on a port the system chooses. The
// bench measures its send floor with these; the tests' loopback clients connect with them too.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmira::harness {

// Connects to 127.0.0.1:`port` and waits until the connection is up; Nagle's delay is off.
// `receiveBuffer` > 0 sets the socket's receive buffer first; `from` is the loopback address to
// connect from (127.0.0.2, so that a test has addresses of its own), or any; "::1" connects to
// [::1]:`port` over IPv6 instead; `maxSegment` > 0 sets TCP_MAXSEG before connecting, so that
// what is sent goes in segments of about that size, as on a real link. Returns the descriptor,
// or -1 when the connection fails.
int ConnectLoopback(int port, int receiveBuffer = 0, const char* from = nullptr,
                    int maxSegment = 0);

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

}  // namespace velmira::harness
