// The parts of the load generator whose faults would give wrong figures without failing the run:
// finding deliveries and nick lists in a byte stream, percentiles, memory per connection, the
// command line.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "BenchOptions.h"
#include "BenchReport.h"
#include "StreamMatch.h"
#include "support/Printing.h"

namespace velmira::bench {
namespace {

using support::Hex;
using support::PrintTo;

// Feeds `arrivals` one read at a time, taking `expected` after each, as the generator does.
struct MatchCase {
  const char* description;
  // Each element stands for one read, so a row decides where the stream is cut or joined; a real
  // connection gives no promise that a read holds exactly one message.
  std::vector<std::string> arrivals;
  std::string expected;
  int takenAfterRead;  // index of the read after which the message is found; -1: never
  std::string left;    // what stays unmatched at the end
  std::size_t skipped;
};

// The parameter is a whole row, so each stream below runs as a test of its own and a failure names
// the stream that caused it.
class TakeExpectedTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(TakeExpectedTest, FindsTheMessageOnceItHasArrivedWhole) {
  const MatchCase& row = GetParam();
  std::string received;
  std::size_t skipped = 0;
  int takenAt = -1;
  for (std::size_t read = 0; read < row.arrivals.size(); ++read) {
    received += row.arrivals[read];
    // Once the message is found the function is not called again; later reads are only appended.
    // What remains in received is then what that one successful call left, plus anything that came
    // after it.
    if (takenAt < 0 && TakeExpected(received, row.expected, skipped)) {
      takenAt = static_cast<int>(read);
    }
  }
  EXPECT_EQ(takenAt, row.takenAfterRead);
  // For rows that never match, this and the next check show that a failed search leaves the buffer
  // whole and counts nothing as skipped. Otherwise a message split over two reads would lose its
  // first half.
  EXPECT_EQ(received, row.left) << Hex(received);
  EXPECT_EQ(skipped, row.skipped);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TakeExpectedTest,
    ::testing::Values(MatchCase{"WholeInOneRead",
                                {"3\xF4"
                                 "7;xx"},
                                "3\xF4"
                                "7;xx",
                                0,
                                "",
                                0},
                      MatchCase{"SplitOverReads",
                                {"3\xF4", "7;", "xx"},
                                "3\xF4"
                                "7;xx",
                                2,
                                "",
                                0},
                      MatchCase{"CoalescedWithTheNext",
                                {"3\xF4"
                                 "7;xx3\xF4"
                                 "8;xx"},
                                "3\xF4"
                                "7;xx",
                                0,
                                "3\xF4"
                                "8;xx",
                                0},
                      MatchCase{"AfterLeftoverBytes",
                                {"2\xF4"
                                 "bench9",
                                 "3\xF4"
                                 "7;xx"},
                                "3\xF4"
                                "7;xx",
                                1,
                                "",
                                8},
                      // A longer sequence number must not pass for a shorter one: the ';' ends it.
                      MatchCase{"LongerNumberIsNotAMatch",
                                {"3\xF4"
                                 "17;xx"},
                                "3\xF4"
                                "7;xx",
                                -1,
                                "3\xF4"
                                "17;xx",
                                0},
                      MatchCase{"PrefixOnlyIsNotAMatch",
                                {"3\xF4"
                                 "7;x"},
                                "3\xF4"
                                "7;xx",
                                -1,
                                "3\xF4"
                                "7;x",
                                0}),
    support::RowName);

TEST(TakeFirstExpectedTest, TakesWhicheverArrivedFirstAndLeavesTheRest) {
  // Private text: several messages on their way to one client arrive in the server's order.
  const std::array<std::string_view, 3> expected = {
      "8\xF4"
      "a`1;",
      "8\xF4"
      "b`2;",
      "8\xF4"
      "c`3;"};
  // The third message arrives before the first, and the second not at all. A search in the order
  // of the list would find the first one 6 bytes in and throw away the third as skipped bytes.
  std::string received =
      "8\xF4"
      "c`3;8\xF4"
      "a`1;";
  std::size_t skipped = 0;
  // The result is an index into expected: 2 for the message at the front of the stream, then 0 for
  // the one that has moved to the front. The list is the same in each call, so the caller has to
  // keep track of what was already taken.
  EXPECT_EQ(TakeFirstExpected(received, expected, skipped), 2);
  EXPECT_EQ(TakeFirstExpected(received, expected, skipped), 0);
  // Only the second message is still awaited and the buffer is empty, so the answer is -1, not an
  // index.
  EXPECT_EQ(TakeFirstExpected(received, expected, skipped), -1);
  EXPECT_EQ(received, "") << Hex(received);
  // Both messages were at the front when they were taken, so no byte was jumped over.
  EXPECT_EQ(skipped, 0u);
}

// A joiner's S4 cannot be known byte for byte: it is found by its own nick among the entries.
struct NickListCase {
  const char* description;
  // One element per read, as in MatchCase. The joiner looked for is "burst5" in every row, so the
  // rows vary only the stream around that nick.
  std::vector<std::string> arrivals;
  int takenAfterRead;  // -1: never
  std::string left;
  std::size_t skipped;
};

class TakeNickListTest : public ::testing::TestWithParam<NickListCase> {};

TEST_P(TakeNickListTest, FindsTheListThatNamesTheJoiner) {
  const NickListCase& row = GetParam();
  std::string received;
  std::size_t skipped = 0;
  int takenAt = -1;
  for (std::size_t read = 0; read < row.arrivals.size(); ++read) {
    received += row.arrivals[read];
    // As in the test above, the search stops at the first success, so the rest of the list stays
    // in received for the check on what is left.
    if (takenAt < 0 && TakeNickList(received, "burst5", skipped)) {
      takenAt = static_cast<int>(read);
    }
  }
  EXPECT_EQ(takenAt, row.takenAfterRead);
  // In the rows without a match the whole stream must still be there, since the real list may yet
  // arrive behind it.
  EXPECT_EQ(received, row.left) << Hex(received);
  EXPECT_EQ(skipped, row.skipped);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TakeNickListTest,
    ::testing::Values(NickListCase{"AfterSlotAndJoins",
                                   {"5\xF4"
                                    "7\xA7"
                                    "pw",
                                    "2\xF4"
                                    "burst3",
                                    "4\xF4"
                                    "bench0\xA7"
                                    "burst5\xA7"
                                    "burst3\xA7\xA7"},
                                   2,
                                   "burst3\xA7\xA7",
                                   14},
                      NickListCase{"SplitInsideTheNick",
                                   {"4\xF4"
                                    "bench0\xA7"
                                    "bur",
                                    "st5", "\xA7"},
                                   2,
                                   "",
                                   0},
                      // A join announced (S2) carries the nick with no 0xA7 after it: not the list.
                      NickListCase{"JoinAnnouncedIsNotTheList",
                                   {"2\xF4"
                                    "burst5"},
                                   -1,
                                   "2\xF4"
                                   "burst5",
                                   0},
                      NickListCase{"LongerNickIsNotAMatch",
                                   {"4\xF4"
                                    "bench0\xA7"
                                    "burst55\xA7"
                                    "xburst5\xA7"},
                                   -1,
                                   "4\xF4"
                                   "bench0\xA7"
                                   "burst55\xA7"
                                   "xburst5\xA7",
                                   0},
                      NickListCase{"FirstEntry",
                                   {"4\xF4"
                                    "burst5\xA7"},
                                   0,
                                   "",
                                   0}),
    support::RowName);

TEST(SummarizeLatencyTest, NearestRankPercentiles) {
  std::vector<double> micros;
  for (int i = 100; i >= 1; --i) micros.push_back(i);  // unsorted on purpose
  // The values 1 to 100 equal their own ranks once sorted, so the expected figures can be read off
  // directly: rank 50 holds 50 and rank 99 holds 99. A method that interpolates would give 50.5
  // for the median.
  const LatencySummary summary = SummarizeLatency(micros);
  EXPECT_EQ(summary.p50, 50);
  EXPECT_EQ(summary.p99, 99);
  EXPECT_EQ(summary.max, 100);

  // The braces make a vector with the single element 7, not one of seven elements. Both ranks,
  // ceil(0.50) and ceil(0.99), come to 1, so every figure is that one sample.
  const LatencySummary one = SummarizeLatency({7});
  EXPECT_EQ(one.p50, 7);
  EXPECT_EQ(one.p99, 7);
  // Without samples there is no rank to take, so this guards the early return that leaves the
  // figures at 0.
  const LatencySummary none = SummarizeLatency({});
  EXPECT_EQ(none.max, 0);
}

TEST(KiBPerAddedConnectionTest, GrowthAfterTheFirstJoinPerFurtherConnection) {
  JoinResult join;
  join.clients = 11;
  join.oneClientKiB = 10000;
  join.allClientsKiB = 10050;
  // (10050 - 10000) / (11 - 1) = 5. Dividing by all 11 clients would give about 4.5.
  EXPECT_EQ(KiBPerAddedConnection(join), 5.0);
  // One client means no added connection, and the divisor would be 0.
  join.clients = 1;
  EXPECT_EQ(KiBPerAddedConnection(join), std::nullopt);
  // Back to 11 clients, so that the missing memory figure is the only reason left for an empty
  // result.
  join.clients = 11;
  join.allClientsKiB.reset();  // a server whose memory was not read
  EXPECT_EQ(KiBPerAddedConnection(join), std::nullopt);
}

struct OptionsCase {
  const char* description;
  // The arguments alone, without the program's name in front.
  std::vector<std::string> args;
  bool valid;
};

// The plain tests further down use the same suite name. They do not clash, because these rows are
// registered under the prefix CommandLines/, and googletest only forbids different fixtures within
// one full suite name.
class ParseBenchOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(ParseBenchOptionsTest, AcceptsOrRejects) {
  BenchOptions options;
  const auto error = ParseBenchOptions(GetParam().args, options);
  // Compares only whether there was an error, not which one; the reason is printed when a row
  // fails. Starting each row from fresh options keeps one row's values out of the next.
  EXPECT_EQ(!error.has_value(), GetParam().valid) << error.value_or("accepted");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseBenchOptionsTest,
    ::testing::Values(
        OptionsCase{"Defaults", {}, true}, OptionsCase{"InlineValue", {"--clients=50"}, true},
        OptionsCase{"TooManyClients", {"--clients", "101"}, false},
        OptionsCase{"NoClients", {"--clients", "0"}, false},
        OptionsCase{"NumberWithJunk", {"--clients", "10x"}, false},
        OptionsCase{"HexadecimalNumber", {"--clients", "0x10"}, false},
        OptionsCase{"NegativeNumber", {"--joiners", "-1"}, false},
        OptionsCase{"MissingValue", {"--duration"}, false},
        OptionsCase{"ZeroDuration", {"--duration", "0"}, false},
        OptionsCase{"InflightAboveClients", {"--clients", "4", "--inflight", "5"}, false},
        OptionsCase{"UnknownMode", {"--mode", "loud"}, false},
        OptionsCase{"ServerPidWithoutPort", {"--server-pid", "12"}, false},
        OptionsCase{"ServerAndPort", {"--server", "x", "--port", "2000"}, false},
        OptionsCase{"UnknownOption", {"--fast"}, false},
        OptionsCase{"JoinBurst", {"--mode", "join-burst"}, true},
        OptionsCase{"PlainSendPath", {"--send-path", "plain"}, true},
        OptionsCase{"UnknownSendPath", {"--send-path", "fast"}, false},
        OptionsCase{
            "BurstBeyondTheConnectionLimit", {"--mode", "join-burst", "--joiners", "99"}, false},
        OptionsCase{"BurstAfterTooManyClients", {"--clients", "91", "--joiners", "10"}, false},
        OptionsCase{"BurstWithOneClient", {"--clients", "1", "--joiners", "5"}, false},
        OptionsCase{"JoinBurstWithoutJoiners", {"--mode", "join-burst", "--joiners", "0"}, false}),
    support::RowName);

TEST(ParseBenchOptionsTest, QuickIsShortAndTheOptionsGivenWithItOverrideIt) {
  BenchOptions options;
  // An empty optional means accepted, hence ASSERT_FALSE. It stops the test at once, since the
  // values checked below mean little after a refused command line.
  ASSERT_FALSE(ParseBenchOptions({"--quick", "--clients", "20"}, options));
  EXPECT_EQ(options.clients, 20);
  EXPECT_EQ(options.mode, Mode::Both);
  // Warm-up and measurement together take 1.2 s with --quick; the default would be 11 s.
  EXPECT_LE(options.durationSeconds + options.warmupSeconds, 2.0);
  EXPECT_GT(options.joiners, 0);  // the join burst stays exercised
  // The same options in the other order. If --quick were applied in its turn, it would come last
  // here and set the clients back to 10.
  BenchOptions before;
  ASSERT_FALSE(ParseBenchOptions({"--clients", "20", "--quick"}, before));
  EXPECT_EQ(before.clients, 20);
}

TEST(ParseBenchOptionsTest, NumbersAreDecimal) {
  BenchOptions options;
  // Only "010" can tell the two readings apart, as 007 is 7 in octal as well. The second option
  // also covers a value joined to its name with "=".
  ASSERT_FALSE(ParseBenchOptions({"--clients", "010", "--pairs=007"}, options));
  EXPECT_EQ(options.clients, 10);  // not octal 8
  EXPECT_EQ(options.pairs, 7u);
}

TEST(ParseBenchOptionsTest, JoinBurstFillsTheServerBesideTwoChattingClients) {
  BenchOptions options;
  // Neither count is given, so both are derived: 2 clients, then 100 - 2 = 98 joiners.
  ASSERT_FALSE(ParseBenchOptions({"--mode", "join-burst"}, options));
  EXPECT_EQ(options.clients, 2);
  EXPECT_EQ(options.joiners, 98);
  BenchOptions more;
  // A given client count is kept and the joiners shrink to match, so the server is still filled
  // exactly: 10 + 90 = 100.
  ASSERT_FALSE(ParseBenchOptions({"--mode", "join-burst", "--clients", "10"}, more));
  EXPECT_EQ(more.joiners, 90);
}

TEST(ParseBenchOptionsTest, ARunningServerDefaultsToTheServersDefaultPassword) {
  BenchOptions options;
  ASSERT_FALSE(ParseBenchOptions({"--port", "2000"}, options));
  // Differs from the initial value in BenchOptions, so this can pass only if the parse replaced it
  // on account of --port.
  EXPECT_EQ(options.password, "brumal");
  BenchOptions given;
  // The password stands before the port on purpose: the default is chosen after the whole line is
  // read, so a later --port must not overwrite it.
  ASSERT_FALSE(ParseBenchOptions({"--password", "x", "--port", "2000"}, given));
  EXPECT_EQ(given.password, "x");
}

}  // namespace
}  // namespace velmira::bench
