// Windows-1252 <-> UTF-8, for showing wire bytes to people and turning typed text into bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmira {

// Each byte as its Windows-1252 character in UTF-8. The five bytes that Windows-1252 leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become U+FFFD.
std::string Windows1252ToUtf8(std::string_view bytes);

// The one UTF-8 decoder: the code point of the well-formed sequence at `at` (below the text's
// size), which it moves past
// the sequence; nothing, with `at` unmoved, when the bytes there are not one (overlong forms,
// surrogates and values past U+10FFFF included).
std::optional<char32_t> NextUtf8CodePoint(std::string_view utf8, std::size_t& at);

// Whether the whole text is well-formed UTF-8.
bool IsUtf8(std::string_view text);

// The Windows-1252 bytes of a UTF-8 text, or nothing when the text is not valid UTF-8 or holds
// a character that Windows-1252 cannot represent.
std::optional<std::string> Utf8ToWindows1252(std::string_view utf8);

// Where Utf8ToWindows1252 first fails: the byte offset and length of the character at fault, and
// its code point, or no code point when the bytes there are not valid UTF-8 (the length is then
// 1). Nothing when the whole text converts.
struct Utf8Fault {
  std::size_t offset = 0;
  std::size_t length = 1;
  std::optional<char32_t> codePoint;
};
std::optional<Utf8Fault> FirstUnconvertible(std::string_view utf8);

// For a terminal or a log line: Windows-1252 shown as UTF-8, with control characters (C0, DEL
// and C1) escaped as \xNN so that they can neither break the line nor act on the terminal.
std::string PrintableFromWindows1252(std::string_view bytes);

}  // namespace velmira
