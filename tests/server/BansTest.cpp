// Bans: how a duration and an address are read, and a ban list on a clock only the test moves.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/Bans.h"
#include "support/Printing.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;

struct DurationCase {
  const char* description;
  std::string text;
  std::optional<std::chrono::seconds> expected;
};

class BanDurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(BanDurationTest, ReadsAWholeNumberAndOneUnit) {
  EXPECT_EQ(BanDuration(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BanDurationTest,
    ::testing::Values(DurationCase{"seconds", "30s", 30s}, DurationCase{"minutes", "10m", 600s},
                      DurationCase{"hours", "2h", 7200s}, DurationCase{"days", "1d", 86400s},
                      DurationCase{"a year at most", "365d", 365 * 86400s},
                      DurationCase{"more than a year", "366d", std::nullopt},
                      DurationCase{"zero", "0s", std::nullopt},
                      DurationCase{"no unit", "30", std::nullopt},
                      DurationCase{"no number", "h", std::nullopt},
                      DurationCase{"unknown unit", "2w", std::nullopt},
                      DurationCase{"sign", "+5m", std::nullopt},
                      DurationCase{"blank", " 5m", std::nullopt},
                      DurationCase{"two units", "1h30m", std::nullopt},
                      DurationCase{"upper case unit", "5M", std::nullopt},
                      DurationCase{"overflowing number", "99999999999999999999s", std::nullopt}),
    support::RowName);

TEST(DurationTextTest, ShowsTheTwoLargestUnits) {
  EXPECT_EQ(DurationText(3600s), "1h");
  EXPECT_EQ(DurationText(3599s), "59m 59s");
  EXPECT_EQ(DurationText(90061s), "1d 1h");
  EXPECT_EQ(DurationText(86400s + 59s), "1d");
  EXPECT_EQ(DurationText(5s), "5s");
  EXPECT_EQ(DurationText(0s), "0s");
}

struct AddressCase {
  const char* description;
  std::string text;
  std::optional<std::string> expected;
};

class CanonicalAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(CanonicalAddressTest, GivesTheUsualForm) {
  EXPECT_EQ(CanonicalAddress(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalAddressTest,
    ::testing::Values(AddressCase{"ipv4", "192.168.1.20", "192.168.1.20"},
                      AddressCase{"ipv6_shortened", "2001:db8:0:0:0:0:0:1", "2001:db8::1"},
                      AddressCase{"ipv6_upper_case", "2001:DB8::1", "2001:db8::1"},
                      AddressCase{"ipv6_loopback", "::1", "::1"},
                      AddressCase{"ipv4_mapped_is_ipv4", "::ffff:10.0.0.7", "10.0.0.7"},
                      AddressCase{"host_name_is_not_looked_up", "localhost", std::nullopt},
                      AddressCase{"ipv4_with_leading_zeros", "010.0.0.1", std::nullopt},
                      AddressCase{"ipv4_out_of_range", "256.0.0.1", std::nullopt},
                      AddressCase{"port_is_not_an_address", "127.0.0.1:200", std::nullopt},
                      AddressCase{"empty", "", std::nullopt},
                      AddressCase{"nick", "Ana", std::nullopt}),
    support::RowName);

TEST(BanListTest, BanEndsByItselfWhenItsTimeIsUp) {
  const auto start = BanList::Clock::time_point{} + 1h;
  BanList bans;
  bans.Add("10.0.0.7", 30s, start);
  EXPECT_TRUE(bans.Covers("10.0.0.7", start + 29s));
  EXPECT_FALSE(bans.Covers("10.0.0.8", start + 29s));
  ASSERT_EQ(bans.Current(start + 10s).size(), 1u);
  EXPECT_EQ(bans.Current(start + 10s)[0].left, 20s);
  EXPECT_FALSE(bans.Covers("10.0.0.7", start + 30s));
  EXPECT_TRUE(bans.Current(start + 30s).empty());
}

TEST(BanListTest, ANewBanOfTheSameAddressReplacesTheOldAndUnbanLiftsIt) {
  const auto start = BanList::Clock::time_point{} + 1h;
  BanList bans;
  bans.Add("::1", 1h, start);
  bans.Add("::1", 10s, start);
  ASSERT_EQ(bans.Current(start).size(), 1u);
  EXPECT_EQ(bans.Current(start)[0].left, 10s);
  EXPECT_TRUE(bans.Remove("::1"));
  EXPECT_FALSE(bans.Remove("::1"));
  EXPECT_FALSE(bans.Covers("::1", start));
}

}  // namespace
}  // namespace velmira
