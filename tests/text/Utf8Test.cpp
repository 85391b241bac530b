// The one UTF-8 decoder, which the setting file and the conversion to Windows-1252 share.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "support/Printing.h"
#include "text/Windows1252.h"

namespace velmira {
namespace {

struct DecodeCase {
  std::string description;
  std::string bytes;
  std::optional<char32_t> codePoint;  // nothing: not a well-formed sequence
  std::size_t length;                 // how far the decoder moves; 0 when it fails

  // As a friend it is found through the row's type, so these rows need no using declaration for
  // support::PrintTo.
  friend void PrintTo(const DecodeCase& row, std::ostream* out) { *out << row.description; }
};

class NextUtf8CodePointTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(NextUtf8CodePointTest, DecodesOneSequenceOrNone) {
  const DecodeCase& row = GetParam();
  std::size_t at = 0;
  EXPECT_EQ(NextUtf8CodePoint(row.bytes, at), row.codePoint);
  // The position matters as much as the result: a failed decode must leave it at 0, and a good one
  // must stop right after its own sequence, before the x in only_the_first_of_two.
  EXPECT_EQ(at, row.length);
}

// The failing rows each break a rule of UTF-8. C0 80 and E0 80 AF would spell U+0000 and U+002F,
// which fit in one byte; ED A0 80 would be U+D800, a surrogate; F4 90 80 80 would be U+110000, one
// past the last code point.
INSTANTIATE_TEST_SUITE_P(
    Sequences, NextUtf8CodePointTest,
    ::testing::Values(DecodeCase{"ascii", "A", U'A', 1},
                      DecodeCase{"two_bytes", "\xC3\xB1", U'\u00F1', 2},
                      DecodeCase{"three_bytes", "\xE2\x82\xAC", U'\u20AC', 3},
                      DecodeCase{"four_bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
                      DecodeCase{"only_the_first_of_two", "\xC3\xB1x", U'\u00F1', 2},
                      DecodeCase{"overlong_two_bytes", "\xC0\x80", std::nullopt, 0},
                      DecodeCase{"overlong_three_bytes", "\xE0\x80\xAF", std::nullopt, 0},
                      DecodeCase{"surrogate", "\xED\xA0\x80", std::nullopt, 0},
                      DecodeCase{"past_the_last_code_point", "\xF4\x90\x80\x80", std::nullopt, 0},
                      DecodeCase{"lead_f5", "\xF5\x80\x80\x80", std::nullopt, 0},
                      DecodeCase{"lone_continuation", "\x80", std::nullopt, 0},
                      DecodeCase{"cut_short", "\xE2\x82", std::nullopt, 0},
                      DecodeCase{"bad_continuation", "\xE2\x28\xA1", std::nullopt, 0}),
    support::RowName);

TEST(IsUtf8Test, AWholeTextOrNot) {
  EXPECT_TRUE(IsUtf8(""));
  // The literal is split because the a would otherwise be read as one more hex digit of the escape
  // before it.
  EXPECT_TRUE(
      IsUtf8("contrase\xC3\xB1"
             "a \xE2\x82\xAC"));
  // F1 announces a sequence of four bytes, but the a after it is no continuation byte.
  EXPECT_FALSE(
      IsUtf8("contrase\xF1"
             "a"));  // Windows-1252, not UTF-8
}

}  // namespace
}  // namespace velmira
