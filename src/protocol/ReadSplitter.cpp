#include "protocol/ReadSplitter.h"

#include <charconv>
#include <cstddef>

#include "protocol/Wire.h"

namespace velmira {
namespace {

bool IsDigit(char byte) { return byte >= '0' && byte <= '9'; }

// The byte that ends the sender field of a command that may be cut before, or 0 for a code that
// never cuts (1, 2, 5, 11, 14 and every text that is not a code).
char SenderSeparatorOf(std::string_view code) {
  if (code.size() == 1) {
    switch (code[0]) {
      case '3':
      case '4':
        return GraveSeparator;
      case '6':
      case '7':
      case '8':
      case '9':
        return SectionSeparator;
      default:
        return 0;
    }
  }
  if (code == "10") return SectionSeparator;
  if (code == "12" || code == "13") return AeSeparator;
  return 0;
}

// Whether the code's layout lets a one-byte marker stand for the sender (see the header).
bool TakesAnonymousMarker(std::string_view code) {
  return code == "7" || code == "8" || code == "10";
}
bool TakesBlankMarker(std::string_view code) { return code == "7" || code == "10"; }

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

// Whether `afterCode` (the bytes after a candidate code's 0xF4) opens that command's sender
// field in a form that marks a real command.
bool OpensSenderField(std::string_view code, std::string_view afterCode, const SlotText& own) {
  const char separator = SenderSeparatorOf(code);
  if (separator == 0) return false;
  const std::string_view slot = own.View();
  if (!slot.empty() && afterCode.size() > slot.size() && afterCode.starts_with(slot) &&
      afterCode[slot.size()] == separator) {
    return true;
  }
  if (afterCode.size() < 2 || afterCode[1] != SectionSeparator) return false;
  return (afterCode[0] == AnonymousMarker && TakesAnonymousMarker(code)) ||
         (afterCode[0] == BlankMarker && TakesBlankMarker(code));
}

}  // namespace

std::vector<std::string_view> SplitMergedCommands(std::string_view read, int ownSlot) {
  std::vector<std::string_view> parts;
  const std::size_t first = read.find(CodeSeparator);
  if (first == std::string_view::npos) {
    parts.push_back(read);
    return parts;
  }
  const SlotText own(ownSlot);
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
      const std::string_view code = read.substr(codeStart, width);
      if (!IsDigit(code[0])) break;
      if (OpensSenderField(code, afterCode, own)) {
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
