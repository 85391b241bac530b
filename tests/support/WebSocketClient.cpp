/*
 * Speaks the client's side of WebSocket over one loopback TCP connection. The constructor sends
 * the upgrade request and takes only the answer's head, so a frame that came with it stays in the
 * buffer of tcp_. From then on all reading goes through NextFrame, which waits in Await for a
 * whole frame; the public readers filter what it yields, and a frame that one of them skips is
 * gone for the next. Once closed_ is set it stays set, and NextFrame yields nothing more.
 */
#include "support/WebSocketClient.h"

#include <poll.h>

#include <random>

#include "harness/Loopback.h"
#include "support/Printing.h"

namespace velmira::support {

using Clock = std::chrono::steady_clock;

int FreeLoopbackPort() {
  const harness::LoopbackListener listener;
  return listener.Port();
}

std::string WebSocketClient::PageOrigin(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

WebSocketClient::WebSocketClient(int port, std::string origin, std::string_view path,
                                 std::string_view moreHeaders)
    : tcp_(port) {
  std::string request = "GET " + std::string(path) +
                        " HTTP/1.1\r\n"
                        "Host: 127.0.0.1:" +
                        std::to_string(port) +
                        "\r\n"
                        "Upgrade: websocket\r\n"
                        "Connection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  // The lines in moreHeaders end with their own line breaks, so the one added here is the blank
  // line that ends the head.
  request += std::string(moreHeaders) + "\r\n";
  tcp_.Send(request);
  // The answer's head only: a first message may follow it in the same read.
  std::size_t end = std::string::npos;
  Await([&] { return (end = tcp_.Received().find("\r\n\r\n")) != std::string::npos; }, 2s);
  if (end == std::string::npos) return;
  // The 4 takes the blank line too: the next byte in the buffer is then the first of a frame.
  handshake_ = tcp_.ReadExactly(end + 4);
  opened_ = handshake_.starts_with("HTTP/1.1 101");
}

// The deadline is looked at only after a read, so even a limit of 0 takes what has already
// arrived.
bool WebSocketClient::Await(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    // The last bytes may come together with the close, so done() is asked once more.
    if (!tcp_.TakeWaiting()) return done();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    pollfd waiting{tcp_.Fd(), POLLIN, 0};
    ::poll(&waiting, 1, 5);
  }
  return true;
}

void WebSocketClient::SendFrame(std::uint8_t opcode, std::string_view payload) {
  // 0x80 marks the final fragment: each message goes out as a single frame, and a binary one
  // starts with 82.
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const std::size_t size = payload.size();
  // The length takes the shortest of three forms, with 0x80 as the mask bit: 125 bytes give FD,
  // 126 give FE 00 7E, and 65536 give FF and eight bytes of length.
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  }
  static std::mt19937 random{std::random_device{}()};
  char mask[4];
  for (char& byte : mask) byte = static_cast<char>(random() & 0xFF);
  frame.append(mask, 4);
  // The four mask bytes repeat from the start of the payload; the server gets the text back with
  // the same XOR.
  for (std::size_t i = 0; i < size; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  tcp_.Send(frame);
}

namespace {

// The length of the whole frame at the start of `bytes`, or 0 while its head is incomplete.
std::size_t FrameLength(std::string_view bytes) {
  if (bytes.size() < 2) return 0;
  const std::size_t size = static_cast<unsigned char>(bytes[1]) & 0x7F;
  // An empty frame still counts its two head bytes, so 0 can only mean an incomplete head.
  if (size < 126) return 2 + size;
  // 126 and 127 announce a longer length, high byte first: 82 7E 01 00 gives 256, and a whole
  // frame of 2 + 2 + 256 = 260 bytes. No mask key is counted, as a server sends none.
  const std::size_t extension = size == 126 ? 2 : 8;
  if (bytes.size() < 2 + extension) return 0;
  std::size_t length = 0;
  for (std::size_t i = 0; i < extension; ++i) {
    length = length << 8 | static_cast<unsigned char>(bytes[2 + i]);
  }
  return 2 + extension + length;
}

}  // namespace

std::optional<std::pair<std::uint8_t, std::string>> WebSocketClient::NextFrame(
    std::chrono::milliseconds limit) {
  if (closed_) return std::nullopt;
  // The whole frame first, so that a frame is never taken in part.
  const auto whole = [this] {
    const std::size_t length = FrameLength(tcp_.Received());
    return length > 0 && tcp_.Received().size() >= length;
  };
  if (!Await(whole, limit)) {
    // After a mere timeout closed_ stays false and a partial frame stays in the buffer, where a
    // later call can complete it.
    closed_ = tcp_.PeerClosed();
    return std::nullopt;
  }
  const std::string frame = tcp_.ReadExactly(FrameLength(tcp_.Received()));
  const auto opcode = static_cast<std::uint8_t>(frame[0] & 0x0F);
  if (opcode == 0x8) {
    closed_ = true;
    return std::nullopt;
  }
  const std::size_t size = static_cast<unsigned char>(frame[1]) & 0x7F;
  // These sizes must agree with FrameLength: two bytes, plus an extension of two or eight.
  const std::size_t head = size < 126 ? 2 : size == 126 ? 4 : 10;
  return std::make_pair(opcode, frame.substr(head));
}

// The deadline is set once, so skipped text and control frames do not lengthen the wait. With a
// limit of 0 the loop never runs, even if a message is waiting.
std::optional<std::string> WebSocketClient::Receive(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto frame =
        NextFrame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!frame) return std::nullopt;
    if (frame->first == 0x2) return std::move(frame->second);
  }
  return std::nullopt;
}

std::vector<std::string> WebSocketClient::ReceiveFor(std::chrono::milliseconds window) {
  std::vector<std::string> messages;
  const auto deadline = Clock::now() + window;
  while (Clock::now() < deadline) {
    auto message =
        Receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!message) break;
    messages.push_back(std::move(*message));
  }
  return messages;
}

std::vector<WebMessage> WebSocketClient::ReceiveMessagesFor(std::chrono::milliseconds window) {
  std::vector<WebMessage> messages;
  const auto deadline = Clock::now() + window;
  while (Clock::now() < deadline) {
    auto frame =
        NextFrame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!frame) break;
    if (frame->first == 0x1 || frame->first == 0x2) {
      messages.push_back({frame->first == 0x1, std::move(frame->second)});
    }
  }
  return messages;
}

void PrintTo(const WebMessage& message, std::ostream* out) {
  *out << (message.text ? "{text: " : "{binary: ") << Hex(message.payload) << "}";
}

// Messages that stand before the close are read and dropped here, so a test must receive those it
// wants to check first.
bool WebSocketClient::ClosedByPeer(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!closed_ && Clock::now() < deadline) {
    NextFrame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  return closed_;
}

}  // namespace velmira::support
