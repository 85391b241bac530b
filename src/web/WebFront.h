// The chat page and its WebSocket, served on a port of their own: `GET /` is the page, and
// `/chat` the WebSocket on which the page speaks the chat's own messages, one protocol message
// per binary WebSocket message. Each WebSocket that opens is handed to the connection layer as
// a connection like any other.
//
// The page lives in a library that the server loads only when a web port is set, so a server
// without one never maps the HTTP and WebSocket libraries. This header is the whole of what the
// server sees of it: no Qt type crosses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/IpAddress.h"
#include "net/MessagePeer.h"

namespace velmira {

struct WebFrontHooks {
  // Takes an opened WebSocket into the connection list; false when it was turned away (it has
  // been closed).
  std::function<bool(std::unique_ptr<MessagePeer> peer, const IpAddress& address)> adopt;
  // A peer that stops answering for this long is closed (see DeadPeer.h); zero: never.
  std::chrono::seconds deadPeerTimeout{0};
};

// What the operator set for the page.
struct WebFrontSettings {
  // Connections from this IPv4 address (host order) come through a proxy: each counts by the
  // last address its X-Forwarded-For header names, for the limits and the log.
  std::optional<std::uint32_t> trustedProxy;
  // The names the page is served under, compared with a request's Host without its port
  // (IPv6 addresses without brackets); empty: the machine's name and addresses, localhost,
  // 127.0.0.1 and ::1. A request with any other Host is refused.
  std::vector<std::string> hosts;
  // Both set: the page is served over HTTPS and the chat over wss:// on the same port (TLS 1.2
  // or newer), with this certificate (PEM, its chain after it) and private key (PEM), which
  // have been checked to belong together.
  std::string certificatePem{};
  std::string privateKeyPem{};
};

class WebFront {
 public:
  virtual ~WebFront() = default;
  // Listens on every local interface, IPv6 and IPv4 (IPv4 alone where the system has no IPv6);
  // empty when it does, else why it cannot.
  virtual std::string Listen(int port, const WebFrontSettings& settings) = 0;
  // The port listened on, or 0.
  virtual int BoundPort() const = 0;
};

// The library's one entry point, looked up by this name.
inline constexpr const char* WebFrontFactoryName = "velmira_web_front";
using WebFrontFactory = WebFront* (*)(const WebFrontHooks& hooks);

}  // namespace velmira
