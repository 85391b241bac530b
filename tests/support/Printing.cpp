/*
 * Spells bytes as uppercase hex pairs with one blank between them.
 */
#include "support/Printing.h"

namespace velmira::support {

std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    // Where char is signed, F4 would be negative and index before the digits.
    const auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

}  // namespace velmira::support
