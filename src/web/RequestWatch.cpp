#include "web/RequestWatch.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace velmira {
namespace {

constexpr std::string_view HeadEnd = "\r\n\r\n";
constexpr std::string_view Blanks = " \t";

std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(Blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(Blanks) - first + 1);
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

bool SameLetters(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

}  // namespace

RequestHead ReadRequestHead(std::string_view head) {
  RequestHead read;
  int hosts = 0;
  bool requestLine = true;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    if (line.empty()) {
      if (!requestLine) break;
      continue;  // an empty line left over from the request before
    }
    if (requestLine) {
      requestLine = false;
      const auto start = line.find(' ');
      const auto stop = start == std::string_view::npos ? start : line.find(' ', start + 1);
      if (stop != std::string_view::npos) read.target = line.substr(start + 1, stop - start - 1);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trimmed(line.substr(0, colon));
    const std::string_view value = Trimmed(line.substr(colon + 1));
    if (SameLetters(name, "host")) {
      ++hosts;
      read.hostName = HostName(value);
    } else if (SameLetters(name, "x-forwarded-for")) {
      const auto comma = value.rfind(',');
      read.lastForwarded =
          Trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1));
    } else if (SameLetters(name, "upgrade")) {
      read.upgrade = SameLetters(value, "websocket");
    }
  }
  if (hosts != 1) read.hostName.clear();
  return read;
}

std::string HostName(std::string_view value) {
  std::string_view name = value;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return {};
    const std::string_view after = name.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return {};
    name = name.substr(1, close - 1);
    if (name.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return {};
  } else {
    name = name.substr(0, name.find(':'));
    if (name.find_first_not_of(
            "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_") !=
        std::string_view::npos) {
      return {};
    }
  }
  return Lower(name);
}

std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  std::string address(text);
  constexpr std::string_view Mapped = "::ffff:";
  if (address.size() > Mapped.size() && SameLetters(address.substr(0, Mapped.size()), Mapped)) {
    address.erase(0, Mapped.size());
  }
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
  return ntohl(parsed.s_addr);
}

std::vector<std::string> HeadCutter::Take(std::string_view bytes) {
  // An end may straddle two reads: the search starts where one could have begun.
  const std::size_t from =
      pending_.size() < HeadEnd.size() ? 0 : pending_.size() - HeadEnd.size() + 1;
  pending_.append(bytes);
  std::vector<std::string> heads;
  std::size_t start = 0;
  for (auto end = pending_.find(HeadEnd, from); end != std::string::npos;
       end = pending_.find(HeadEnd, start)) {
    heads.push_back(pending_.substr(start, end + HeadEnd.size() - start));
    start = end + HeadEnd.size();
  }
  pending_.erase(0, start);
  return heads;
}

bool MaskWatch::Take(std::string_view bytes) {
  while (!bytes.empty() && !unmasked_) {
    if (payloadLeft_ > 0) {
      const auto skipped =
          static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, bytes.size()));
      payloadLeft_ -= skipped;
      bytes.remove_prefix(skipped);
      continue;
    }
    head_ += bytes.front();
    bytes.remove_prefix(1);
    if (head_.size() < 2) continue;
    const auto second = static_cast<unsigned char>(head_[1]);
    if ((second & 0x80) == 0) {
      unmasked_ = true;
      break;
    }
    const std::size_t size = second & 0x7F;
    const std::size_t extension = size == 126 ? 2 : size == 127 ? 8 : 0;
    constexpr std::size_t MaskKey = 4;
    if (head_.size() < 2 + extension + MaskKey) continue;
    std::uint64_t payload = size;
    if (extension > 0) {
      payload = 0;
      for (std::size_t i = 0; i < extension; ++i) {
        payload = payload << 8 | static_cast<unsigned char>(head_[2 + i]);
      }
    }
    payloadLeft_ = payload;
    head_.clear();
  }
  return !unmasked_;
}

}  // namespace velmira
