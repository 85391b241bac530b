/*
 * Checks how text becomes a 32-bit integer and how a failure message is finished for display. One
 * table drives the conversion: each row goes through both the optional-returning and the throwing
 * converter, so the two must agree on which texts are valid and on the value. The separate report
 * test covers the rule for adding a closing full stop.
 */
#include <gtest/gtest.h>

#include "protocol/Failure.h"
#include "protocol/IntegerConversion.h"
#include "support/Printing.h"

namespace velmira {
namespace {

using support::PrintTo;

struct ConversionCase {
  const char* description;
  // A std::string, because one row holds a NUL: "7\0x" must keep its three bytes, where a C string
  // would end after "7".
  std::string text;
  std::optional<std::int32_t> expected;  // nothing: the text must fail
};

class IntegerConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(IntegerConversionTest, ConvertsOrFails) {
  const auto& c = GetParam();
  // An empty optional never equals a number, so a failed conversion cannot pass for the valid
  // result 0.
  EXPECT_EQ(TryStrToInt(c.text), c.expected);
  if (c.expected) {
    EXPECT_EQ(StrToInt(c.text), *c.expected);
  } else {
    try {
      StrToInt(c.text);
      // FAIL() returns from the test instead of throwing, so the handler below sees only what
      // StrToInt throws.
      FAIL() << "expected a failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Text(), "'" + c.text + "' is not a valid integer value");
    }
  }
}

// Hex is limited by significant digits, decimal by value. $C8 is 12*16+8 = 200, and $FFFFFFFF
// fills all 32 bits and reads as -1, while decimal 2147483648 fails.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerConversionTest,
    ::testing::Values(
        ConversionCase{"plain", "200", 200}, ConversionCase{"zero", "0", 0},
        ConversionCase{"leading_zero", "01", 1}, ConversionCase{"leading_blank", " 2", 2},
        ConversionCase{"many_blanks", "   200", 200}, ConversionCase{"plus", "+200", 200},
        ConversionCase{"minus", "-3", -3}, ConversionCase{"dollar_hex", "$C8", 200},
        ConversionCase{"x_hex", "xc8", 200}, ConversionCase{"upper_x_hex", "XC8", 200},
        ConversionCase{"zero_x_hex", "0x1F", 31}, ConversionCase{"zero_upper_x", "0X1f", 31},
        ConversionCase{"hex_eight_digits_is_a_pattern", "$FFFFFFFF", -1},
        ConversionCase{"hex_leading_zeros_not_significant", "$000000001", 1},
        ConversionCase{"int_max", "2147483647", 2147483647},
        ConversionCase{"int_min", "-2147483648", std::numeric_limits<std::int32_t>::min()},
        ConversionCase{"blank_then_sign", " -7", -7},
        // Failures, each with its reason.
        ConversionCase{"empty", "", std::nullopt},
        ConversionCase{"only_blanks", "   ", std::nullopt},
        ConversionCase{"word", "abc", std::nullopt},
        ConversionCase{"trailing_blank", "200 ", std::nullopt},
        ConversionCase{"blank_inside", "2 00", std::nullopt},
        ConversionCase{"sign_alone", "+", std::nullopt},
        ConversionCase{"double_sign", "--1", std::nullopt},
        ConversionCase{"dollar_alone", "$", std::nullopt},
        ConversionCase{"zero_x_alone", "0x", std::nullopt},
        ConversionCase{"nine_hex_digits", "$123456789", std::nullopt},
        ConversionCase{"decimal_overflow", "2147483648", std::nullopt},
        ConversionCase{"decimal_underflow", "-2147483649", std::nullopt},
        ConversionCase{"signed_hex", "-$10", std::nullopt},
        ConversionCase{"hex_bad_digit", "$G1", std::nullopt},
        ConversionCase{"tab_is_not_a_blank", "\t5", std::nullopt},
        ConversionCase{"code_separator_byte", "1\xF4", std::nullopt},
        ConversionCase{"huge_digit_run", std::string(300, '9'), std::nullopt},
        ConversionCase{"nul_byte_kept_in_the_report", std::string("7\0x", 3), std::nullopt}),
    support::RowName);

// The last byte decides: 'e' (0x65) is above '.' (0x2E) and gets a stop, while ')' (0x29) and a
// quote (0x27) are below it.
TEST(ReportTextTest, AddsFullStopOnlyAfterBytesAbovePeriod) {
  EXPECT_EQ(ReportText("'abc' is not a valid integer value"),
            "'abc' is not a valid integer value.");
  EXPECT_EQ(ReportText("List index out of bounds (5)"), "List index out of bounds (5)");
  EXPECT_EQ(ReportText("ends in quote'"), "ends in quote'");
  EXPECT_EQ(ReportText("already."), "already.");
  EXPECT_EQ(ReportText(""), "");
  // 0xE9 is 233 unsigned but -23 as a signed char, so a signed comparison would leave the stop
  // out.
  EXPECT_EQ(ReportText("accent\xE9"), "accent\xE9.");  // a high byte is above '.'
}

}  // namespace
}  // namespace velmira
