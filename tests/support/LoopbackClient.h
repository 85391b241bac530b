// A raw TCP client of 127.0.0.1 for the tests that speak to a real server. It connects with a
// blocking connect, then reads without blocking into a stream; every wait on it is bounded.
// Server messages may arrive coalesced or cut anywhere: the reads compare the stream, not
// single reads, and what arrived beyond what a read took stays for the next one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "harness/Loopback.h"

namespace velmira::support {

using namespace std::chrono_literals;
using harness::LoopbackListener;

// How a wait on the socket passes its time: at most `atMost`, returning early when `events`
// (POLLIN, POLLOUT) may have come. By default it blocks in poll(): the server is another
// process. A server that runs in the test's own thread needs a wait that runs its event loop.
using SocketWait = std::function<void(int fd, short events, std::chrono::milliseconds atMost)>;

struct LoopbackOptions {
  int receiveBuffer = 0;  // > 0: a small receive buffer makes the server's sends back up quickly
  SocketWait wait{};      // empty: poll()
  const char* from = nullptr;  // the loopback address to connect from (127.0.0.2...); default any
  int maxSegment = 0;          // > 0: TCP_MAXSEG, segments as small as on a real link
};

class LoopbackClient {
 public:
  explicit LoopbackClient(int port, LoopbackOptions options = {});
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // The connection was made and this side has not closed it.
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The server closed the connection or reset it (seen by a read).
  bool PeerClosed() const { return peerClosed_; }

  // Sends `bytes`, waiting at most `limit` while the system takes no more; returns the bytes
  // the system took. A limit of 0 is one attempt: what is not taken at once is dropped.
  std::size_t Send(std::string_view bytes, std::chrono::milliseconds limit = 2s);

  // Takes every byte waiting now into Received(), without waiting; false once the server has
  // closed the connection.
  bool TakeWaiting();
  // What has arrived and no read has taken yet.
  const std::string& Received() const { return received_; }
  void ClearReceived() { received_.clear(); }

  // Reads until `count` bytes have arrived (or the limit passes) and takes at most those.
  std::string ReadExactly(std::size_t count, std::chrono::milliseconds limit = 2s);
  // Reads until the stream starts with `expected`, differs from it, or the limit passes, and
  // takes at most `expected`'s length.
  std::string ReadExpected(std::string_view expected, std::chrono::milliseconds limit = 2s);
  // Everything that has arrived, and arrives within `window`.
  std::string ReadFor(std::chrono::milliseconds window);
  // True when the server has closed the connection within the limit; what arrived before the
  // close stays in Received().
  bool ClosedByPeer(std::chrono::milliseconds limit = 2s);

  // Closes with a TCP reset instead of a normal close.
  void Reset();
  void Close();

 private:
  // Waits until more bytes arrive (true), the server closes, or the deadline passes.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  void Wait(short events, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  SocketWait wait_;
  std::string received_;
  bool peerClosed_ = false;
};

// Whether `client`'s stream starts with `expected` within `limit`; those bytes are taken. A
// failure shows both as hex. For ASSERT_TRUE, or EXPECT_TRUE with more to say.
::testing::AssertionResult Receives(LoopbackClient& client, std::string_view expected,
                                    std::chrono::milliseconds limit = 2s);

// EXPECT_TRUE(Receives(client, expected, limit)), with the failure reported at the caller's line.
bool ExpectReceives(LoopbackClient& client, std::string_view expected,
                    std::chrono::milliseconds limit = 2s,
                    std::source_location where = std::source_location::current());

}  // namespace velmira::support
