/*
 * Parses ban times and addresses from text, and keeps a map from each banned address to the moment
 * its ban ends. Keys are compared as plain text, so callers have to bring addresses to the form
 * CanonicalAddress gives before adding, lifting or asking. Both queries first drop the entries
 * whose time is up.
 */
#include "server/Bans.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace velmira {

std::optional<std::chrono::seconds> BanDuration(std::string_view text) {
  constexpr std::int64_t MaxSeconds = 365 * 86400;
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  const std::string_view digits = text.substr(0, text.size() - 1);
  // This test also keeps out a leading minus, which from_chars would accept.
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // Dividing the limit by the unit keeps the product from overflowing: for days it is 31536000 /
  // 86400 = 365, so "365d" passes and "366d" does not.
  if (error != std::errc{} || end != digits.data() + digits.size() || count <= 0 ||
      count > MaxSeconds / unit) {
    return std::nullopt;
  }
  return std::chrono::seconds{count * unit};
}

std::string DurationText(std::chrono::seconds duration) {
  const auto total = std::max<std::int64_t>(duration.count(), 0);
  // 93600 seconds give 1, 2, 0, 0 and read "1d 2h"; 86405 give 1, 0, 0, 5 and read "1d", because
  // only the unit right after the first is looked at. Zero reads "0s".
  const std::int64_t parts[] = {total / 86400, total / 3600 % 24, total / 60 % 60, total % 60};
  const char* const units[] = {"d", "h", "m", "s"};
  // The largest unit that is not zero, and the next one when it is not zero either.
  int first = 0;
  while (first < 3 && parts[first] == 0) ++first;
  std::string text = std::to_string(parts[first]) + units[first];
  if (first < 3 && parts[first + 1] != 0) {
    text += " " + std::to_string(parts[first + 1]) + units[first + 1];
  }
  return text;
}

std::optional<std::string> CanonicalAddress(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string given(text);
  in_addr v4{};
  char shown[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, given.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, shown, sizeof shown);
    return std::string(shown);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, given.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // The last four of the sixteen bytes are the IPv4 address, already in network order, so they
    // are copied without conversion.
    std::copy(v6.s6_addr + 12, v6.s6_addr + 16, reinterpret_cast<unsigned char*>(&v4.s_addr));
    ::inet_ntop(AF_INET, &v4, shown, sizeof shown);
  } else {
    ::inet_ntop(AF_INET6, &v6, shown, sizeof shown);
  }
  return std::string(shown);
}

void BanList::Add(const std::string& address, std::chrono::seconds duration,
                  Clock::time_point now) {
  until_[address] = now + duration;
}

bool BanList::Remove(std::string_view address) {
  const auto found = until_.find(address);
  if (found == until_.end()) return false;
  until_.erase(found);
  return true;
}

void BanList::Expire(Clock::time_point now) {
  std::erase_if(until_, [now](const auto& ban) { return ban.second <= now; });
}

bool BanList::Covers(std::string_view address, Clock::time_point now) {
  Expire(now);
  return until_.find(address) != until_.end();
}

std::vector<Ban> BanList::Current(Clock::time_point now) {
  Expire(now);
  std::vector<Ban> bans;
  for (const auto& [address, until] : until_) {
    // Rounded up, so a ban with 400 ms left shows 1s; Expire has removed those with nothing left.
    bans.push_back({address, std::chrono::ceil<std::chrono::seconds>(until - now)});
  }
  return bans;
}

}  // namespace velmira
