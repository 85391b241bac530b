// The chat page and its WebSocket, served on a port of their own: `GET /` is the page, and
// `/chat` the WebSocket on which the page speaks the chat's own messages, one protocol message
// per binary WebSocket message. Each WebSocket that opens is handed to the connection layer as
// a connection like any other.
//
// The page lives in a library that the server loads only when a web port is set, so a server
// without one never maps the HTTP and WebSocket libraries. This header is the whole of what the
// server sees of it: no Qt type crosses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/MessagePeer.h"

namespace velmira {

struct WebFrontHooks {
  // Takes an opened WebSocket into the connection list; false when it was turned away (it has
  // been closed). `address` is the peer's IPv4 address in host order.
  std::function<bool(std::unique_ptr<MessagePeer> peer, std::uint32_t address)> adopt;
};

class WebFront {
 public:
  virtual ~WebFront() = default;
  // Listens on every local IPv4 interface; empty when it does, else why it cannot.
  virtual std::string Listen(int port) = 0;
  // The port listened on, or 0.
  virtual int BoundPort() const = 0;
};

// The library's one entry point, looked up by this name.
inline constexpr const char* WebFrontFactoryName = "velmira_web_front";
using WebFrontFactory = WebFront* (*)(const WebFrontHooks& hooks);

}  // namespace velmira
