// The user registry: nick lookup over the occupied slots, the sender check, the list refills.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/UserRegistry.h"
#include "support/Fakes.h"
#include "support/Printing.h"

namespace velmira {
namespace {

using support::Hex;
using support::PrintTo;
using support::ProtocolFixture;
using support::Wire;

// Checks nick lookup, sender slots and list refills by writing the shared tables and NextSlot
// directly, then calling the registry functions on them. The lookup and sender checks run over
// tables of named rows, each row one call with its expected answer. Cases that depend on several
// steps, such as a connection whose position becomes a user's slot, have tests of their own. The
// list tests start from three filled slots and one old row per list, so that replacing, appending
// and leaving alone give different results.
struct LookupCase {
  const char* description;
  std::vector<std::string> nicks;  // slots 0, 1, ... in order
  // Bounds the search independently of how many nicks are stored: with Ana and Bob stored and 1
  // here, Bob must not be found.
  std::int32_t nextSlot;
  std::string nick;
  std::optional<int> expected;
};

class FindSlotByNickTest : public ProtocolFixture, public ::testing::TestWithParam<LookupCase> {};

TEST_P(FindSlotByNickTest, FindsTheLowestOccupiedSlotIgnoringAsciiCase) {
  const auto& c = GetParam();
  // std::copy checks no bounds, so a row may not hold more nicks than NickTable has slots.
  std::copy(c.nicks.begin(), c.nicks.end(), NickTable.begin());
  NextSlot = c.nextSlot;
  EXPECT_EQ(FindSlotByNick(c.nick), c.expected) << Hex(c.nick);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FindSlotByNickTest,
    ::testing::Values(
        LookupCase{"lowest_match_wins", {"Ana", "BOB", "bob"}, 3, "bob", 1},
        LookupCase{"exact", {"Ana", "BOB"}, 2, "Ana", 0},
        LookupCase{"lower_finds_upper", {"Ana", "BOB"}, 2, "ana", 0},
        LookupCase{"upper_finds_mixed", {"Ana", "BoB"}, 2, "BOB", 1},
        LookupCase{"accented_case_differs", {Wire("José")}, 1, Wire("JOSÉ"), std::nullopt},
        LookupCase{"accented_same_case", {Wire("José")}, 1, Wire("JOSé"), 0},
        // Only a..z fold: bytes 0x20 apart outside the letters are different.
        LookupCase{"brackets_do_not_fold", {"[x]"}, 1, "{x}", std::nullopt},
        LookupCase{"at_and_grave_do_not_fold", {"@"}, 1, "`", std::nullopt},
        LookupCase{"prefix_is_not_equal", {"Bobby"}, 1, "Bob", std::nullopt},
        LookupCase{"longer_is_not_equal", {"Bob"}, 1, "Bobby", std::nullopt},
        LookupCase{"free_slot_is_not_read", {"Ana", "Bob"}, 1, "Bob", std::nullopt},
        LookupCase{"nobody_joined", {"Ana"}, 0, "Ana", std::nullopt},
        LookupCase{"negative_next_slot", {"Ana"}, -1, "Ana", std::nullopt},
        LookupCase{"empty_matches_empty", {"Ana", ""}, 2, "", 1},
        LookupCase{"empty_matches_nothing_else", {"Ana", "Bob"}, 2, "", std::nullopt}),
    support::RowName);

class RegistryTest : public ProtocolFixture, public ::testing::Test {};

TEST_F(RegistryTest, FindSlotByNickNeverLooksPastTheLastSlot) {
  NickTable[MaxSlots - 1] = "Zoe";
  // A count 50 past the table must be cut to MaxSlots. Zoe in the last slot shows that the cut
  // does not lose that slot, and the search for "nobody" has to run through to the end.
  NextSlot = MaxSlots + 50;
  EXPECT_EQ(FindSlotByNick("zoe"), MaxSlots - 1);
  EXPECT_EQ(FindSlotByNick("nobody"), std::nullopt);
}

struct SenderCase {
  const char* description;
  int position;  // of the arrival connection among three; -1: a connection no longer listed
  // 64 bits wide, so that a number too large for an int reaches the check whole.
  std::int64_t slot;
  bool expected;
};

class IsSenderSlotTest : public ProtocolFixture, public ::testing::TestWithParam<SenderCase> {};

TEST_P(IsSenderSlotTest, MatchesThePositionOfTheArrivalConnection) {
  const auto& c = GetParam();
  std::vector<ConnectionId> ids = {connections.Add(), connections.Add(), connections.Add()};
  // Added last and then removed, so the three listed connections keep positions 0 to 2 while this
  // id belongs to none.
  const ConnectionId gone = connections.Add();
  connections.Remove(gone);
  // The sign is tested before the cast, since -1 as a std::size_t would be a huge index.
  const ConnectionId from = c.position < 0 ? gone : ids[static_cast<std::size_t>(c.position)];
  EXPECT_EQ(IsSenderSlot(connections, from, c.slot), c.expected);
}

// A joined user passes with the slot it holds; a leaver, still listed, with nothing at all; a
// connection that never joined only with its position, which lies past every occupied slot.
TEST_F(RegistryTest, SenderSlotFollowsWhatTheConnectionHolds) {
  const ConnectionId joined = connections.Add();
  const ConnectionId leaver = connections.Add();
  const ConnectionId lurker = connections.Add();
  SetMembership(joined, Membership::Joined, 0);
  SetMembership(leaver, Membership::Left);
  NextSlot = 1;
  EXPECT_TRUE(IsSenderSlot(connections, joined, 0));
  // Slot 1 is the leaver's own position and equals NextSlot, so a check by position alone would
  // accept it; having left is what refuses it.
  EXPECT_FALSE(IsSenderSlot(connections, leaver, 1));
  EXPECT_FALSE(IsSenderSlot(connections, leaver, 0));
  // The lurker is third in the list, position 2, and only slot 0 is occupied, so its position
  // stands in for a slot.
  EXPECT_TRUE(IsSenderSlot(connections, lurker, 2));
  NextSlot = 3;  // the lurker's position is now a user's slot
  EXPECT_FALSE(IsSenderSlot(connections, lurker, 2));
}

INSTANTIATE_TEST_SUITE_P(
    Table, IsSenderSlotTest,
    ::testing::Values(
        SenderCase{"own_position", 1, 1, true}, SenderCase{"first_position", 0, 0, true},
        SenderCase{"last_position", 2, 2, true}, SenderCase{"another_position", 1, 0, false},
        SenderCase{"equal_to_the_count", 2, 3, false}, SenderCase{"negative", 0, -1, false},
        // An unlisted connection has no position; -1 must not pass for it.
        SenderCase{"unlisted_with_minus_one", -1, -1, false},
        SenderCase{"unlisted_with_a_valid_slot", -1, 0, false},
        SenderCase{"beyond_32_bits", 1, (std::int64_t{1} << 32) + 1, false}),
    support::RowName);

class UserListsTest : public ProtocolFixture, public ::testing::Test {
 protected:
  // The "stale" rows tell the operations apart: a refill must remove them, an append must keep
  // them in front, and an untouched list still holds exactly that one.
  UserListsTest() {
    const char* rows[][3] = {{"Ana López", "Ana", "PC-A"},
                             {"Bob Ruiz", "Bob", "PC-B"},
                             {"Cid Campeador", "Cid", "PC-C"}};
    for (int slot = 0; slot < 3; ++slot) {
      NameTable[slot] = rows[slot][0];
      NickTable[slot] = rows[slot][1];
      PcTable[slot] = rows[slot][2];
    }
    lists.names = {"stale"};
    lists.nicks = {"stale"};
    lists.pcs = {"stale"};
  }
  using Rows = std::vector<std::string>;
};

TEST_F(UserListsTest, AppendUserRowAddsEachFieldToItsOwnList) {
  AppendUserRow(lists, 1);
  EXPECT_EQ(lists.names, (Rows{"stale", "Bob Ruiz"}));
  EXPECT_EQ(lists.nicks, (Rows{"stale", "Bob"}));
  EXPECT_EQ(lists.pcs, (Rows{"stale", "PC-B"}));
}

TEST_F(UserListsTest, RefillUserListsReplacesTheRowsWithSlotsBelowTheCount) {
  // The count is exclusive: 2 takes slots 0 and 1 and leaves out Cid in slot 2.
  RefillUserLists(lists, 2);
  EXPECT_EQ(lists.names, (Rows{"Ana López", "Bob Ruiz"}));
  EXPECT_EQ(lists.nicks, (Rows{"Ana", "Bob"}));
  EXPECT_EQ(lists.pcs, (Rows{"PC-A", "PC-B"}));
}

TEST_F(UserListsTest, RefillWithACountOutsideTheTablesStaysWithinThem) {
  RefillUserLists(lists, 0);
  EXPECT_TRUE(lists.names.empty() && lists.nicks.empty() && lists.pcs.empty());
  RefillUserLists(lists, -1);
  EXPECT_TRUE(lists.names.empty() && lists.nicks.empty() && lists.pcs.empty());
  // 255 is cut to MaxSlots. Slots without a user give rows too, which is why the size is exactly
  // MaxSlots and not 3.
  RefillUserLists(lists, 255);
  EXPECT_EQ(lists.nicks.size(), static_cast<std::size_t>(MaxSlots));
  // The nick list is already full here, so a refill that did not clear first would double its
  // size.
  RefillNickList(lists, 255);
  EXPECT_EQ(lists.nicks.size(), static_cast<std::size_t>(MaxSlots));
}

TEST_F(UserListsTest, RefillNickListLeavesTheOtherListsAlone) {
  RefillNickList(lists, 3);
  EXPECT_EQ(lists.names, (Rows{"stale"}));
  EXPECT_EQ(lists.nicks, (Rows{"Ana", "Bob", "Cid"}));
  EXPECT_EQ(lists.pcs, (Rows{"stale"}));
}

TEST_F(UserListsTest, ClearUserListsEmptiesTheListsButNotTheTables) {
  ClearUserLists(lists);
  EXPECT_TRUE(lists.names.empty() && lists.nicks.empty() && lists.pcs.empty());
  EXPECT_EQ(NickTable[2], "Cid");
}

TEST_F(UserListsTest, ResetSlotTablesEmptiesEverySlotOfTheThreeTables) {
  // The last slots are filled so that a reset stopping one slot short is noticed.
  NameTable[MaxSlots - 1] = "last";
  NickTable[MaxSlots - 1] = "last";
  PcTable[MaxSlots - 1] = "last";
  NextSlot = 3;
  ResetSlotTables();
  for (int slot = 0; slot < MaxSlots; ++slot) {
    ASSERT_EQ(NameTable[slot], "") << slot;
    ASSERT_EQ(NickTable[slot], "") << slot;
    ASSERT_EQ(PcTable[slot], "") << slot;
  }
  // The reset covers the three tables only; a caller that also wants the count or the visible
  // lists cleared must do that separately.
  EXPECT_EQ(NextSlot, 3);
  EXPECT_EQ(lists.nicks, (Rows{"stale"}));
}

// The one folding of nicks, which the client shares: ASCII letters only, byte for byte otherwise.
TEST(SameNickTest, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(SameNick("Ana", "aNA"));
  EXPECT_TRUE(SameNick("", ""));
  EXPECT_FALSE(SameNick("Ana", "Anas"));
  EXPECT_FALSE(SameNick("\xF1", "\xD1"));  // ñ and Ñ in Windows-1252 stay apart
  EXPECT_FALSE(SameNick("[a]", "{A}"));    // 0x5B and 0x7B differ by the case bit only
  EXPECT_FALSE(SameNick("@", "`"));
}

}  // namespace
}  // namespace velmira
