#include "client/MessageSplitter.h"

#include <algorithm>
#include <optional>

#include "protocol/ServerShapes.h"
#include "protocol/Wire.h"

namespace velmira::client {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The server code written by `digits` (no sign, no leading zero), if it is one.
std::optional<int> ServerCodeOf(std::string_view digits) {
  if (!AllDigits(digits) || digits.size() > 2 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  int code = 0;
  for (char c : digits) code = code * 10 + (c - '0');
  if (!IsServerCode(code)) return std::nullopt;
  return code;
}

}  // namespace

std::vector<std::string> SplitReceivedChunk(std::string_view chunk) {
  if (chunk.empty()) return {};

  // The first message's own code and separator are never the start of another message.
  std::size_t digits = 0;
  while (digits < chunk.size() && IsDigit(chunk[digits])) ++digits;
  const bool headed = digits > 0 && digits < chunk.size() && chunk[digits] == CodeSeparator;
  const std::size_t earliestStart = headed ? digits + 1 : 1;

  // Starts of further messages, found from the end so that each candidate's payload is known.
  std::vector<std::size_t> starts;
  std::size_t end = chunk.size();
  for (std::size_t j = end; j-- > earliestStart;) {
    if (chunk[j] != CodeSeparator) continue;
    const std::string_view payload = chunk.substr(j + 1, end - j - 1);
    std::optional<std::size_t> start;
    for (std::size_t width : {2u, 1u}) {
      if (j < width || j - width < earliestStart) continue;
      const auto code = ServerCodeOf(chunk.substr(j - width, width));
      if (code && PayloadFits(*code, payload)) {
        start = j - width;
        break;
      }
    }
    if (start) {
      starts.push_back(*start);
      end = *start;
      j = *start;  // the loop goes on before this message's code
    }
  }

  std::vector<std::string> messages;
  std::size_t from = 0;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    messages.emplace_back(chunk.substr(from, *it - from));
    from = *it;
  }
  messages.emplace_back(chunk.substr(from));
  return messages;
}

}  // namespace velmira::client
