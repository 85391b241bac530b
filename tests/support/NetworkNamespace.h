// A test host on a real link: a network namespace of this test's own, joined to this machine by
// a veth pair, each end with an address of a small private network that exists only between
// them. What runs in the namespace reaches the server over that link, and the link can be taken
// down under it: a peer that vanishes without a FIN, as a laptop that sleeps or a Wi-Fi that
// drops. Needs root; the names carry the test's process id, and the namespace (with its end of
// the pair, and so the pair) is removed when the object goes, whatever the test's outcome.
#pragma once

#include <string>

namespace velmira::support {

class NetworkNamespace {
 public:
  // Sets the namespace up; Ready() says whether it worked, Why() why not.
  NetworkNamespace();
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }

  // The host's address on the link, which a client in the namespace connects to.
  std::string HostAddress() const { return hostAddress_; }
  // The namespace's own address on the link, as the server sees its clients.
  std::string PeerAddress() const { return peerAddress_; }

  // Connects from inside the namespace to HostAddress():`port` and sends `bytes`; the
  // connection is held by a child process until KillPeer() or the end of the object. Returns
  // the child's process id, or -1.
  int ConnectFromInside(int port, const std::string& bytes);

  // Takes the host's end of the link down: nothing more crosses it, in either direction, and
  // neither side is told.
  bool CutLink();

 private:
  void KillPeer();

  std::string name_;
  std::string hostSide_;
  std::string hostAddress_;
  std::string peerAddress_;
  bool ready_ = false;
  std::string why_;
  int peer_ = -1;
};

}  // namespace velmira::support
