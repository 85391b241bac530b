// The one integer conversion of the server: the port text typed by the operator, the code of
// every message and every slot number on the wire.
//
//   [blanks] [+|-] decimal digits          value must fit a signed 32-bit integer
//   [blanks] ($ | x | X | 0x | 0X) hex     at most eight significant digits, a 32-bit pattern
//
// Nothing may follow the digits. Anything else fails with NotAValidInteger(text).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmira {

// Returns the value, or nothing when the text does not convert.
std::optional<std::int32_t> TryStrToInt(std::string_view text);

// Returns the value; throws Failure "'<text>' is not a valid integer value" otherwise.
std::int32_t StrToInt(std::string_view text);

}  // namespace velmira
