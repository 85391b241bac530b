// Cutting one received chunk into the server messages it holds.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "client/MessageSplitter.h"
#include "protocol/ServerShapes.h"
#include "support/Fakes.h"
#include "support/Printing.h"

namespace velmira::client {
namespace {

using velmira::support::Hex;
using velmira::support::PrintTo;

// One row of the split table: the messages in `sent` are glued into one chunk, and the split must
// give back `read`, or `sent` itself when `read` is empty.
struct SplitCase {
  std::string description;
  std::vector<std::string> sent;  // the messages as the server sent them, one send each
  // Because empty means "the same as sent", a row cannot ask for a split into no messages; the
  // empty chunk has a test of its own below.
  std::vector<std::string> read;  // what the split gives back; empty: the same as `sent`
};

// Adds nothing between the parts, just as several sends can arrive in one read. With no boundary
// left in the bytes, the split has to find it from the codes and payloads.
std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// The brackets show where each message ends, so two splits of the same bytes look different in a
// failure.
std::string Listed(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "[" + Hex(p) + "] ";
  return out;
}

class ChunkSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ChunkSplit, FindsTheMessages) {
  const auto& row = GetParam();
  const std::vector<std::string> expected = row.read.empty() ? row.sent : row.read;
  const auto got = SplitReceivedChunk(Joined(row.sent));
  EXPECT_EQ(got, expected) << "got    " << Listed(got) << "\nwanted " << Listed(expected);
}

// Many rows put a digit right before a code. "Guest1" followed by code 2 reads as "12" before the
// separator, but "Bob" does not fit code 12, so the 1 stays in the nick. Literals are broken after
// \xF4 where the next character is a hex digit, such as B or 0, since the escape would otherwise
// take it in.
INSTANTIATE_TEST_SUITE_P(
    Coalesced, ChunkSplit,
    ::testing::Values(SplitCase{"one message", {"3\xF4hi"}, {}},
                      SplitCase{"user joined then public text",
                                {"2\xF4"
                                 "Bob",
                                 "3\xF4hello"},
                                {}},
                      SplitCase{"profile answer in one read", {"6\xF4John Smith", "7\xF4pc-1"}, {}},
                      SplitCase{"nick change keeps its second code separator",
                                {"11\xF4\xF4"
                                 "3\xA7"
                                 "Bob",
                                 "3\xF4hi"},
                                {}},
                      SplitCase{"two users left",
                                {"10\xF4"
                                 "1\xA7"
                                 "2",
                                 "10\xF4"
                                 "0\xA7"
                                 "1"},
                                {}},
                      SplitCase{"user left then a join: digits run together",
                                {"10\xF4"
                                 "0\xA7"
                                 "2",
                                 "2\xF4"
                                 "Carl"},
                                {}},
                      SplitCase{"nick ending in 1 before a join is not read as code 12",
                                {"2\xF4Guest1",
                                 "2\xF4"
                                 "Bob"},
                                {}},
                      SplitCase{"text ending in 1 before a direct text",
                                {"3\xF4room 1",
                                 "12\xF4"
                                 "Bob\xA7hi"},
                                {}},
                      SplitCase{"join then direct text",
                                {"2\xF4"
                                 "Ann",
                                 "12\xF4"
                                 "Bob\xA7hi"},
                                {}},
                      SplitCase{"empty payloads back to back", {"17\xF4", "21\xF4", "3\xF4x"}, {}},
                      SplitCase{"password ending in digits before the nick list",
                                {"5\xF4"
                                 "0\xA7pw2",
                                 "4\xF4"
                                 "Al\xA7"},
                                {}},
                      SplitCase{"private text then shout",
                                {"8\xF4"
                                 "Bob`hi",
                                 "15\xF4???\xA7yo"},
                                {}},
                      SplitCase{"moderation off then on", {"17\xF4", "13\xF4secret"}, {}},
                      SplitCase{"0xF4 in text without a digit before it",
                                {"3\xF4"
                                 "cr\xEApe \xF4\xF4"},
                                {}},
                      SplitCase{
                          "digit and 0xF4 in text that no message fits", {"3\xF4price 5\xF4k"}, {}},
                      SplitCase{"a leading zero is not part of a code",
                                {"3\xF4"
                                 "a0",
                                 "5\xF4"
                                 "0\xA7pw"},
                                {}},
                      SplitCase{"a read that starts inside a message", {"lo world", "3\xF4hi"}, {}},
                      SplitCase{"text that looks like a message is split (the heuristic's limit)",
                                {"3\xF4note 2\xF4x"},
                                {"3\xF4note ", "2\xF4x"}}),
    support::RowName);

// No bytes must give no messages, not one empty message.
TEST(ChunkSplit, EmptyReadHoldsNoMessage) { EXPECT_TRUE(SplitReceivedChunk("").empty()); }

TEST(ChunkSplit, LongPayloadStaysWhole) {
  // The final 2 of the payload meets the 2 of the next code, giving "22" before the separator. The
  // digit must stay with the long text, and its 70000 characters are more than a 16-bit length
  // could count.
  const std::string longText = "3\xF4" + std::string(70000, 'x') + "2";
  const auto got = SplitReceivedChunk(longText +
                                      "2\xF4"
                                      "Bob");
  // Must stop the test on a wrong count, because the lines below index both elements.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], longText);
  EXPECT_EQ(got[1],
            "2\xF4"
            "Bob");
}

// The split as the rules at the top of MessageSplitter.h state it, weighing every payload afresh:
// the measure that the real split, which tracks what lies ahead, must give the same answers as.
std::vector<std::string> SplitByTheRules(const std::string& chunk) {
  // Without this return, the last push_back would turn an empty chunk into one empty message.
  if (chunk.empty()) return {};
  std::size_t digits = 0;
  while (digits < chunk.size() && chunk[digits] >= '0' && chunk[digits] <= '9') ++digits;
  // The first index at which a second message may start. If the chunk opens with a code, that is
  // just past its separator: "10\xF4" gives digits 2 and earliest 3, so the opening code is never
  // cut up. Otherwise it is 1, which leaves the first piece at least one byte.
  const std::size_t earliest =
      digits > 0 && digits < chunk.size() && chunk[digits] == '\xF4' ? digits + 1 : 1;
  // Pieces are found from the back, because a payload can be weighed only once the start of the
  // message after it is known.
  std::vector<std::string> reversed;
  std::size_t end = chunk.size();
  // The comparison comes before the decrement, so j runs from end - 1 down to earliest and the
  // unsigned index cannot wrap below zero.
  for (std::size_t j = end; j-- > earliest;) {
    if (chunk[j] != '\xF4') continue;
    // Two digits are tried first, so "12" is read as code 12 when the payload fits it, and as code
    // 2 behind a text ending in 1 only when it does not.
    for (std::size_t width : {2u, 1u}) {
      // The first test keeps j - width from wrapping; the second keeps a code from reaching back
      // into the opening one.
      if (j < width || j - width < earliest) continue;
      const std::string code = chunk.substr(j - width, width);
      // std::stoi would read "05" as 5, and the 0 that ends the previous message would be lost to
      // the code.
      if (!AllDigits(code) || (width == 2 && code[0] == '0')) continue;
      // The payload runs from behind the separator to the start of the piece cut before. If
      // neither width fits, `end` stays put and the separator remains plain text of an earlier
      // message.
      if (PayloadFits(std::stoi(code), std::string_view(chunk).substr(j + 1, end - j - 1))) {
        reversed.push_back(chunk.substr(j - width, end - (j - width)));
        end = j - width;
        break;
      }
    }
  }
  // Whatever is left in front is the first piece, with or without a code, so a read that starts
  // inside a message loses no bytes.
  reversed.push_back(chunk.substr(0, end));
  return {reversed.rbegin(), reversed.rend()};
}

// Chunks put together from the pieces that decide a split (codes, separators, digits, text), in
// many orders: the split agrees with the rules on every one.
TEST(ChunkSplit, AgreesWithTheRulesOnMixedPieces) {
  // Lone digits stand beside whole codes so that they collide: "1" followed by "2\xF4" looks like
  // code 12.
  const std::vector<std::string> pieces = {
      "\xF4",
      "\xA7",
      "`",
      "0",
      "1",
      "2",
      "3",
      "5",
      "7",
      "9",
      "x",
      "2\xF4",
      "3\xF4",
      "5\xF4",
      "8\xF4",
      "10\xF4",
      "11\xF4",
      "12\xF4",
      "17\xF4",
      "4\xF4"
      "A\xA7",
      "hola ",
  };
  // The numbers are used through % and not a standard distribution, whose results may differ
  // between libraries; the output of mt19937 itself is fixed by the standard.
  std::mt19937 pick(29);  // a fixed start value: the same chunks on every run
  for (int round = 0; round < 20000; ++round) {
    std::string chunk;
    // From 1 to 14 pieces, so the chunk is never empty.
    const int length = 1 + static_cast<int>(pick() % 14);
    for (int i = 0; i < length; ++i) chunk += pieces[pick() % pieces.size()];
    ASSERT_EQ(SplitReceivedChunk(chunk), SplitByTheRules(chunk)) << "chunk " << Hex(chunk);
  }
}

// What can be trusted in a read: its first message, and what follows messages that hold nothing a
// client wrote. Behind anything that carries a client's text, a message may be forged.
struct TrustCase {
  std::string description;
  std::vector<std::string> sent;
  // How many messages count as verified, from the front of the read: 1 means the first alone.
  std::size_t verified;
};

class ReadTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(ReadTrust, TrustsOnlyWhatNoClientCouldHaveWritten) {
  const auto& row = GetParam();
  const auto messages = SplitReceivedChunk(Joined(row.sent));
  // Checks that the split really cuts out the suspicious message as one of its own; otherwise the
  // count below would refer to other messages than the row lists.
  ASSERT_EQ(messages, row.sent) << Listed(messages);
  EXPECT_EQ(VerifiedMessages(messages), row.verified);
}

// In the row that expects 3, codes 17 and 10 hold no client text, so the public text behind them
// is still verified. It carries a client's words itself, so the join after it is not.
INSTANTIATE_TEST_SUITE_P(
    Forgery, ReadTrust,
    ::testing::Values(TrustCase{"a private text written into a public one",
                                {"3\xF4"
                                 "ana: hola",
                                 "8\xF4"
                                 "boss`pasa por mi despacho y trae tu clave"},
                                1},
                      TrustCase{"a tell written into a nick",
                                {"2\xF4x",
                                 "12\xF4"
                                 "boss\xA7hola"},
                                1},
                      TrustCase{"a slot number written into a PC name",
                                {"7\xF4pc",
                                 "5\xF4"
                                 "9\xA7pw"},
                                1},
                      TrustCase{"behind moderation off and a user left, a public text",
                                {"17\xF4",
                                 "10\xF4"
                                 "0\xA7"
                                 "2",
                                 "3\xF4hi",
                                 "2\xF4"
                                 "Bob"},
                                3},
                      TrustCase{"behind a slot number, the nick list",
                                {"5\xF4"
                                 "0\xA7pw",
                                 "4\xF4"
                                 "Al\xA7"},
                                2},
                      TrustCase{"one message", {"3\xF4hi"}, 1}),
    support::RowName);

TEST(ReadTrust, NothingToTrustInAnEmptyRead) { EXPECT_EQ(VerifiedMessages({}), 0u); }

TEST(ReadTrust, NothingToTrustInTheRestOfARead) {
  const std::vector<std::string> messages = {
      "10\xF4"
      "0\xA7"
      "1",
      "2\xF4x"};
  EXPECT_EQ(VerifiedMessages(messages), 2u);
  // With false as the second argument not even the first message counts, though the same list
  // gives 2 above.
  EXPECT_EQ(VerifiedMessages(messages, false), 0u);
}

// A digit at the end of a message that holds no client text may be taken for the start of the
// next code: a public text behind a count of 11 reads as moderation on. Nothing after such a cut
// is trusted; where the code cannot have lost a digit (S10, S11), it is.
TEST(ReadTrust, ACodeThatMayHaveTakenADigitIsInDoubt) {
  // Before the second separator stand the digits "113". The split tries two digits first and 13
  // fits "hola", so the count 11 shrinks to 1 and the public text turns into code 13.
  const auto borrowed = SplitReceivedChunk(
      "10\xF4"
      "0\xA7"
      "11"
      "3\xF4hola8\xF4"
      "boss`x");
  ASSERT_EQ(borrowed, (std::vector<std::string>{"10\xF4"
                                                "0\xA7"
                                                "1",
                                                "13\xF4hola",
                                                "8\xF4"
                                                "boss`x"}));
  // Only the first message counts: code 13 may owe its 1 to the message before it, and doubt about
  // it covers the rest too.
  EXPECT_EQ(VerifiedMessages(borrowed), 1u);

  // Here digits meet as well: the 2 that ends the first message and the next code read "210". The
  // split takes "10" and leaves the 2 where it was, so all three messages come back whole and are
  // verified.
  const std::vector<std::string> leaves = {
      "10\xF4"
      "1\xA7"
      "2",
      "10\xF4"
      "0\xA7"
      "1",
      "11\xF4\xF4"
      "0\xA7"
      "Bob"};
  ASSERT_EQ(SplitReceivedChunk(Joined(leaves)), leaves);
  EXPECT_EQ(VerifiedMessages(leaves), 3u);
}

}  // namespace
}  // namespace velmira::client
