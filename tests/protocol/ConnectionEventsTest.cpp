// Connect and disconnect events, and what activation and deactivation do to the registry.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "protocol/ConnectionEvents.h"
#include "protocol/UserRegistry.h"
#include "support/Fakes.h"
#include "support/Printing.h"

namespace velmira {
namespace {

using support::Deliveries;
using support::Delivery;
using support::Hex;
using support::PrintTo;
using support::ProtocolFixture;
using support::Wire;
using Rows = std::vector<std::string>;
using Sends = std::vector<Delivery>;

// S10 from every position 0 .. count-1, in order.
Sends UserLeftToEach(int count, const std::string& utf8) {
  return support::ToEveryPosition(count, Wire(utf8));
}

Sends Concat(Sends first, const Sends& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

class ConnectionEventsTest : public ProtocolFixture, public ::testing::Test {
 protected:
  ConnectionEventsTest() { RegistryActivated("clave", false); }

  // Every send went to a position inside the list as it stood.
  void ExpectOnlyListedPositions() {
    for (const auto& m : connections.sent) {
      EXPECT_TRUE(m.position >= 0 && m.position < connections.Count())
          << m.position << ": " << Hex(m.bytes);
    }
  }
  Rows OccupiedNicks() { return Rows(NickTable.begin(), NickTable.begin() + NextSlot); }
};

struct ConnectCase {
  const char* description;
  std::string password;
  int alreadyConnected;
  std::string label;
  std::string slotAssign;  // UTF-8, the S5 that the newcomer receives
};

class ConnectTest : public ConnectionEventsTest,
                    public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTest, CountsShowsAndSendsTheNewcomerItsSlot) {
  const auto& c = GetParam();
  ModeratorPassword = c.password;
  for (int i = 0; i < c.alreadyConnected; ++i) Connect();
  connections.sent.clear();

  Connect();
  EXPECT_EQ(lists.counter, c.label);
  EXPECT_EQ(Deliveries(connections), (Sends{{c.alreadyConnected, Wire(c.slotAssign)}}));
  EXPECT_EQ(ConnectionCount, c.alreadyConnected + 1);
  EXPECT_EQ(NextSlot, 0);
  EXPECT_TRUE(lists.nicks.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectTest,
                         ::testing::Values(ConnectCase{"first", "clave", 0, "1", "5ô0§clave"},
                                           ConnectCase{"second", "clave", 1, "2", "5ô1§clave"},
                                           ConnectCase{"eleventh", "clave", 10, "11", "5ô10§clave"},
                                           ConnectCase{"empty_password", "", 0, "1", "5ô0§"},
                                           ConnectCase{"password_bytes_as_stored", Wire("a§bô c"),
                                                       0, "1", "5ô0§a§bô c"}),
                         support::RowName);

TEST_F(ConnectionEventsTest, ConnectOutOfStepWithTheListSendsToNoPositionOutsideIt) {
  ConnectionCount = 255;
  Connect();
  EXPECT_EQ(lists.counter, "256");
  EXPECT_TRUE(connections.sent.empty());
}

// The S5 send fails and the newcomer's disconnect runs inside it.
TEST_F(ConnectionEventsTest, NewcomerWhoseSlotAssignFailsIsCountedInItsOwnDisconnect) {
  Connect();
  Connect();
  connections.onSend = [this](int position) {
    connections.onSend = nullptr;
    ClientDisconnected(ports, connections.ids[static_cast<std::size_t>(position)]);
  };
  const ConnectionId failing = Connect();
  connections.Remove(failing);

  EXPECT_EQ(ConnectionCount, 2);
  EXPECT_EQ(lists.counter, "2");
  EXPECT_EQ(Deliveries(connections),
            Concat({{0, Wire("5ô0§clave")}, {1, Wire("5ô1§clave")}, {2, Wire("5ô2§clave")}},
                   UserLeftToEach(3, "10ô0§2")));
  // The next newcomer is told the position it really holds.
  connections.sent.clear();
  Connect();
  EXPECT_EQ(Deliveries(connections), (Sends{{2, Wire("5ô2§clave")}}));
}

TEST_F(ConnectionEventsTest, MiddleConnectionThatNeverJoinedCloses) {
  ConnectAndJoin("Ana");
  ConnectAndJoin("Bob");
  const ConnectionId idle = Connect();
  const ConnectionId late = Connect();
  connections.sent.clear();

  Disconnect(idle);
  EXPECT_EQ(lists.counter, "3");
  EXPECT_EQ(ConnectionCount, 3);
  EXPECT_EQ(Deliveries(connections), UserLeftToEach(4, "10ô0§3"));
  // It held no slot: the joined users keep theirs and the next join takes the next one.
  EXPECT_EQ(OccupiedNicks(), (Rows{"Ana", "Bob"}));
  EXPECT_EQ(lists.nicks, (Rows{"Ana", "Bob"}));
  connections.sent.clear();
  // The late one was told 3 when it connected; it stands at 2 now, and is told so on joining.
  Receive(late, support::JoinCommand("Cid"));
  EXPECT_EQ(OccupiedNicks(), (Rows{"Ana", "Bob", "Cid"}));
  EXPECT_EQ(connections.SentTo(2), (Rows{Wire("5ô2§clave"), Wire("4ôAna§Bob§Cid§")}));
}

TEST_F(ConnectionEventsTest, OnlyConnectionCloses) {
  const ConnectionId only = Connect();
  connections.sent.clear();
  Disconnect(only);
  EXPECT_EQ(lists.counter, "0");
  EXPECT_EQ(ConnectionCount, 0);
  EXPECT_EQ(Deliveries(connections), UserLeftToEach(1, "10ô0§0"));
}

TEST_F(ConnectionEventsTest, DisconnectWithTheCountAlreadyZeroStaysAtZero) {
  const ConnectionId id = connections.Add();
  Connect();
  connections.sent.clear();
  ConnectionCount = 0;

  ClientDisconnected(ports, id);
  EXPECT_EQ(ConnectionCount, 0);
  EXPECT_EQ(lists.counter, "0");
  EXPECT_EQ(Deliveries(connections), UserLeftToEach(1, "10ô0§0"));
  ExpectOnlyListedPositions();
}

TEST_F(ConnectionEventsTest, LeaverIsNamedByItsOwnDisconnect) {
  ConnectAndJoin("Ana");
  const ConnectionId bob = ConnectAndJoin("Bob");
  ConnectAndJoin("Cid");
  Receive(bob, Wire("5ô1"));
  connections.sent.clear();

  Disconnect(bob);
  // Its slot was vacated by the leave: nothing moves a second time.
  EXPECT_EQ(Deliveries(connections), UserLeftToEach(3, "10ô1§2"));
  EXPECT_EQ(OccupiedNicks(), (Rows{"Ana", "Cid"}));
  EXPECT_EQ(NickTable[2], "");
  EXPECT_EQ(lists.nicks, (Rows{"Ana", "Cid"}));

  connections.sent.clear();
  const ConnectionId dan = ConnectAndJoin("Dan");
  EXPECT_EQ(connections.SentTo(2), (Rows{Wire("5ô2§clave"), Wire("4ôAna§Cid§Dan§")}));
  EXPECT_EQ(connections.PositionOf(dan), 2);
}

struct ClosingCase {
  const char* description;
  int closingPosition;  // among Ana, Bob and Cid, all joined
  Sends sends;
  Rows nicksLeft;
};

class JoinedCloseTest : public ConnectionEventsTest,
                        public ::testing::WithParamInterface<ClosingCase> {};

// A joined client that closes without leaving first is vacated as its leave would have done.
TEST_P(JoinedCloseTest, VacatesTheSlotThenCountsDown) {
  const auto& c = GetParam();
  const std::vector<ConnectionId> ids = {ConnectAndJoin("Ana"), ConnectAndJoin("Bob"),
                                         ConnectAndJoin("Cid")};
  connections.sent.clear();

  Disconnect(ids[static_cast<std::size_t>(c.closingPosition)]);
  EXPECT_EQ(Deliveries(connections), c.sends);
  EXPECT_EQ(LastLeftSlot, c.closingPosition);
  EXPECT_EQ(NextSlot, 2);
  EXPECT_EQ(OccupiedNicks(), c.nicksLeft);
  EXPECT_EQ(NickTable[2], "");
  EXPECT_EQ(NameTable[2], "");
  EXPECT_EQ(PcTable[2], "");
  EXPECT_EQ(lists.nicks, c.nicksLeft);
  EXPECT_EQ(lists.names, (Rows{c.nicksLeft[0] + " name", c.nicksLeft[1] + " name"}));
  EXPECT_EQ(lists.pcs, (Rows{"PC-" + c.nicksLeft[0], "PC-" + c.nicksLeft[1]}));
  EXPECT_EQ(lists.counter, "2");
  // Slots and positions agree again: the next user joins behind the two that stayed.
  connections.sent.clear();
  ConnectAndJoin("Dan");
  EXPECT_EQ(
      connections.SentTo(2),
      (Rows{Wire("5ô2§clave"), Wire("4ô" + c.nicksLeft[0] + "§" + c.nicksLeft[1] + "§Dan§")}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, JoinedCloseTest,
    ::testing::Values(ClosingCase{"first",
                                  0,
                                  Concat({{1, Wire("5ô0§clave")}, {2, Wire("5ô1§clave")}},
                                         UserLeftToEach(3, "10ô0§2")),
                                  {"Bob", "Cid"}},
                      ClosingCase{"middle",
                                  1,
                                  Concat({{2, Wire("5ô1§clave")}}, UserLeftToEach(3, "10ô1§2")),
                                  {"Ana", "Cid"}},
                      ClosingCase{"last", 2, UserLeftToEach(3, "10ô2§2"), {"Ana", "Bob"}}),
    support::RowName);

TEST_F(ConnectionEventsTest, LoneJoinedUserClosingClearsTheRegistry) {
  const ConnectionId ana = ConnectAndJoin("Ana");
  LastLeftSlot = 7;  // named by an earlier leave
  connections.sent.clear();

  Disconnect(ana);
  EXPECT_EQ(Deliveries(connections), UserLeftToEach(1, "10ô7§0"));
  EXPECT_EQ(LastLeftSlot, 7);
  EXPECT_EQ(NextSlot, 0);
  EXPECT_EQ(NickTable[0], "");
  EXPECT_EQ(NameTable[0], "");
  EXPECT_EQ(PcTable[0], "");
  EXPECT_TRUE(lists.names.empty() && lists.nicks.empty() && lists.pcs.empty());
}

TEST_F(ConnectionEventsTest, DisconnectNestedInAUserLeftSendLowersTheCountOfLaterOnes) {
  const ConnectionId ana = ConnectAndJoin("Ana");
  ConnectAndJoin("Bob");
  const ConnectionId cid = ConnectAndJoin("Cid");
  connections.sent.clear();
  // The S10 to position 1 finds Cid's connection dead: its disconnect runs inside that send.
  connections.onSend = [&](int position) {
    if (position == 1 && connections.sent.back().bytes.starts_with("10")) {
      connections.onSend = nullptr;
      ClientDisconnected(ports, cid);
    }
  };

  ClientDisconnected(ports, ana);
  // Cid had already moved down to slot 1 when it died: that is the slot it leaves.
  EXPECT_EQ(Deliveries(connections), (Sends{{1, Wire("5ô0§clave")},
                                            {2, Wire("5ô1§clave")},
                                            {0, Wire("10ô0§2")},
                                            {1, Wire("10ô0§2")},
                                            {0, Wire("10ô1§1")},
                                            {1, Wire("10ô1§1")},
                                            {2, Wire("10ô1§1")}}));
  EXPECT_EQ(lists.counter, "1");
  // Both leave the list at the end of the event; Bob remains, alone, at slot 0.
  connections.Remove(ana);
  connections.Remove(cid);
  EXPECT_EQ(ConnectionCount, connections.Count());
  EXPECT_EQ(OccupiedNicks(), (Rows{"Bob"}));
  EXPECT_EQ(lists.nicks, (Rows{"Bob"}));
  EXPECT_EQ(NickTable[1], "");
}

// A leaver stays listed until it closes; a user behind it that crashes in that window leaves
// the slot it was renumbered to, and the one behind that is told its new number where it stands.
TEST_F(ConnectionEventsTest, CrashWhileALeaverIsStillListedVacatesTheRenumberedSlot) {
  const ConnectionId ana = ConnectAndJoin("Ana");
  const ConnectionId bob = ConnectAndJoin("Bob");
  ConnectAndJoin("Cid");
  Receive(ana, Wire("5ô0"));  // Bob is now slot 0, Cid slot 1; Ana has not closed yet
  connections.sent.clear();

  // Ana stepped behind Bob and Cid on leaving: Cid stands at 1.
  Disconnect(bob);
  EXPECT_EQ(
      Deliveries(connections),
      (Sends{
          {1, Wire("5ô0§clave")}, {0, Wire("10ô0§2")}, {1, Wire("10ô0§2")}, {2, Wire("10ô0§2")}}));
  Disconnect(ana);
  EXPECT_EQ(NextSlot, 1);
  EXPECT_EQ(OccupiedNicks(), (Rows{"Cid"}));
  EXPECT_EQ(lists.nicks, (Rows{"Cid"}));
  EXPECT_EQ(lists.names.size(), 1u);
}

TEST_F(ConnectionEventsTest, NextSlotNeverDropsBelowZero) {
  const ConnectionId ana = ConnectAndJoin("Ana");
  NextSlot = 0;  // the registry out of step with the list
  Disconnect(ana);
  EXPECT_EQ(NextSlot, 0);
  ConnectAndJoin("Bob");
  EXPECT_EQ(NextSlot, 1);
  EXPECT_EQ(NickTable[0], "Bob");
}

struct ActivationCase {
  const char* description;
  bool wasActive;
  std::int32_t nextSlot;
};

class ActivationTest : public ConnectionEventsTest,
                       public ::testing::WithParamInterface<ActivationCase> {};

TEST_P(ActivationTest, SetsThePasswordAndStartsSlotsAgainOnlyWhenInactive) {
  ConnectAndJoin("Ana");
  ConnectAndJoin("Bob");
  LastLeftSlot = 4;
  RegistryActivated("nueva", GetParam().wasActive);
  EXPECT_EQ(ModeratorPassword, "nueva");
  EXPECT_EQ(NextSlot, GetParam().nextSlot);
  EXPECT_EQ(ConnectionCount, 2);
  EXPECT_EQ(LastLeftSlot, 4);
  EXPECT_EQ(NickTable[0], "Ana");
  EXPECT_EQ(NickTable[1], "Bob");
}

INSTANTIATE_TEST_SUITE_P(Table, ActivationTest,
                         ::testing::Values(ActivationCase{"first_activation", false, 0},
                                           ActivationCase{"again_while_listening", true, 2}),
                         support::RowName);

TEST_F(ConnectionEventsTest, ActivatingAgainWhileListeningKeepsJoinedUsersInTheirSlots) {
  ConnectAndJoin("Ana");
  ConnectAndJoin("Bob");
  RegistryActivated("nueva", true);
  connections.sent.clear();

  ConnectAndJoin("Cid");
  EXPECT_EQ(connections.SentTo(2), (Rows{Wire("5ô2§nueva"), Wire("4ôAna§Bob§Cid§")}));
  EXPECT_EQ(OccupiedNicks(), (Rows{"Ana", "Bob", "Cid"}));
}

TEST_F(ConnectionEventsTest, DeactivationClearsDisplayCountAndTablesAndSendsNothing) {
  ConnectAndJoin("Ana");
  const ConnectionId bob = ConnectAndJoin("Bob");
  ConnectAndJoin("Cid");
  Receive(bob, Wire("5ô1"));
  connections.sent.clear();

  RegistryDeactivated(lists);
  connections.ids.clear();  // closed without events
  EXPECT_TRUE(connections.sent.empty());
  EXPECT_EQ(lists.counter, "");
  EXPECT_TRUE(lists.names.empty() && lists.nicks.empty() && lists.pcs.empty());
  EXPECT_EQ(ConnectionCount, 0);
  for (int slot = 0; slot < MaxSlots; ++slot) {
    ASSERT_EQ(NameTable[slot] + NickTable[slot] + PcTable[slot], "") << slot;
  }
  EXPECT_EQ(NextSlot, 2);  // Bob gave his slot up when he left
  EXPECT_EQ(LastLeftSlot, 1);
  EXPECT_EQ(ModeratorPassword, "clave");

  // Activated again: the first newcomer is slot 0 and sees only itself.
  RegistryActivated("otra", false);
  ConnectAndJoin("Dan");
  EXPECT_EQ(Deliveries(connections), (Sends{{0, Wire("5ô0§otra")}, {0, Wire("4ôDan§")}}));
}

}  // namespace
}  // namespace velmira
