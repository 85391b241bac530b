// How every handler reads a message: by 1-based byte positions, the way the protocol is defined.
//
// - A separator is searched from a start position, one byte at a time, and only within the
//   first 255 bytes of the message (the protocol's position counters are 8 bits wide). The
//   first occurrence wins; none found within those bytes means "no separator".
// - A field is cut by start and length: a length of zero or less is empty, a field that would
//   run past the end is cut at the end.
// - The last field of a layout runs to the end of the message, however long it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmira {

// A 1-based byte position in a whole message (position 1 is the first byte of the code text).
using Position = int;

// The highest position that a separator search examines.
inline constexpr Position MaxSeparatorPosition = 255;

// First position at or after `start` holding `separator`, within positions 1..255.
std::optional<Position> FindSeparator(std::string_view message, char separator, Position start = 1);

// The bytes from `start` for `length` bytes (a start below 1 counts from 1).
std::string_view CutField(std::string_view message, Position start, int length);

// The bytes strictly between two positions (empty when `last` is not after `first` + 1).
std::string_view FieldBetween(std::string_view message, Position first, Position last);

// Every byte after `position`, to the end of the message.
std::string_view FieldAfter(std::string_view message, Position position);

// A server message: the code in decimal, CodeSeparator, then the payload pieces in order.
std::string BuildMessage(int code, std::initializer_list<std::string_view> payload = {});

}  // namespace velmira
