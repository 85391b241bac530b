// The listening socket of the connection layer: bound on every local interface, IPv6 and IPv4
// alike (IPv4 alone where the system has no IPv6), watched by the event loop, its pending
// connections taken in batches. It owns its descriptor. Out of
// descriptors, it stops listening for a moment instead of spinning on the backlog.
#pragma once

#include <cstdint>
#include <functional>

#include "posix/InetSocket.h"
#include "posix/UniqueFd.h"

class QObject;
class QSocketNotifier;

namespace velmira {

class Listener {
 public:
  // Takes one accepted connection; it may close the listener.
  using Accepted = std::function<void(posix::InetConnection)>;

  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Listens on `port` (address reuse, a backlog of 128) and hands each connection to `accepted`;
  // the notifier is a child of `owner`. Throws Failure "Can't create new socket" or the socket
  // error of bind or listen, and stays closed.
  void Open(std::uint16_t port, QObject* owner, Accepted accepted);
  // Stops listening. May run inside the notifier's own event: the notifier goes once the loop
  // is back in control.
  void Close();
  bool IsOpen() const { return fd_.Valid(); }
  // The port actually bound; 0 when closed.
  int BoundPort() const;

 private:
  void OnReady();

  UniqueFd fd_;
  QSocketNotifier* notifier_ = nullptr;
  Accepted accepted_;
};

}  // namespace velmira
