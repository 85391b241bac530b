// Keeping a message whole when the network cut it: which reads are held, what continues them,
// and what goes on as it is. Segments of 524 bytes, as a connection with a 536-byte MSS and
// timestamps receives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ReadHold.h"
#include "support/Fakes.h"
#include "support/Printing.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;
using support::Wire;

constexpr int Segment = 524;

struct CutCase {
  const char* description;
  std::size_t size;
  int segmentSize;
  bool mayBeCut;
};

class MayBeCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(MayBeCutTest, WholeMultiplesOfTheSegmentFromMinimumOn) {
  EXPECT_EQ(MayBeCutByTheNetwork(GetParam().size, GetParam().segmentSize), GetParam().mayBeCut);
}

INSTANTIATE_TEST_SUITE_P(Table, MayBeCutTest,
                         ::testing::Values(CutCase{"one_segment", Segment, Segment, true},
                                           CutCase{"two_segments", 2 * Segment, Segment, true},
                                           CutCase{"a_byte_more", 2 * Segment + 1, Segment, false},
                                           CutCase{"a_byte_less", 2 * Segment - 1, Segment, false},
                                           CutCase{"multiple_below_the_minimum", 2 * 200, 200,
                                                   false},
                                           CutCase{"minimum_itself", 512, 256, true},
                                           CutCase{"segment_size_unknown", 1048, 0, false},
                                           CutCase{"ethernet", 3 * 1448, 1448, true}),
                         support::RowName);

struct BeginsCase {
  const char* description;
  std::string read;
  bool command;
};

class BeginsLikeACommandTest : public ::testing::TestWithParam<BeginsCase> {};

TEST_P(BeginsLikeACommandTest, CodeTextThenCodeSeparator) {
  EXPECT_EQ(BeginsLikeACommand(GetParam().read), GetParam().command);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BeginsLikeACommandTest,
    ::testing::Values(BeginsCase{"public_text", Wire("2ôhola"), true},
                      BeginsCase{"two_digit_code", Wire("12ô0æbob§hi"), true},
                      BeginsCase{"code_in_hexadecimal", Wire("$2ôhola"), true},
                      BeginsCase{"unknown_code_still_a_code", Wire("99ôx"), true},
                      BeginsCase{"text", "o meu avô", false},
                      BeginsCase{"separator_after_text", Wire("vôs"), false},
                      BeginsCase{"separator_first", Wire("ôx"), false},
                      BeginsCase{"no_separator", "12345", false},
                      BeginsCase{"separator_past_255", std::string(300, '1') + Wire("ôx"), false},
                      BeginsCase{"empty", "", false}),
    support::RowName);

class ReadHoldTest : public ::testing::Test {
 protected:
  using Clock = ReadHold::Clock;
  std::vector<std::string> Take(const std::string& read, int ms = 0) {
    return hold.Take(read, Segment, start + std::chrono::milliseconds(ms));
  }
  const Clock::time_point start = Clock::time_point{} + 1h;
  ReadHold hold;
};

const std::string FirstPart = Wire("2ô") + std::string(2 * Segment - 2, 'a');
const std::string Rest(552, 'b');

// A 1,600-byte public text cut after two segments: the two reads go on as one.
TEST_F(ReadHoldTest, ContinuationIsJoinedToTheHeldRead) {
  EXPECT_EQ(Take(FirstPart), std::vector<std::string>{});
  EXPECT_TRUE(hold.Holds());
  EXPECT_EQ(hold.Deadline(), start + 200ms);
  EXPECT_EQ(Take(Rest, 80), std::vector<std::string>{FirstPart + Rest});
  EXPECT_FALSE(hold.Holds());
}

// Joined reads that are a whole multiple again wait again.
TEST_F(ReadHoldTest, JoinedReadThatIsAMultipleWaitsAgain) {
  Take(FirstPart);
  EXPECT_EQ(Take(std::string(Segment, 'b'), 50), std::vector<std::string>{});
  EXPECT_EQ(hold.Deadline(), start + 250ms);
  EXPECT_EQ(Take("end", 60),
            std::vector<std::string>{FirstPart + std::string(Segment, 'b') + "end"});
}

// A next read that begins like a command is one: the held read goes on first, as it is.
TEST_F(ReadHoldTest, CommandAfterAHeldReadIsACommandOfItsOwn) {
  const std::string exact = Wire("2ô") + std::string(Segment - 2, 'a');
  Take(exact);
  EXPECT_EQ(Take(Wire("2ôsecond"), 30), (std::vector<std::string>{exact, Wire("2ôsecond")}));
}

// Nothing continues it: the held read goes when its time is up, and not before.
TEST_F(ReadHoldTest, HeldReadGoesOnWhenItsTimeIsUp) {
  const std::string exact = Wire("2ô") + std::string(Segment - 2, 'a');
  Take(exact);
  EXPECT_EQ(hold.Release(start + 199ms), std::nullopt);
  EXPECT_EQ(hold.Release(start + 200ms), exact);
  EXPECT_FALSE(hold.Holds());
  EXPECT_EQ(hold.Release(start + 300ms), std::nullopt);
}

// A close hands on what is held, whatever the time.
TEST_F(ReadHoldTest, CloseHandsOnWhatIsHeld) {
  Take(FirstPart);
  EXPECT_EQ(hold.Release(), FirstPart);
}

// Reads that are no multiple go on at once, and held bytes are bounded.
TEST_F(ReadHoldTest, OtherReadsGoOnAndTheRunIsBounded) {
  EXPECT_EQ(Take(Wire("2ôhola")), std::vector<std::string>{Wire("2ôhola")});
  EXPECT_FALSE(hold.Holds());
  // 124 segments fit under 64 KiB; the next one would pass the bound.
  const std::string run = Wire("2ô") + std::string(124 * Segment - 2, 'a');
  EXPECT_EQ(Take(run), std::vector<std::string>{});
  const std::string more(2 * Segment, 'b');
  EXPECT_EQ(Take(more, 10), std::vector<std::string>{run});
  EXPECT_TRUE(hold.Holds()) << "the new read starts a run of its own";
  EXPECT_EQ(hold.Release(), more);
}

}  // namespace
}  // namespace velmira
