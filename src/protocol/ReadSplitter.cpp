#include "protocol/ReadSplitter.h"

#include <charconv>
#include <cstddef>

#include "protocol/Wire.h"

namespace velmira {
namespace {

bool IsDigit(char byte) { return byte >= '0' && byte <= '9'; }

// The client code that a candidate's one or two digits write, or 0 for a leading zero.
int CodeOf(std::string_view digits) {
  if (digits.size() > 1 && digits[0] == '0') return 0;
  int code = 0;
  for (const char digit : digits) code = code * 10 + (digit - '0');
  return code;
}

// The byte that ends the sender field of a command that may be cut before, or 0 for a code that
// never cuts (1, 2, 5, 11, 14 and every number that is not a code).
char SenderSeparatorOf(int code) {
  switch (code) {
    case CodeProfileQuery:
    case CodePrivateText:
      return GraveSeparator;
    case CodeNickChange:
    case CodeDirectText:
    case CodeSenderNotice:
    case CodeSignedBroadcast:
    case CodeBlankableNotice:
      return SectionSeparator;
    case CodeSignedText:
    case CodeSignedTextAlt:
      return AeSeparator;
    default:
      return 0;
  }
}

// Whether the code's layout lets a one-byte marker stand for the sender (see the header).
bool TakesAnonymousMarker(int code) {
  return code == CodeDirectText || code == CodeSenderNotice || code == CodeBlankableNotice;
}
bool TakesBlankMarker(int code) { return code == CodeDirectText || code == CodeBlankableNotice; }

// The own slot in decimal, or empty for a connection without a slot.
struct SlotText {
  explicit SlotText(int slot) {
    if (slot < 0) return;
    length =
        static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, slot).ptr - digits);
  }
  std::string_view View() const { return {digits, length}; }
  char digits[12] = {};
  std::size_t length = 0;
};

bool NamesSlot(std::string_view afterCode, const SlotText& own, char separator) {
  const std::string_view slot = own.View();
  return !slot.empty() && afterCode.size() > slot.size() && afterCode.starts_with(slot) &&
         afterCode[slot.size()] == separator;
}

// The connection's two numbers (see the header).
struct OwnSlots {
  SlotText current;
  SlotText earlier;
};

// Whether `afterCode` (the bytes after a candidate code's 0xF4) opens that command's sender
// field in a form that marks a real command.
bool OpensSenderField(int code, std::string_view afterCode, const OwnSlots& own) {
  const char separator = SenderSeparatorOf(code);
  if (separator == 0) return false;
  if (NamesSlot(afterCode, own.current, separator) ||
      NamesSlot(afterCode, own.earlier, separator)) {
    return true;
  }
  if (afterCode.size() < 2 || afterCode[1] != SectionSeparator) return false;
  return (afterCode[0] == AnonymousMarker && TakesAnonymousMarker(code)) ||
         (afterCode[0] == BlankMarker && TakesBlankMarker(code));
}

}  // namespace

std::vector<std::string_view> SplitMergedCommands(std::string_view read, int ownSlot,
                                                  int earlierSlot) {
  std::vector<std::string_view> parts;
  const std::size_t first = read.find(CodeSeparator);
  if (first == std::string_view::npos) {
    parts.push_back(read);
    return parts;
  }
  const OwnSlots own{SlotText(ownSlot), SlotText(earlierSlot)};
  std::size_t partStart = 0;
  for (std::size_t separator = read.find(CodeSeparator, first + 1);
       separator != std::string_view::npos; separator = read.find(CodeSeparator, separator + 1)) {
    const std::string_view afterCode = read.substr(separator + 1);
    // The one-digit and the two-digit candidate; a code must start after the first 0xF4. At most
    // one of them can open a sender field: the only pair of valid codes, 13 and 3, differ in the
    // separator after the slot, and neither takes a marker.
    for (std::size_t width = 1; width <= 2; ++width) {
      if (separator - first <= width) break;
      const std::size_t codeStart = separator - width;
      const std::string_view digits = read.substr(codeStart, width);
      if (!IsDigit(digits[0])) break;
      if (OpensSenderField(CodeOf(digits), afterCode, own)) {
        parts.push_back(read.substr(partStart, codeStart - partStart));
        partStart = codeStart;
        break;
      }
    }
  }
  parts.push_back(read.substr(partStart));
  return parts;
}

}  // namespace velmira
