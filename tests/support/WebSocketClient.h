// A WebSocket client of 127.0.0.1 for the tests that speak to the real server's chat page, in
// the blocking style of LoopbackClient: every wait is bounded. Each binary message the server
// sends is kept whole, so a test can tell one message from two.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/LoopbackClient.h"

namespace velmira::support {

// A loopback port that was free a moment ago (the system chose it, and it was closed again).
int FreeLoopbackPort();

// One WebSocket message as it came: a binary one (a protocol message) or a text one.
struct WebMessage {
  bool text = false;
  std::string payload;
  friend bool operator==(const WebMessage&, const WebMessage&) = default;
};
void PrintTo(const WebMessage& message, std::ostream* out);

class WebSocketClient {
 public:
  // Opens ws://127.0.0.1:`port``path`, sending `origin` as its Origin (none when empty) and
  // `moreHeaders` ("Name: value\r\n" lines). Whether the server accepted the handshake is
  // Opened().
  explicit WebSocketClient(int port, std::string origin = "", std::string_view path = "/chat",
                           std::string_view moreHeaders = "");

  // The origin of the page served on `port`, as a browser sends it.
  static std::string PageOrigin(int port);

  bool Opened() const { return opened_; }
  // What the server answered to the handshake, up to the blank line.
  const std::string& Handshake() const { return handshake_; }

  // One message of the chat in one binary WebSocket message (masked, as a client must).
  void Send(std::string_view message) { SendFrame(0x2, message); }
  void SendText(std::string_view text) { SendFrame(0x1, text); }
  void Close() { SendFrame(0x8, ""); }

  // The next binary message within `limit`; nothing when none came or the server closed.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = 2s);
  // Every binary message that arrives within `window`.
  std::vector<std::string> ReceiveFor(std::chrono::milliseconds window);
  // Every message, binary or text, that arrives within `window`, in order.
  std::vector<WebMessage> ReceiveMessagesFor(std::chrono::milliseconds window);
  // True when the server closes (a close frame, or the connection) within `limit`.
  bool ClosedByPeer(std::chrono::milliseconds limit = 2s);

 private:
  void SendFrame(std::uint8_t opcode, std::string_view payload);
  // Takes what arrives until `done` holds, the server closes or the limit passes; returns done().
  bool Await(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // The next frame within the limit: its opcode and payload; nothing on a timeout or a close.
  std::optional<std::pair<std::uint8_t, std::string>> NextFrame(std::chrono::milliseconds limit);

  LoopbackClient tcp_;
  std::string handshake_;
  bool opened_ = false;
  bool closed_ = false;
};

}  // namespace velmira::support
