/*
 * Converts message and port text to a signed 32-bit integer. TryStrToInt skips leading spaces,
 * then the prefix picks the hex or the decimal parser, and either one gives up with an empty
 * result at the first byte that doesn't fit. StrToInt turns that empty result into a thrown
 * Failure.
 */
#include "protocol/IntegerConversion.h"

#include "protocol/Failure.h"

namespace velmira {
namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::int32_t> ParseHex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  int significant = 0;
  for (char c : digits) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    // Leading zeros don't count towards the eight digits, so "$000000001F" still converts, to 31.
    if (significant > 0 || digit != 0) ++significant;
    if (significant > 8) return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  // The bits are kept as they are, so eight digits can give a negative number: "$FFFFFFFF" is -1.
  return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that -2147483648 fits.
  constexpr std::int64_t kLimit = 2147483648;
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // Checked after each digit, so the 64-bit total cannot overflow however long the text is.
    if (magnitude > kLimit) return std::nullopt;
  }
  // 2147483648 fits only with a minus sign.
  if (!negative && magnitude == kLimit) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace

std::optional<std::int32_t> TryStrToInt(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  std::string_view rest = text.substr(start);
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '$' || rest.front() == 'x' || rest.front() == 'X') {
    return ParseHex(rest.substr(1));
  }
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    return ParseHex(rest.substr(2));
  }
  // A sign is accepted only here: "-$5" reaches this parser and fails at the '$'.
  return ParseDecimal(rest);
}

std::int32_t StrToInt(std::string_view text) {
  if (auto value = TryStrToInt(text)) return *value;
  throw NotAValidInteger(text);
}

}  // namespace velmira
