// One listed connection of the connection layer: a TCP socket (its descriptor owned here) or a
// transport that carries whole messages (a MessagePeer), with what waits to go out to it and
// where it stands in the layer's bookkeeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/IpAddress.h"
#include "net/MessagePeer.h"
#include "net/ReadHold.h"
#include "net/SendQueue.h"
#include "posix/UniqueFd.h"
#include "protocol/Interfaces.h"

namespace velmira {

// No fresh message: the end of a connection's chain.
inline constexpr std::size_t NoFresh = static_cast<std::size_t>(-1);

struct Connection {
  ConnectionId id = 0;
  UniqueFd fd;
  IpAddress peerAddress;
  bool watchRead = true;      // in the epoll set for readable
  bool watchWrite = false;    // in the epoll set for writable: queued bytes wait
  bool inReadySet = false;    // registered in the epoll set
  SendQueue queue;            // bytes the system has not taken yet, in order
  ReadHold hold;              // a read that the network may have cut, until it goes on
  bool disconnected = false;  // the disconnect event has been raised; leaves at the event's end
  bool failed = false;        // a send or receive failed: nothing more goes out
  bool ready = false;         // listed for the next submission
  std::size_t freshHead = NoFresh;  // the oldest message of this event not gone out yet
  std::size_t freshTail = NoFresh;
  std::size_t freshBytes = 0;
  std::unique_ptr<MessagePeer> peer;  // a connection that carries whole messages (no fd)
  // How it closed, as its disconnect event told it: the peer is told too when it can be.
  CloseReason closedAs = CloseReason::PeerClosed;

  // Whether it can still take sends and raise events.
  bool Open() const { return fd.Valid() || peer != nullptr; }
};

}  // namespace velmira
