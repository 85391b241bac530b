// A connection that carries whole messages instead of a byte stream (a WebSocket), as the
// connection layer keeps it beside its TCP connections. The layer speaks to it only through this
// interface, so the transport that implements it may live in a module loaded later.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace velmira {

// How a connection came to close, as its disconnect event tells it.
enum class CloseReason {
  PeerClosed,     // the peer closed its side
  Reset,          // the peer reset the connection (or a send found it gone)
  PeerVanished,   // the peer stopped answering: the keepalive or the user timeout gave up
  ReceiveFailed,  // another receive error
  SendFailed,     // another send error
  SlowReader,     // more was held for it than the send bound allows
  JoinTimeout,    // closed by the server: it held no slot for too long
  Removed,        // closed by the server at the operator's word
  Banned,         // closed by the server: the operator banned its address
  Flooding,       // closed by the server: more commands waited for their turn than the bound
  BadFrame,       // it broke its transport's rules (a WebSocket text frame, an oversized one)
};

// What one message to a connection is: the protocol's bytes, or a text of the server's own in
// UTF-8 beside them (the page's recent public texts), which only a MessagePeer carries and
// which its transport keeps apart from the protocol's messages (a WebSocket text frame).
enum class MessageKind { Wire, Text };

class MessagePeer {
 public:
  // What the peer reports, each as it happens, on the event loop's thread.
  struct Events {
    std::function<void(std::string_view message)> message;  // one whole message
    std::function<void(CloseReason reason)> closed;         // once; nothing follows it
    // The transport queued bytes of its own (a WebSocket's answers to pings): they count
    // against the send bound like what the layer sends.
    std::function<void()> queuedByTransport;
  };

  virtual ~MessagePeer() = default;

  // Called once, before anything else: where the peer's events go.
  virtual void Watch(Events events) = 0;
  // Sends one message whole; it may leave later, always after the ones sent before it.
  virtual void Send(std::string_view message) = 0;
  // Sends one text of the server's own (UTF-8) whole, in order with Send.
  virtual void SendText(std::string_view utf8) = 0;
  // Bytes handed to Send that the system has not taken yet.
  virtual std::size_t BytesWaiting() const = 0;
  // Closes the connection; no event is reported after this. Destruction closes it too.
  // `reason`: why the server closed it, which the transport may tell the peer; none when the
  // server closes every connection at once (deactivation) or turns it away.
  virtual void Close(std::optional<CloseReason> reason) = 0;
  // A short name of the transport for the log ("web").
  virtual const char* Kind() const = 0;
};

}  // namespace velmira
