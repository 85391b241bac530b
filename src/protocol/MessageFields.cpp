/*
 * Finds separators, cuts fields and builds outgoing messages. The cutting functions return views
 * into the caller's message, so its bytes must outlive them, while BuildMessage copies its pieces
 * into a string of its own.
 */
#include "protocol/MessageFields.h"

#include <algorithm>

#include "protocol/Wire.h"

namespace velmira {

std::optional<Position> FindSeparator(std::string_view message, char separator, Position start) {
  // An empty message gives a last position of 0, so the loop never runs.
  const Position last = std::min<Position>(
      MaxSeparatorPosition,
      static_cast<Position>(std::min<std::size_t>(message.size(), MaxSeparatorPosition)));
  for (Position p = std::max(start, 1); p <= last; ++p) {
    if (message[static_cast<std::size_t>(p - 1)] == separator) return p;
  }
  return std::nullopt;
}

std::string_view CutField(std::string_view message, Position start, int length) {
  // Must come before the cast below, where a negative length would turn into a huge one.
  if (length <= 0) return {};
  if (start < 1) start = 1;
  const auto from = static_cast<std::size_t>(start - 1);
  if (from >= message.size()) return {};
  return message.substr(from, static_cast<std::size_t>(length));
}

std::string_view FieldBetween(std::string_view message, Position first, Position last) {
  // With separators at 2 and 5 this cuts two bytes from position 3, leaving both separators out.
  return CutField(message, first + 1, last - first - 1);
}

std::string_view FieldAfter(std::string_view message, Position position) {
  // A 1-based position is also the 0-based index of the byte after it, so nothing is added.
  const auto from = static_cast<std::size_t>(std::max(position, 0));
  if (from >= message.size()) return {};
  return message.substr(from);
}

std::string BuildMessage(int code, std::initializer_list<std::string_view> payload) {
  std::string message = std::to_string(code);
  std::size_t size = message.size() + 1;
  for (std::string_view piece : payload) size += piece.size();
  message.reserve(size);
  message += CodeSeparator;
  for (std::string_view piece : payload) message.append(piece);
  return message;
}

}  // namespace velmira
