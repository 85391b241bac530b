// The field helpers every handler cuts messages with: 1-based positions, separators only within
// the first 255 bytes, fields clipped at the end of the message.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "protocol/MessageFields.h"
#include "support/Fakes.h"
#include "support/Printing.h"

namespace velmira {
namespace {

using support::Hex;
using support::PrintTo;
using support::Wire;

// A message of `size` bytes of filler with `separator` at the 1-based `position`.
std::string WithSeparatorAt(std::size_t size, Position position, char separator) {
  // The filler must differ from the separator, or a search would stop before the wanted position.
  std::string message(size, 'x');
  // Positions count from 1 and indexes from 0, so position 255 is index 254. The position must lie
  // between 1 and size.
  message[static_cast<std::size_t>(position - 1)] = separator;
  return message;
}

// Both start and expected are 1-based positions in the whole message, and nullopt stands for no
// separator found.
struct FindCase {
  const char* description;
  std::string message;
  char separator;
  Position start;
  std::optional<Position> expected;
};

class FindSeparatorTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindSeparatorTest, FindsTheFirstOccurrenceWithinTheFirst255Bytes) {
  const auto& c = GetParam();
  EXPECT_EQ(FindSeparator(c.message, c.separator, c.start), c.expected) << Hex(c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FindSeparatorTest,
    ::testing::Values(
        FindCase{"first_of_two", Wire("6ô1§a§b"), '\xA7', 1, 4},
        FindCase{"start_on_the_separator_finds_it", Wire("6ô1§a§b"), '\xA7', 4, 4},
        FindCase{"start_past_one_finds_the_next", Wire("6ô1§a§b"), '\xA7', 5, 6},
        FindCase{"start_past_all_finds_none", Wire("6ô1§a§b"), '\xA7', 7, std::nullopt},
        FindCase{"start_below_one_counts_from_one", Wire("ôab"), '\xF4', 0, 1},
        FindCase{"negative_start_counts_from_one", Wire("aôb"), '\xF4', -7, 2},
        FindCase{"absent", "2hello", '\xF4', 1, std::nullopt},
        FindCase{"empty_message", "", '\xF4', 1, std::nullopt},
        FindCase{"start_beyond_the_end", Wire("aô"), '\xF4', 3, std::nullopt},
        FindCase{"at_position_255", WithSeparatorAt(300, 255, '\xF4'), '\xF4', 1, 255},
        FindCase{"at_position_256_is_not_seen", WithSeparatorAt(300, 256, '\xF4'), '\xF4', 1,
                 std::nullopt},
        FindCase{"start_above_255_finds_none", WithSeparatorAt(300, 280, '!'), '!', 260,
                 std::nullopt}),
    support::RowName);

// The length may be negative or run past the end, and the start may lie outside the message. None
// of these is an error.
struct CutCase {
  const char* description;
  Position start;
  int length;
  std::string expected;
};

class CutFieldTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutFieldTest, CutsByStartAndLength) {
  const auto& c = GetParam();
  const std::string message = "abcdef";
  EXPECT_EQ(std::string(CutField(message, c.start, c.length)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CutFieldTest,
                         ::testing::Values(CutCase{"inside", 2, 3, "bcd"},
                                           CutCase{"whole", 1, 6, "abcdef"},
                                           CutCase{"runs_past_the_end", 4, 100, "def"},
                                           CutCase{"zero_length", 3, 0, ""},
                                           CutCase{"negative_length", 3, -2, ""},
                                           CutCase{"starts_after_the_end", 7, 3, ""},
                                           CutCase{"starts_far_after_the_end", 300, 3, ""},
                                           CutCase{"start_below_one_counts_from_one", 0, 2, "ab"},
                                           CutCase{"last_byte", 6, 1, "f"}),
                         support::RowName);

// Here first and last are the positions of the two separators, which are left out of the result.
struct BetweenCase {
  const char* description;
  Position first;
  Position last;
  std::string expected;
};

class FieldBetweenTest : public ::testing::TestWithParam<BetweenCase> {};

TEST_P(FieldBetweenTest, TakesTheBytesStrictlyBetween) {
  const auto& c = GetParam();
  const std::string message = "abcdef";
  EXPECT_EQ(std::string(FieldBetween(message, c.first, c.last)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, FieldBetweenTest,
                         ::testing::Values(BetweenCase{"two_apart", 1, 4, "bc"},
                                           BetweenCase{"adjacent_is_empty", 2, 3, ""},
                                           BetweenCase{"same_position_is_empty", 3, 3, ""},
                                           // A layout whose separators came in the wrong order.
                                           BetweenCase{"reversed_is_empty", 5, 2, ""},
                                           BetweenCase{"last_past_the_end_is_clipped", 4, 50,
                                                       "ef"}),
                         support::RowName);

TEST(FieldAfterTest, TakesEveryByteAfterThePositionToTheEnd) {
  const std::string message = "abcdef";
  // The byte at the position is left out, so 2 starts at c, and 0, the place before the first
  // byte, gives the whole message.
  EXPECT_EQ(FieldAfter(message, 2), "cdef");
  EXPECT_EQ(FieldAfter(message, 0), "abcdef");
  // Position 6 is the last byte and 40 lies far past the end; both leave nothing to take.
  EXPECT_EQ(FieldAfter(message, 6), "");
  EXPECT_EQ(FieldAfter(message, 40), "");
}

TEST(FieldAfterTest, RunsBeyondPosition255) {
  std::string message = Wire("1ôAna`Ana!");
  // This brings the message to 1010 bytes, well past the search limit, while its bang stands at
  // position 10.
  const std::string pcName(1000, 'p');
  message += pcName;
  const auto bang = FindSeparator(message, '!');
  // Ends the test if no bang is found, since an empty optional must not be dereferenced below.
  ASSERT_TRUE(bang);
  EXPECT_EQ(FieldAfter(message, *bang), pcName);
}

TEST(FieldAfterTest, KeepsEveryByteValue) {
  // The length is given because the constructor would otherwise stop at the zero byte and keep
  // just a. Both separator bytes, F4 and A7, are in the payload and must come through as data.
  const std::string payload("a\0b\xF4\xA7\xFF", 6);
  const std::string message = Wire("2ô") + payload;
  EXPECT_EQ(Hex(FieldAfter(message, 2)), Hex(payload));
}

struct BuildCase {
  const char* description;
  int code;
  std::vector<std::string> pieces;
  std::string expected;
};

class BuildMessageTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildMessageTest, CodeSeparatorThenThePiecesInOrder) {
  const auto& c = GetParam();
  std::string built;
  // The pieces are passed as braced lists, whose length is fixed at compile time, so each size
  // needs its own call. The default branch reads indexes 0 to 2, so a row must hold none, one or
  // three pieces.
  switch (c.pieces.size()) {
    case 0:
      built = BuildMessage(c.code);
      break;
    case 1:
      built = BuildMessage(c.code, {c.pieces[0]});
      break;
    default:
      built = BuildMessage(c.code, {c.pieces[0], c.pieces[1], c.pieces[2]});
      break;
  }
  EXPECT_EQ(Hex(built), Hex(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuildMessageTest,
    ::testing::Values(BuildCase{"no_payload", 17, {}, Wire("17ô")},
                      BuildCase{"one_digit_code", 2, {"Ana"}, Wire("2ôAna")},
                      BuildCase{"empty_piece", 13, {""}, Wire("13ô")},
                      BuildCase{"three_pieces", 10, {"2", Wire("§"), "3"}, Wire("10ô2§3")},
                      BuildCase{"bytes_copied_as_they_are",
                                21,
                                {std::string("a\0b", 3), Wire("ô"), std::string("\xFF\x81", 2)},
                                std::string("21\xF4"
                                            "a\0b\xF4\xFF\x81",
                                            9)}),
    support::RowName);

}  // namespace
}  // namespace velmira
