// What the web front reads of a connection's bytes before Qt's HTTP and WebSocket code does:
// where each request head ends, the names and addresses a head carries, and, once the
// connection is a WebSocket, whether every frame from the browser is masked as it must be.
// Plain C++, bytes in, answers out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmira {

// The fields of one request head that the front decides on.
struct RequestHead {
  // The Host header's name, without its port or an IPv6 address's brackets, in lower case;
  // empty when the head has none, or more than one.
  std::string hostName;
  // The last address of the last X-Forwarded-For header, as written; empty when there is none.
  std::string lastForwarded;
  // The request line's target ("/chat"), and whether the head asks for a WebSocket.
  std::string target;
  bool upgrade = false;
};

// Reads a request head: `head` runs up to and including its empty line.
RequestHead ReadRequestHead(std::string_view head);

// The name part of a Host header's value: "a.example:80" -> "a.example", "[::1]:80" -> "::1",
// lower case. Empty when it is not a name, an IPv4 address or a bracketed IPv6 address.
std::string HostName(std::string_view value);

// An IPv4 address written in dotted decimal, or an IPv4-mapped IPv6 address, in host order.
std::optional<std::uint32_t> ParseIPv4(std::string_view text);

// Cuts a connection's bytes into request heads, read after read.
class HeadCutter {
 public:
  // Takes one read; returns the heads that it completed, each with its empty line. What follows
  // the last one waits for the next read.
  std::vector<std::string> Take(std::string_view bytes);

 private:
  std::string pending_;
};

// Follows the frames a browser sends on a WebSocket, from the first byte after its handshake,
// read after read. A browser masks every frame it sends; one that does not is no browser.
class MaskWatch {
 public:
  // False once a frame without a mask has begun (and from then on).
  bool Take(std::string_view bytes);

 private:
  std::string head_;               // the head of the frame being read, while incomplete
  std::uint64_t payloadLeft_ = 0;  // bytes of the current frame's payload still to come
  bool unmasked_ = false;
};

}  // namespace velmira
