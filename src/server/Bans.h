// Addresses that the operator keeps out for a while. They live in memory and end with the server;
// a ban ends by itself when its time is up.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmira {

// A whole positive number and one unit, "30s", "10m", "2h" or "1d", up to 365 days. Nothing for
// any other text.
std::optional<std::chrono::seconds> BanDuration(std::string_view text);
inline constexpr std::chrono::seconds DefaultBanDuration{3600};

// A time left as the operator reads it: "1d 2h", "59m 58s", "5s".
std::string DurationText(std::chrono::seconds duration);

// An IPv4 or IPv6 address in its usual text form; an IPv4 address written in IPv6's mapped form
// (::ffff:a.b.c.d) is the IPv4 one. Nothing for any other text (host names are not looked up).
std::optional<std::string> CanonicalAddress(std::string_view text);

struct Ban {
  std::string address;
  std::chrono::seconds left;
};

class BanList {
 public:
  using Clock = std::chrono::steady_clock;

  // Bans `address` (canonical) from `now` for `duration`; a ban it already has is replaced.
  void Add(const std::string& address, std::chrono::seconds duration, Clock::time_point now);
  // Lifts the ban of an address; false when it had none.
  bool Remove(std::string_view address);
  // Whether `address` is banned at `now`. Bans whose time is up are forgotten.
  bool Covers(std::string_view address, Clock::time_point now);
  // The bans in force, by address, with the time each has left.
  std::vector<Ban> Current(Clock::time_point now);
  void Clear() { until_.clear(); }

 private:
  void Expire(Clock::time_point now);

  std::map<std::string, Clock::time_point, std::less<>> until_;
};

}  // namespace velmira
