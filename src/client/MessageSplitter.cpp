#include "client/MessageSplitter.h"

#include <array>
#include <optional>

#include "protocol/ServerShapes.h"
#include "protocol/Wire.h"

namespace velmira::client {
namespace {

constexpr std::size_t None = std::string_view::npos;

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

// What lies ahead of the scan's position in the chunk: the nearest place of each byte value and
// the two nearest bytes that are not digits. Fed one byte at a time from the end of the chunk,
// it answers PayloadFits for a payload that starts just ahead of the position in constant time.
class Ahead {
 public:
  Ahead() { nearest_.fill(None); }

  // The byte at `position`, the next one towards the start of the chunk.
  void Take(std::size_t position, char byte) {
    nearest_[static_cast<unsigned char>(byte)] = position;
    if (!IsDigit(byte)) {
      secondNonDigit_ = firstNonDigit_;
      firstNonDigit_ = position;
    }
  }

  // Whether the payload from `from` (the byte after the last one taken) up to `end` has the
  // shape of `code`'s messages; the same answer as PayloadFits.
  bool Fits(int code, std::string_view chunk, std::size_t from, std::size_t end) const {
    const ServerMessageShape* shape = ServerShapeOf(code);
    if (shape == nullptr) return false;
    const std::size_t separator = nearest_[static_cast<unsigned char>(shape->separator)];
    switch (shape->payload) {
      case PayloadShape::Text:
        return true;
      case PayloadShape::Nothing:
        return from == end;
      case PayloadShape::Entries:
        return from == end || chunk[end - 1] == shape->separator;
      case PayloadShape::Labelled:
        return separator < end;
      case PayloadShape::NumberThenText:
      case PayloadShape::TwoNumbers: {
        // Digits up to the separator: the first byte that is not a digit is the separator.
        if (separator >= end || separator == from || firstNonDigit_ != separator) return false;
        return shape->payload == PayloadShape::NumberThenText ||
               (separator + 1 < end && secondNonDigit_ >= end);
      }
    }
    return false;
  }

 private:
  std::array<std::size_t, 256> nearest_{};
  std::size_t firstNonDigit_ = None;
  std::size_t secondNonDigit_ = None;
};

// Messages whose payload holds only what the server or its operator wrote.
bool HoldsNoClientText(std::string_view message) {
  const auto separator = message.find(CodeSeparator);
  if (separator == std::string_view::npos) return false;
  const auto code = ServerCodeOf(message.substr(0, separator));
  if (!code || !PayloadFits(*code, message.substr(separator + 1))) return false;
  switch (*code) {
    case CodeSlotAssign:
    case CodeUserLeft:
    case CodeModerationOn:
    case CodeModerationOff:
    case CodeBareNoticeOut:
      return true;
    default:
      return false;
  }
}

// Where a message that ends in a digit meets one with a two-digit code, the digit may have been
// the start of the next message's code instead: "10ô0§11" then "3ôhola" reads as "10ô0§1" then
// "13ôhola". Such a cut is in doubt when the second digit alone is a code too (12 to 17), since the
// message it leaves may be a client's text.
bool CutInDoubt(std::string_view before, std::string_view message) {
  if (before.empty() || !IsDigit(before.back())) return false;
  const auto separator = message.find(CodeSeparator);
  return separator == 2 && ServerCodeOf(message.substr(1, 1)).has_value();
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
  // The bytes of a code found are digits, never a 0xF4, so the scan goes on through them.
  std::vector<std::size_t> starts;
  std::size_t end = chunk.size();
  Ahead ahead;
  for (std::size_t j = chunk.size(); j-- > earliestStart;) {
    if (chunk[j] == CodeSeparator) {
      for (std::size_t width : {2u, 1u}) {
        if (j < width || j - width < earliestStart) continue;
        const auto code = ServerCodeOf(chunk.substr(j - width, width));
        if (code && ahead.Fits(*code, chunk, j + 1, end)) {
          end = j - width;
          starts.push_back(end);
          break;
        }
      }
    }
    ahead.Take(j, chunk[j]);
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

std::size_t VerifiedMessages(const std::vector<std::string>& messages, bool startsAMessage) {
  if (!startsAMessage) return 0;
  std::size_t verified = 0;
  while (verified < messages.size() &&
         (verified == 0 || (HoldsNoClientText(messages[verified - 1]) &&
                            !CutInDoubt(messages[verified - 1], messages[verified])))) {
    ++verified;
  }
  return verified;
}

}  // namespace velmira::client
