// Joining (C1), leaving (C5) and nick changes (C6), driven through the read event.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/ConnectionEvents.h"
#include "protocol/UserRegistry.h"
#include "support/Fakes.h"
#include "support/Printing.h"

namespace velmira {
namespace {

using support::Deliveries;
using support::Delivery;
using support::FailureTextOf;
using support::Hex;
using support::JoinCommand;
using support::PrintTo;
using support::ProtocolFixture;
using support::ToEveryPosition;
using support::Wire;
using Rows = std::vector<std::string>;
using Sends = std::vector<Delivery>;

// Drives joins, leaves and nick changes through the read event and compares the recorded sends,
// the slot tables and the window's lists with what is expected. A test seats clients, clears the
// recorded traffic, feeds a command in and checks the outcome. Occupied slots stay packed from 0
// to NextSlot - 1, and a joined user's connection stands at the position equal to its slot. The
// handlers share the tables, NextSlot, LastLeftSlot, ConnectionCount and ModeratorPassword, so the
// order of connect, join, leave and close matters.
class MembershipTest : public ProtocolFixture, public ::testing::Test {
 protected:
  // The text clave is the moderator password that comes back after the § in the expected S5
  // messages, as in 5ô1§clave.
  MembershipTest() { RegistryActivated("clave", false); }

  // Connects and joins one client per nick, then forgets what was sent.
  std::vector<ConnectionId> Seat(const Rows& nicks) {
    // On an empty registry ids[i] ends up at slot i and position i, so tests use one index for the
    // client, its slot and its place in the deliveries. A nick that clashes with an earlier one
    // would be stored as a Guest name.
    std::vector<ConnectionId> ids;
    for (const auto& nick : nicks) ids.push_back(ConnectAndJoin(nick));
    connections.sent.clear();
    return ids;
  }
  // Slots are filled from 0 without gaps, so the first NextSlot entries are the occupied ones. An
  // empty nick is allowed, so empty text cannot mark a vacant slot.
  Rows OccupiedNicks() { return Rows(NickTable.begin(), NickTable.begin() + NextSlot); }

  // What the registry and the window hold, to show that a command changed nothing.
  struct Snapshot {
    // These are copies, so a later change to the tables cannot alter the saved state. Connection
    // order and the moderator password are not held here.
    Rows names, nicks, pcs, nameList, nickList, pcList;
    std::int32_t nextSlot;
    int lastLeftSlot;
    int connectionCount;
    // The defaulted comparison covers the members as declared, so a field added above is compared
    // too.
    bool operator==(const Snapshot&) const = default;
  };
  // Values are matched to members by position. Six of them share the type Rows, so two in the
  // wrong order would still compile. The tables are copied whole, so a stray write to a vacant
  // slot shows as well.
  Snapshot Take() {
    return {Rows(NameTable.begin(), NameTable.end()),
            Rows(NickTable.begin(), NickTable.end()),
            Rows(PcTable.begin(), PcTable.end()),
            lists.names,
            lists.nicks,
            lists.pcs,
            NextSlot,
            LastLeftSlot,
            ConnectionCount};
  }
};

TEST_F(MembershipTest, FirstJoinOnAnEmptyServerGetsOnlyItsOwnNick) {
  const ConnectionId ana = Connect();
  // Connecting already sends the client an S5, which is not part of the join under test.
  connections.sent.clear();
  Receive(ana, JoinCommand("Ana", Wire("Ana López"), "PC-1"));

  EXPECT_EQ(Deliveries(connections), (Sends{{0, Wire("4ôAna§")}}));
  // The sole message is the nick list, sent after a gap of 100 ms. With nobody else connected
  // there is no 2ô announcement.
  EXPECT_EQ(connections.Waited(),
            (std::vector<std::pair<long, std::string>>{{100, Wire("4ôAna§")}}));
  EXPECT_EQ(NextSlot, 1);
  EXPECT_EQ(lists.names, (Rows{Wire("Ana López")}));
  EXPECT_EQ(lists.nicks, (Rows{"Ana"}));
  EXPECT_EQ(lists.pcs, (Rows{"PC-1"}));
}

TEST_F(MembershipTest, JoinAnnouncesToTheOthersThenListsEveryNickAfterThePause) {
  Seat({"Ana", "Bob"});
  const ConnectionId cid = Connect();
  connections.sent.clear();
  Receive(cid, JoinCommand("Cid"));

  // A fatal check, because the loop below indexes sent up to 2 and would read past the end of a
  // shorter list.
  ASSERT_EQ(connections.sent.size(), 3u);
  // Position, bytes and gap in sending order: Ana and Bob hear of Cid without delay, then Cid gets
  // the full list 100 ms later. A § follows the last nick too.
  const std::vector<std::tuple<int, std::string, long>> expected = {
      {0, Wire("2ôCid"), 0}, {1, Wire("2ôCid"), 0}, {2, Wire("4ôAna§Bob§Cid§"), 100}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [position, bytes, gapMs] = expected[i];
    EXPECT_EQ(connections.sent[i].position, position) << i;
    EXPECT_EQ(Hex(connections.sent[i].bytes), Hex(bytes)) << i;
    EXPECT_EQ(connections.sent[i].gapMs, gapMs) << i;
  }
  EXPECT_EQ(OccupiedNicks(), (Rows{"Ana", "Bob", "Cid"}));
  EXPECT_EQ(lists.nicks, (Rows{"Ana", "Bob", "Cid"}));
}

// The server sends the page's recent texts when the join is answered: the joiner's S4 has been
// handed over by then, so they follow it; a join that is dropped answers nothing.
TEST_F(MembershipTest, JoinIsAnsweredOnceAfterTheJoinersNickList) {
  support::RecordingEvents events(connections);
  ProtocolInterfaces told{connections, lists, events};
  Seat({"Ana"});
  const ConnectionId bob = Connect();
  connections.sent.clear();
  HandleMessage(told, JoinCommand("Bob"), bob);
  HandleMessage(told, JoinCommand("Bob"), bob);
  ASSERT_EQ(events.answered, (std::vector<std::pair<ConnectionId, std::size_t>>{{bob, 2}}));
  EXPECT_EQ(connections.sent.back().bytes, Wire("4ôAna§Bob§"));
  EXPECT_EQ(connections.sent.back().position, 1);
}

// The joiner takes the slot after the earlier nicks, so the Guest number equals earlier.size():
// with Ana and bob seated, BOB goes to slot 2 and is stored as Guest2.
struct GuestCase {
  const char* description;
  Rows earlier;  // nicks already joined, in order
  std::string nick;
  std::string stored;
};

class GuestRuleTest : public MembershipTest, public ::testing::WithParamInterface<GuestCase> {};

TEST_P(GuestRuleTest, StoresGuestAndSlotWhenAnOccupiedSlotHasTheNick) {
  const auto& c = GetParam();
  Seat(c.earlier);
  const ConnectionId joiner = Connect();
  connections.sent.clear();
  Receive(joiner, JoinCommand(c.nick));

  const int k = static_cast<int>(c.earlier.size());
  EXPECT_EQ(Hex(NickTable[k]), Hex(c.stored));
  // The expected list uses the earlier nicks as given, so a row must not hold two that clash with
  // each other. For Guest2 and Ana followed by ana it is 4ôGuest2§Ana§Guest2§, with the same text
  // twice.
  std::string nickList = Wire("4ô");
  for (const auto& nick : c.earlier) nickList += nick + Wire("§");
  nickList += c.stored + Wire("§");
  // Positions 0 to k - 1 get the stored nick, not the requested one. With k = 0 this part is empty
  // and just the list remains.
  Sends expected = ToEveryPosition(k, Wire("2ô") + c.stored);
  expected.push_back({k, nickList});
  EXPECT_EQ(Deliveries(connections), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GuestRuleTest,
    ::testing::Values(
        GuestCase{"first_join", {}, "Ana", "Ana"},
        GuestCase{"ascii_case_differs", {"Ana", "bob"}, "BOB", "Guest2"},
        GuestCase{"same_nick", {"Ana"}, "Ana", "Guest1"},
        GuestCase{"accented_case_differs", {Wire("José")}, Wire("JOSÉ"), Wire("JOSÉ")},
        GuestCase{"empty_alone", {"Ana"}, "", ""},
        GuestCase{"empty_against_empty", {"Ana", ""}, "", "Guest2"},
        // A Guest nick that someone holds is passed over for the next free one.
        GuestCase{"guest_nick_held", {"Guest2", "Ana"}, "ana", "Guest2_2"},
        GuestCase{"guest_nicks_held_in_other_letter_case",
                  {"GUEST3", "guest3_2", "Ana"},
                  "ana",
                  "Guest3_3"},
        GuestCase{"guest_nick_asked_for_and_held", {"Ana", "Guest2"}, "guest2", "Guest2_2"}),
    support::RowName);

TEST_F(MembershipTest, UserWhoLeftAndRejoinsKeepsTheNick) {
  // Bob's leave vacates slot 1 before his connection closes. Were his nick still in an occupied
  // slot, bob would match it and be stored as Guest1.
  const auto ids = Seat({"Ana", "Bob"});
  Receive(ids[1], Wire("5ô1"));
  Disconnect(ids[1]);
  ConnectAndJoin("bob");
  EXPECT_EQ(OccupiedNicks(), (Rows{"Ana", "bob"}));
}

// The nick ends at the first grave, the PC name starts after the first bang, and the full name is
// what lies between these two positions.
struct FieldsCase {
  const char* description;
  std::string body;  // everything after "1ô"
  std::string nick, name, pc;
};

class JoinFieldsTest : public MembershipTest, public ::testing::WithParamInterface<FieldsCase> {};

TEST_P(JoinFieldsTest, CutsNickFullNameAndPcName) {
  const auto& c = GetParam();
  const ConnectionId id = Connect();
  connections.sent.clear();
  // Rows with non-ASCII text have converted it themselves, so just the code prefix goes through
  // Wire here.
  Receive(id, Wire("1ô") + c.body);

  // The client is alone, so its data is in slot 0. Hex keeps high bytes readable when a comparison
  // fails.
  EXPECT_EQ(Hex(NickTable[0]), Hex(c.nick));
  EXPECT_EQ(Hex(NameTable[0]), Hex(c.name));
  EXPECT_EQ(Hex(PcTable[0]), Hex(c.pc));
  EXPECT_EQ(lists.names, (Rows{c.name}));
  EXPECT_EQ(lists.nicks, (Rows{c.nick}));
  EXPECT_EQ(lists.pcs, (Rows{c.pc}));
  // Full name and PC name are stored and listed but not sent back. An empty nick still yields a
  // list of one entry, 4ô§.
  EXPECT_EQ(Deliveries(connections), (Sends{{0, Wire("4ô") + c.nick + Wire("§")}}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, JoinFieldsTest,
    ::testing::Values(
        FieldsCase{"plain", Wire("Ana`Ana López!PC-1"), "Ana", Wire("Ana López"), "PC-1"},
        FieldsCase{"full_name_holds_a_grave", "Ana`Ana `la` Ruiz!PC", "Ana", "Ana `la` Ruiz", "PC"},
        // The first ! lies inside the nick: the full name is empty and the PC name is the rest.
        FieldsCase{"nick_holds_a_bang", "a!b`Name!PC", "a!b", "", "b`Name!PC"},
        FieldsCase{"all_empty", "`!", "", "", ""},
        FieldsCase{"pc_name_holds_separators", Wire("Ana`A!PC!ô§`x"), "Ana", "A", Wire("PC!ô§`x")},
        FieldsCase{"high_bytes", Wire("Zoë`Zoë Ñúñez!PC-ñ"), Wire("Zoë"), Wire("Zoë Ñúñez"),
                   Wire("PC-ñ")},
        FieldsCase{"pc_name_beyond_255_bytes", "Ana`A!" + std::string(400, 'p'), "Ana", "A",
                   std::string(400, 'p')}),
    support::RowName);

struct DroppedCase {
  const char* description;
  std::string message;
};

class DroppedCommandTest : public MembershipTest,
                           public ::testing::WithParamInterface<DroppedCase> {};

// Commands whose layout lacks a separator within the first 255 bytes are dropped silently.
TEST_P(DroppedCommandTest, ChangesAndSendsNothing) {
  // Ana gives the tables something to lose and the server someone to notify, so a command accepted
  // by mistake would show.
  Seat({"Ana"});
  const ConnectionId bob = Connect();
  connections.sent.clear();
  const Snapshot before = Take();

  // An empty failure text means that no error was raised. These commands are ignored, while a slot
  // text that is not a number raises an error when a joined user sends it.
  EXPECT_EQ(FailureTextOf([&] { Receive(bob, GetParam().message); }), "");
  EXPECT_EQ(Take(), before);
  EXPECT_EQ(Deliveries(connections), Sends{});
  EXPECT_TRUE(connections.Waited().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DroppedCommandTest,
    ::testing::Values(
        DroppedCase{"join_without_grave", Wire("1ôBob!PC")},
        DroppedCase{"join_without_bang", Wire("1ôBob`Bob")},
        DroppedCase{"join_grave_after_255", Wire("1ô") + std::string(300, 'b') + "`B!P"},
        DroppedCase{"join_bang_after_255", Wire("1ôBob`") + std::string(300, 'b') + "!P"},
        DroppedCase{"nick_change_without_section", Wire("6ô1")},
        DroppedCase{"nick_change_section_after_255",
                    Wire("6ô1") + std::string(300, ' ') + Wire("§Zoe")},
        // A connection that never joined holds no slot to leave.
        DroppedCase{"leave_before_joining", Wire("5ô1")},
        DroppedCase{"leave_before_joining_with_bad_slot", Wire("5ôx")}),
    support::RowName);

TEST_F(MembershipTest, JoinWhileEverySlotIsTakenIsDropped) {
  Rows nicks;
  // The nicks differ, so none turns into a Guest name and the last slot holds u99.
  for (int slot = 0; slot < MaxSlots; ++slot) nicks.push_back("u" + std::to_string(slot));
  Seat(nicks);
  const ConnectionId extra = Connect();
  // The connection itself is accepted and told position 100, one past the last slot, 99. The limit
  // acts when it tries to join.
  EXPECT_EQ(Deliveries(connections), (Sends{{MaxSlots, Wire("5ô100§clave")}}));
  connections.sent.clear();
  const Snapshot before = Take();

  Receive(extra, JoinCommand("late"));
  EXPECT_EQ(Take(), before);
  EXPECT_EQ(Deliveries(connections), Sends{});
  EXPECT_EQ(NextSlot, MaxSlots);
  // It never joined, so its close frees no slot.
  Disconnect(extra);
  EXPECT_EQ(NextSlot, MaxSlots);
  EXPECT_EQ(NickTable[MaxSlots - 1], "u99");
}

// Joins in the other order: Bob joins before Ana, who connected first. Bob moves forward to the
// position of his slot and is told it; Ana, passed over, is told her new position.
TEST_F(MembershipTest, JoinerBehindAConnectionWithoutASlotMovesToItsSlotAndIsTold) {
  const ConnectionId ana = Connect();
  const ConnectionId bob = Connect();
  connections.sent.clear();

  Receive(bob, JoinCommand("Bob"));
  // Slot and position must agree: Bob gets slot 0, so his connection moves ahead of Ana's, and
  // both are told their new numbers before the join is announced.
  EXPECT_EQ(connections.ids, (std::vector<ConnectionId>{bob, ana}));
  // Bob's list has an empty second entry: two connections are open and slot 1 holds no nick yet.
  EXPECT_EQ(Deliveries(connections), (Sends{{0, Wire("5ô0§clave")},
                                            {1, Wire("5ô1§clave")},
                                            {1, Wire("2ôBob")},
                                            {0, Wire("4ôBob§§")}}));
  connections.sent.clear();
  Receive(ana, JoinCommand("Ana"));
  // Ana takes slot 1, the number she was already told, so no S5 comes before the announcement.
  EXPECT_EQ(Deliveries(connections), (Sends{{0, Wire("2ôAna")}, {1, Wire("4ôBob§Ana§")}}));
  EXPECT_EQ(OccupiedNicks(), (Rows{"Bob", "Ana"}));
  EXPECT_EQ(ToldSlotOf(ana), 1);
  EXPECT_EQ(ToldSlotOf(bob), 0);
}

// One slot per connection: a connection that joined again and again would fill the registry.
TEST_F(MembershipTest, SecondJoinOnTheSameConnectionIsDropped) {
  const auto ids = Seat({"Ana", "Bob"});
  const Snapshot before = Take();
  // Zed is unused and slot 2 is vacant, so the refusal rests on Bob already holding slot 1.
  Receive(ids[1], JoinCommand("Zed"));
  EXPECT_EQ(Deliveries(connections), Sends{});
  EXPECT_EQ(Take(), before);
}

// A leaver may join again: it holds no slot any more, and takes the next one.
TEST_F(MembershipTest, LeaverMayJoinAgain) {
  const auto ids = Seat({"Ana", "Bob"});
  Receive(ids[0], Wire("5ô0"));
  connections.sent.clear();
  Receive(ids[0], JoinCommand("Ana"));
  EXPECT_EQ(OccupiedNicks(), (Rows{"Bob", "Ana"}));
  EXPECT_EQ(connections.ids, (std::vector<ConnectionId>{ids[1], ids[0]}));
  // The join starts with 5ô1 because the last number Ana was told is 0, from before she left.
  // Without it she would send later commands with Bob's slot number, and they would be dropped.
  EXPECT_EQ(Deliveries(connections),
            (Sends{{1, Wire("5ô1§clave")}, {0, Wire("2ôAna")}, {1, Wire("4ôBob§Ana§")}}));
}

// Bob's connection dies while Cid's join is being announced: its disconnect runs inside that
// send and must find Cid already counted.
TEST_F(MembershipTest, DisconnectNestedInAJoinAnnouncementKeepsTheRegistryInStep) {
  const auto ids = Seat({"Ana", "Bob"});
  const ConnectionId cid = Connect();
  connections.sent.clear();
  // This fires during the send to position 0, so Bob, at position 1, closes before his own copy of
  // the announcement goes out.
  connections.onSend = [&](int) {
    connections.onSend = nullptr;
    // The close handler is called directly and the id stays listed, as it does until the outer
    // event ends. Remove plays that last step further down.
    ClientDisconnected(ports, ids[1]);
  };

  Receive(cid, JoinCommand("Cid"));
  // Position 0 hears of Cid, then the nested disconnect tells Cid its new slot 1 and tells the
  // three listed positions that slot 1 left and 2 connections remain. The join resumes at position
  // 1, still Bob's. The nick list already lacks Bob, and goes to position 2 because Cid stands
  // there until Bob is removed.
  EXPECT_EQ(Deliveries(connections), (Sends{{0, Wire("2ôCid")},
                                            {2, Wire("5ô1§clave")},
                                            {0, Wire("10ô1§2")},
                                            {1, Wire("10ô1§2")},
                                            {2, Wire("10ô1§2")},
                                            {1, Wire("2ôCid")},
                                            {2, Wire("4ôAna§Cid§")}}));
  connections.Remove(ids[1]);
  EXPECT_EQ(OccupiedNicks(), (Rows{"Ana", "Cid"}));
  EXPECT_EQ(NickTable[2], "");
  EXPECT_EQ(lists.nicks, (Rows{"Ana", "Cid"}));
  // With Bob's entry removed, Cid's position and slot agree again, and the handlers' counter
  // matches the real list.
  EXPECT_EQ(connections.PositionOf(cid), 1);
  EXPECT_EQ(ConnectionCount, connections.Count());
}

// The sends hold one S5 for each user behind the leaver: the user at slot s moves to s - 1, and
// the message goes to that new position.
struct LeaveCase {
  const char* description;
  int leaver;  // position, and slot, among Ana, Bob and Cid
  Sends sends;
  Rows nicksLeft;
};

class LeaveTest : public MembershipTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeaveTest, MovesLaterSlotsDownAndRenumbersTheirClients) {
  const auto& c = GetParam();
  const auto ids = Seat({"Ana", "Bob", "Cid"});
  ModeratorPassword = "nueva";  // renumbering carries the current password
  // Copied before the leave clears the slot, so that a failure below can name the nick that was
  // there.
  const std::string stillInLastSlot = NickTable[2];

  Receive(ids[static_cast<std::size_t>(c.leaver)], Wire("5ô" + std::to_string(c.leaver)));
  // The leaver gets nothing, and no 10ô goes out yet: that follows when its connection closes.
  EXPECT_EQ(Deliveries(connections), c.sends);
  EXPECT_EQ(LastLeftSlot, c.leaver);
  // The leaver gives its slot up at once, though its connection stays listed until it closes:
  // it stands behind every joined user, who each stand at the slot their S5 named.
  EXPECT_EQ(connections.PositionOf(ids[static_cast<std::size_t>(c.leaver)]), 2);
  EXPECT_EQ(NextSlot, 2);
  EXPECT_EQ(Rows(NickTable.begin(), NickTable.begin() + 2), c.nicksLeft);
  EXPECT_EQ(NickTable[2], "") << "was " << stillInLastSlot;
  EXPECT_EQ(lists.nicks, c.nicksLeft);
  // Full names and PC names must move with the nicks. A shift in just one table would pair a user
  // with another user's data.
  EXPECT_EQ(lists.names, (Rows{c.nicksLeft[0] + " name", c.nicksLeft[1] + " name"}));
  EXPECT_EQ(lists.pcs, (Rows{"PC-" + c.nicksLeft[0], "PC-" + c.nicksLeft[1]}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LeaveTest,
    ::testing::Values(
        LeaveCase{"first", 0, {{0, Wire("5ô0§nueva")}, {1, Wire("5ô1§nueva")}}, {"Bob", "Cid"}},
        LeaveCase{"middle", 1, {{1, Wire("5ô1§nueva")}}, {"Ana", "Cid"}},
        LeaveCase{"last", 2, {}, {"Ana", "Bob"}}),
    support::RowName);

TEST_F(MembershipTest, LeaveOfTheOnlyUserClearsEverythingAndSendsNothing) {
  const auto ids = Seat({"Ana"});
  // A marker value: the leave of a lone user does not record its slot, so 5 must survive it.
  LastLeftSlot = 5;
  // The slot number is not read at all.
  Receive(ids[0], Wire("5ônot a number"));

  EXPECT_EQ(Deliveries(connections), Sends{});
  EXPECT_TRUE(lists.names.empty() && lists.nicks.empty() && lists.pcs.empty());
  EXPECT_EQ(NameTable[0] + NickTable[0] + PcTable[0], "");
  EXPECT_EQ(LastLeftSlot, 5);
  EXPECT_EQ(NextSlot, 0);
  // The close is told to the one listed position, the closing client's own. In 10ô5§0 the 5 is
  // LastLeftSlot and the 0 counts the connections that remain.
  Disconnect(ids[0]);
  EXPECT_EQ(Deliveries(connections), (Sends{{0, Wire("10ô5§0")}}));
  EXPECT_EQ(NextSlot, 0);
}

TEST_F(MembershipTest, SecondLeaveFromTheSameConnectionIsDropped) {
  const auto ids = Seat({"Ana", "Bob", "Cid"});
  Receive(ids[0], Wire("5ô0"));
  connections.sent.clear();
  const Snapshot before = Take();
  // Slot 0 now belongs to Bob, so acting on the repeated number would remove him in Ana's place.
  Receive(ids[0], Wire("5ô0"));
  EXPECT_EQ(Take(), before);
  EXPECT_EQ(Deliveries(connections), Sends{});
}

struct SlotTextCase {
  const char* description;
  std::string message;
  bool accepted;
};

class SenderCheckTest : public MembershipTest,
                        public ::testing::WithParamInterface<SlotTextCase> {};

// Sent from position 1 of three joined users.
TEST_P(SenderCheckTest, AcceptsOnlyTheSendersOwnPosition) {
  const auto& c = GetParam();
  const auto ids = Seat({"Ana", "Bob", "Cid"});
  const Snapshot before = Take();
  Receive(ids[1], c.message);
  if (c.accepted) {
    // Acceptance is seen by a send, so the sender must not be the last user: a leave from the last
    // slot sends nothing. From slot 1, a leave renumbers Cid.
    EXPECT_NE(Deliveries(connections), Sends{});
  } else {
    EXPECT_EQ(Take(), before);
    EXPECT_EQ(Deliveries(connections), Sends{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SenderCheckTest,
    ::testing::Values(SlotTextCase{"leave_own", Wire("5ô1"), true},
                      SlotTextCase{"leave_blank_then_own", Wire("5ô 1"), true},
                      SlotTextCase{"leave_hex_own", Wire("5ô$1"), true},
                      SlotTextCase{"leave_lower", Wire("5ô0"), false},
                      SlotTextCase{"leave_higher", Wire("5ô2"), false},
                      SlotTextCase{"leave_count", Wire("5ô3"), false},
                      SlotTextCase{"leave_negative", Wire("5ô-1"), false},
                      SlotTextCase{"leave_far", Wire("5ô255"), false},
                      SlotTextCase{"nick_change_own", Wire("6ô1§Zoe"), true},
                      SlotTextCase{"nick_change_lower", Wire("6ô0§Zoe"), false},
                      SlotTextCase{"nick_change_count", Wire("6ô3§Zoe"), false},
                      SlotTextCase{"nick_change_negative", Wire("6ô-1§Zoe"), false}),
    support::RowName);

struct BadSlotCase {
  const char* description;
  std::string message;
  std::string failure;
};

class BadSlotTest : public MembershipTest, public ::testing::WithParamInterface<BadSlotCase> {};

TEST_P(BadSlotTest, FailsBeforeAnythingChanges) {
  const auto& c = GetParam();
  const auto ids = Seat({"Ana", "Bob"});
  const Snapshot before = Take();
  // Bob has joined, so his number is read, and a text that is no integer raises an error instead
  // of being dropped. The error quotes the exact field, blanks included.
  EXPECT_EQ(FailureTextOf([&] { Receive(ids[1], c.message); }), c.failure);
  EXPECT_EQ(Take(), before);
  EXPECT_EQ(Deliveries(connections), Sends{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadSlotTest,
    ::testing::Values(
        BadSlotCase{"leave_word", Wire("5ôx"), "'x' is not a valid integer value"},
        BadSlotCase{"leave_empty", Wire("5ô"), "'' is not a valid integer value"},
        BadSlotCase{"leave_trailing_blank", Wire("5ô1 "), "'1 ' is not a valid integer value"},
        BadSlotCase{"leave_two_commands", Wire("5ô15ô1"),
                    Wire("'15ô1' is not a valid integer value")},
        BadSlotCase{"nick_change_word", Wire("6ôx§Zoe"), "'x' is not a valid integer value"},
        BadSlotCase{"nick_change_empty", Wire("6ô§Zoe"), "'' is not a valid integer value"},
        BadSlotCase{"nick_change_blank_after", Wire("6ô1 §Zoe"),
                    "'1 ' is not a valid integer value"}),
    support::RowName);

TEST_F(MembershipTest, NickChangeFromSlot3ToBobSendsTheDocumentedBytesToEveryone) {
  const auto ids = Seat({"Ana", "Bea", "Cid", "Dan"});
  Receive(ids[3], Wire("6ô3§Bob"));
  // These are the bytes of 11ôô3§Bob, with ô as F4 and § as A7. The letters are escapes too: a
  // plain B after \xA7 would be taken as another hex digit.
  const std::string s11("\x31\x31\xF4\xF4\x33\xA7\x42\x6F\x62", 9);
  EXPECT_EQ(Deliveries(connections), ToEveryPosition(4, s11));
  EXPECT_EQ(lists.nicks, (Rows{"Ana", "Bea", "Cid", "Bob"}));
  // Only the nick changes.
  EXPECT_EQ(NameTable[3], "Dan name");
  EXPECT_EQ(lists.names.back(), "Dan name");
  EXPECT_EQ(lists.pcs.back(), "PC-Dan");
}

struct NickCase {
  const char* description;
  int sender;  // position among Ana, Bob and Cid
  std::string message;
  std::string nickChanged;  // the S11 every connection receives
  Rows nicks;
};

class NickChangeTest : public MembershipTest, public ::testing::WithParamInterface<NickCase> {};

TEST_P(NickChangeTest, StoresTheNickAndTellsEveryone) {
  const auto& c = GetParam();
  const auto ids = Seat({"Ana", "Bob", "Cid"});
  Receive(ids[static_cast<std::size_t>(c.sender)], c.message);
  // The sender is told as well, which is how it learns that its nick became a Guest name.
  EXPECT_EQ(Deliveries(connections), ToEveryPosition(3, c.nickChanged));
  EXPECT_EQ(OccupiedNicks(), c.nicks);
  EXPECT_EQ(lists.nicks, c.nicks);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NickChangeTest,
    ::testing::Values(
        NickCase{"plain", 1, Wire("6ô1§Zoe"), Wire("11ôô1§Zoe"), {"Ana", "Zoe", "Cid"}},
        // A nick that another user holds is not taken: the sender becomes Guest<slot>.
        NickCase{"taken_nick_gives_guest",
                 0,
                 Wire("6ô0§Bob"),
                 Wire("11ôô0§Guest0"),
                 {"Guest0", "Bob", "Cid"}},
        NickCase{"taken_in_other_letter_case",
                 2,
                 Wire("6ô2§ANA"),
                 Wire("11ôô2§Guest2"),
                 {"Ana", "Bob", "Guest2"}},
        NickCase{"own_nick_in_other_letter_case",
                 1,
                 Wire("6ô1§BOB"),
                 Wire("11ôô1§BOB"),
                 {"Ana", "BOB", "Cid"}},

        NickCase{"empty_nick", 2, Wire("6ô2§"), Wire("11ôô2§"), {"Ana", "Bob", ""}},
        // S11 copies the command's bytes, not the slot number re-written.
        NickCase{"slot_text_copied_as_sent",
                 2,
                 Wire("6ô 2§Zoe"),
                 Wire("11ôô 2§Zoe"),
                 {"Ana", "Bob", "Zoe"}},
        NickCase{
            "two_digit_code_text", 1, Wire("06ô1§Zoe"), Wire("11ô6ô1§Zoe"), {"Ana", "Zoe", "Cid"}},
        NickCase{"nick_holds_a_section",
                 0,
                 Wire("6ô0§a§b"),
                 Wire("11ôô0§a§b"),
                 {Wire("a§b"), "Bob", "Cid"}},
        NickCase{"nick_beyond_255_bytes",
                 0,
                 Wire("6ô0§") + std::string(300, 'z'),
                 Wire("11ôô0§") + std::string(300, 'z'),
                 {std::string(300, 'z'), "Bob", "Cid"}}),
    support::RowName);

}  // namespace
}  // namespace velmira

namespace velmira {
namespace {

// A client that joins after a leave but before the leaver's connection closes takes the slot it
// will stand at once the leaver is gone, and keeps it when the leaver closes.
TEST_F(MembershipTest, JoinBetweenALeaveAndItsCloseKeepsTheNewcomer) {
  ConnectAndJoin("Ana");
  const ConnectionId leo = ConnectAndJoin("Leo");
  ConnectAndJoin("Bea");
  // Bea moves from slot 2 to 1, and Leo's connection goes behind hers to position 2, still listed.
  Receive(leo, Wire("5ô1"));
  const ConnectionId xul = ConnectAndJoin("Xul");
  // Xul connects behind Leo, at position 3, but takes slot 2, the next vacant one.
  EXPECT_EQ(JoinedSlotOf(xul), 2);
  Disconnect(leo);
  // Leo holds no slot any more, so his close must free none. Going by his old slot or his position
  // would remove Bea or Xul.
  EXPECT_EQ(NextSlot, 3);
  EXPECT_EQ(Rows(NickTable.begin(), NickTable.begin() + 3), (Rows{"Ana", "Bea", "Xul"}));
  EXPECT_EQ(connections.PositionOf(xul), 2);
  EXPECT_EQ(lists.nicks, (Rows{"Ana", "Bea", "Xul"}));
}

}  // namespace
}  // namespace velmira

namespace velmira {
namespace {

using support::Deliveries;
using support::Hex;
using support::PrivateTextCommand;
using support::ToEveryPosition;
using support::Wire;
using Rows = std::vector<std::string>;
using Sends = std::vector<Delivery>;

// Guest nicks stay unique when they are given by a nick change, and when the users who hold them
// move down slots.
TEST_F(MembershipTest, NickChangeToATakenNickGetsAGuestNickNobodyHolds) {
  const auto ids = Seat({"Guest2", "Bob", "Cid"});
  Receive(ids[2], Wire("6ô2§bob"));
  EXPECT_EQ(Deliveries(connections), ToEveryPosition(3, Wire("11ôô2§Guest2_2")));
  EXPECT_EQ(OccupiedNicks(), (Rows{"Guest2", "Bob", "Guest2_2"}));

  // Each Guest nick reaches its own holder.
  connections.sent.clear();
  Receive(ids[1], PrivateTextCommand(1, "guest2", "for the first"));
  Receive(ids[1], PrivateTextCommand(1, "GUEST2_2", "for the second"));
  EXPECT_EQ(Deliveries(connections),
            (Sends{{0, Wire("8ôBob`for the first")}, {2, Wire("8ôBob`for the second")}}));
}

TEST_F(MembershipTest, GuestNicksStayUniqueWhenTheirHoldersMoveDown) {
  const auto ids = Seat({"Ana", "Bob", "bob"});  // the third is Guest2
  ASSERT_EQ(NickTable[2], "Guest2");
  Receive(ids[0], Wire("5ô0"));
  Disconnect(ids[0]);
  ASSERT_EQ(OccupiedNicks(), (Rows{"Bob", "Guest2"}));
  // The next to take Bob's nick joins at slot 2, where Guest2 would be taken again.
  ConnectAndJoin("BOB");
  EXPECT_EQ(OccupiedNicks(), (Rows{"Bob", "Guest2", "Guest2_2"}));
}

// A client that was renumbered while its commands were on their way writes the number it had
// before. Ana, Bob and Cy are joined; Ana leaves (and has not closed yet): Bob is told 0, Cy 1.
class EarlierSlotTest : public MembershipTest {
 protected:
  EarlierSlotTest() {
    ids = Seat({"Ana", "Bob", "Cy"});
    Receive(ids[0], Wire("5ô0"));
    connections.sent.clear();
  }
  static constexpr int BobAt = 0, CyAt = 1, AnaAt = 2;  // Ana stepped behind them
  std::vector<ConnectionId> ids;
};

struct EarlierSlotCase {
  const char* description;
  std::string command;  // sent by Cy, naming its earlier slot 2
  Sends expected;
};

class EarlierSlotCommandTest : public EarlierSlotTest,
                               public ::testing::WithParamInterface<EarlierSlotCase> {};

// Every command acts for Cy, now at slot 1, as if it had named slot 1.
TEST_P(EarlierSlotCommandTest, ActsForTheConnectionItCameOn) {
  Receive(ids[2], GetParam().command);
  EXPECT_EQ(Deliveries(connections), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EarlierSlotCommandTest,
    ::testing::Values(
        EarlierSlotCase{"private_text", Wire("4ô2`bob!secret"), {{0, Wire("8ôCy`secret")}}},
        EarlierSlotCase{
            "profile_query", Wire("3ô2`bob"), {{1, Wire("6ôBob name")}, {1, Wire("7ôPC-Bob")}}},
        EarlierSlotCase{"direct_text", Wire("7ô2§bobæhi"), {{0, Wire("12ôCy§hi")}}},
        EarlierSlotCase{"sender_notice", Wire("8ô2§bob"), {{0, Wire("14ôCy")}}},
        EarlierSlotCase{"blankable_notice", Wire("10ô2§bob"), {{0, Wire("16ôCy")}}},
        EarlierSlotCase{"signed_text", Wire("12ô2æbob§hi"), {{0, Wire("19ôCy§hi")}}},
        EarlierSlotCase{"signed_text_alt", Wire("13ô2æbob£hi"), {{0, Wire("20ôCy§hi")}}},
        EarlierSlotCase{"signed_broadcast", Wire("9ô2§hi"), ToEveryPosition(3, Wire("15ôCy§hi"))},
        // S11 names the slot Cy holds now, so that every client renames Cy, not the user at 2.
        EarlierSlotCase{"nick_change", Wire("6ô2§Cyan"), ToEveryPosition(3, Wire("11ôô1§Cyan"))}),
    support::RowName);

TEST_F(EarlierSlotTest, LeaveWithTheEarlierSlotGivesUpTheSlotItHolds) {
  Receive(ids[2], Wire("5ô2"));
  EXPECT_EQ(MembershipOf(ids[2]), Membership::Left);
  EXPECT_EQ(MembershipOf(ids[1]), Membership::Joined);
  EXPECT_EQ(OccupiedNicks(), (Rows{"Bob"}));
  EXPECT_EQ(lists.nicks, (Rows{"Bob"}));
}

TEST_F(EarlierSlotTest, OnceTheNewSlotIsWrittenTheEarlierOneFails) {
  Receive(ids[2], PrivateTextCommand(2, "bob", "still in flight"));
  Receive(ids[2], PrivateTextCommand(1, "bob", "with the new number"));
  Receive(ids[2], PrivateTextCommand(2, "bob", "too late"));
  EXPECT_EQ(Deliveries(connections),
            (Sends{{0, Wire("8ôCy`still in flight")}, {0, Wire("8ôCy`with the new number")}}));
}

// Numbers that were never this connection's, or that it gave up, fail as before.
TEST_F(EarlierSlotTest, OtherNumbersStillFail) {
  Receive(ids[2], PrivateTextCommand(0, "bob", "Bob's slot"));
  Receive(ids[2], PrivateTextCommand(3, "bob", "nobody's"));
  Receive(ids[0], PrivateTextCommand(0, "bob", "the leaver's old slot"));
  Receive(ids[1], PrivateTextCommand(2, "cy", "Cy's earlier slot, written by Bob"));
  EXPECT_EQ(Deliveries(connections), Sends{});
}

// Two users renumbered at once each act for themselves with the number that is now the other's.
TEST_F(MembershipTest, EarlierSlotThatIsNowAnothersActsForItsOwnConnection) {
  const auto ids = Seat({"Ana", "Bob", "Cy", "Dee"});
  Receive(ids[0], Wire("5ô0"));
  connections.sent.clear();
  // Cy is now 1 (was 2), Dee is now 2 (was 3): both may write 2.
  Receive(ids[2], PrivateTextCommand(2, "bob", "from Cy"));
  Receive(ids[3], PrivateTextCommand(2, "bob", "from Dee"));
  Receive(ids[3], PrivateTextCommand(3, "bob", "from Dee again"));
  EXPECT_EQ(Deliveries(connections),
            (Sends{{0, Wire("8ôCy`from Cy")}, {0, Wire("8ôDee`from Dee")}}));
}

}  // namespace
}  // namespace velmira
