/*
 * Checks a payload against the shape listed for its code by looking only at separators and digits,
 * so free text holding other bytes still passes.
 */
#include "protocol/ServerShapes.h"

#include <algorithm>

namespace velmira {

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool PayloadFits(int code, std::string_view payload) {
  const ServerMessageShape* shape = ServerShapeOf(code);
  if (shape == nullptr) return false;
  switch (shape->payload) {
    case PayloadShape::Text:
      return true;
    case PayloadShape::Nothing:
      return payload.empty();
    case PayloadShape::Entries:
      // The last byte decides: "ana§luis§" fits, while "ana§luis" leaves an entry open.
      return payload.empty() || payload.back() == shape->separator;
    case PayloadShape::Labelled:
      return payload.find(shape->separator) != std::string_view::npos;
    case PayloadShape::NumberThenText:
    case PayloadShape::TwoNumbers: {
      // The first separator ends the number, so a password may hold § itself: "3§a§b" splits into
      // "3" and "a§b".
      const std::size_t separator = payload.find(shape->separator);
      if (separator == std::string_view::npos || !AllDigits(payload.substr(0, separator))) {
        return false;
      }
      return shape->payload == PayloadShape::NumberThenText ||
             AllDigits(payload.substr(separator + 1));
    }
  }
  return false;
}

}  // namespace velmira
