// Cutting one received chunk into the server messages it holds.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "client/MessageSplitter.h"
#include "support/Fakes.h"
#include "support/Printing.h"

namespace velmira::client {
namespace {

using velmira::support::Hex;
using velmira::support::PrintTo;

struct SplitCase {
  std::string description;
  std::vector<std::string> sent;  // the messages as the server sent them, one send each
  std::vector<std::string> read;  // what the split gives back; empty: the same as `sent`
};

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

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

TEST(ChunkSplit, EmptyReadHoldsNoMessage) { EXPECT_TRUE(SplitReceivedChunk("").empty()); }

TEST(ChunkSplit, LongPayloadStaysWhole) {
  const std::string longText = "3\xF4" + std::string(70000, 'x') + "2";
  const auto got = SplitReceivedChunk(longText +
                                      "2\xF4"
                                      "Bob");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], longText);
  EXPECT_EQ(got[1],
            "2\xF4"
            "Bob");
}

}  // namespace
}  // namespace velmira::client
