// A peer's address, IPv4 or IPv6. One listening socket takes both families; an IPv4 peer that
// reaches it arrives in IPv6's mapped form (::ffff:a.b.c.d) and is kept as the IPv4 address it
// is, so that it reads, counts and is banned as plain IPv4 everywhere. Header only: the chat
// page's library, which links nothing of the connection layer, hands addresses over in it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace velmira {

class IpAddress {
 public:
  IpAddress() = default;

  // An IPv4 address in host byte order.
  static IpAddress V4(std::uint32_t hostOrder) {
    IpAddress address;
    const std::uint32_t network = htonl(hostOrder);
    std::memcpy(address.bytes_.data(), &network, sizeof network);
    return address;
  }

  // An IPv6 address in network byte order; a mapped IPv4 address becomes that IPv4 address.
  static IpAddress V6(const std::array<std::uint8_t, 16>& bytes) {
    constexpr std::array<std::uint8_t, 12> MappedPrefix = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xFF, 0xFF};
    IpAddress address;
    if (std::equal(MappedPrefix.begin(), MappedPrefix.end(), bytes.begin())) {
      std::copy(bytes.begin() + 12, bytes.end(), address.bytes_.begin());
      return address;
    }
    address.bytes_ = bytes;
    address.v4_ = false;
    return address;
  }

  // The address of an AF_INET or AF_INET6 socket address (the unspecified IPv4 address for any
  // other family).
  static IpAddress Of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, &address, sizeof v6);
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, bytes.size());
      return V6(bytes);
    }
    if (address.ss_family == AF_INET) {
      sockaddr_in v4{};
      std::memcpy(&v4, &address, sizeof v4);
      return V4(ntohl(v4.sin_addr.s_addr));
    }
    return {};
  }

  bool IsV4() const { return v4_; }

  // Dotted decimal for IPv4 ("127.0.0.1"), the usual shortened form for IPv6 ("2001:db8::1").
  std::string Text() const {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), text, sizeof text);
    return text;
  }

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};  // IPv4: the first four, in network order
  bool v4_ = true;
};

}  // namespace velmira
