// Public text (C2), profile queries (C3) and private text (C4), driven through the dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/ConnectionEvents.h"
#include "protocol/Dispatcher.h"
#include "protocol/UserRegistry.h"
#include "support/Fakes.h"
#include "support/Printing.h"

namespace velmira {
namespace {

using support::Deliveries;
using support::Delivery;
using support::FailureTextOf;
using support::Nothing;
using support::NumberedNicks;
using support::PrintTo;
using support::ProtocolFixture;
using support::Room;
using support::To;
using support::ToEveryPosition;
using support::Wire;

// ---- C2 PublicText -----------------------------------------------------------------------------

struct PublicTextCase {
  const char* description;
  int from;  // position of the connection the command arrives on
  std::string message;
  std::string expectedEach;  // what every listed connection receives, once
};
class PublicTextTest : public ::testing::TestWithParam<PublicTextCase>, protected ProtocolFixture {
 protected:
  // Ana and Bob joined by C1; the third connection never joined.
  void SetUp() override {
    // The order of these calls fixes the positions that the table's `from` refers to: Ana is 0,
    // Bob is 1 and the connection without a C1 is 2.
    ConnectAndJoin("Ana");
    ConnectAndJoin("Bob");
    Connect();
    // Whatever the setup sent is dropped here, so the deliveries compared later come from the
    // tested command alone.
    connections.sent.clear();
  }
};

TEST_P(PublicTextTest, ReachesEveryConnectionByteForByte) {
  const auto& c = GetParam();
  // The table speaks in positions, while the dispatcher takes a connection id, so `from` is
  // translated first.
  HandleMessage(ports, c.message, connections.ConnectionAt(c.from));
  // The sender counts as a receiver too: with three connections, exactly three deliveries are
  // expected, including the one to the connection that never joined.
  EXPECT_EQ(Deliveries(connections), ToEveryPosition(3, c.expectedEach));
  EXPECT_TRUE(connections.Waited().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PublicTextTest,
    ::testing::Values(
        PublicTextCase{"plain_text", 0, Wire("2ôhola"), Wire("3ôhola")},
        PublicTextCase{"empty_text_gives_prefix_alone", 1, Wire("2ô"), Wire("3ô")},
        PublicTextCase{"separators_in_text_are_relayed", 0, Wire("2ôa ô`!§æ£?b"),
                       Wire("3ôa ô`!§æ£?b")},
        PublicTextCase{"from_a_connection_that_never_joined", 2, Wire("2ôhi"), Wire("3ôhi")},
        PublicTextCase{"two_commands_in_one_read_are_one_text", 0, Wire("2ôhi2ôyo"),
                       Wire("3ôhi2ôyo")},
        PublicTextCase{"text_past_byte_255_is_whole", 1, Wire("2ô") + std::string(400, 'x'),
                       Wire("3ô") + std::string(400, 'x')}),
    support::RowName);

// The server keeps what C2 relays for the page's joiners: each public text, as relayed, and
// nothing of what reaches one user alone or no one.
TEST(PublicTextRelayedTest, OnlyPublicTextsAreReported) {
  ProtocolFixture f;
  support::RecordingEvents events(f.connections);
  ProtocolInterfaces ports{f.connections, f.lists, events};
  support::SeatRoom(f, Room{{"Ana", "Bob"}, 2});
  const ConnectionId ana = f.connections.ConnectionAt(0);
  for (const std::string& message :
       {Wire("2ôAna: hola"), Wire("4ô0`Bob!secreto"), Wire("3ô0`Bob"), Wire("7ô0§Bob§æsusurro"),
        Wire("12ô0æBob§nota"), Wire("9ô0§a todos"), Wire("2ô"), Wire("2ôotra ô`!§")}) {
    HandleMessage(ports, message, ana);
  }
  EXPECT_EQ(events.relayed, (std::vector<std::string>{Wire("Ana: hola"), "", Wire("otra ô`!§")}));
}

// A send that fails hard closes its connection inside the send; the broadcast goes on.
TEST(PublicTextNestedDisconnectTest, BroadcastGoesOnPastAConnectionClosedInsideItsSend) {
  ProtocolFixture f;
  support::SeatRoom(f, Room{{"Ana", "Bob", "Cleo"}, 3});
  bool closed = false;
  f.connections.onSend = [&](int position) {
    if (position == 1 && !closed) {
      closed = true;
      ClientDisconnected(f.ports, f.connections.ids[1]);
    }
  };
  HandleMessage(f.ports, Wire("2ôhi"), f.connections.ids[0]);
  std::vector<int> reached;
  for (const auto& m : f.connections.sent) {
    if (m.bytes == Wire("3ôhi")) reached.push_back(m.position);
  }
  EXPECT_EQ(reached, (std::vector<int>{0, 1, 2}));
}

// ---- C3 ProfileQuery ---------------------------------------------------------------------------

struct ProfileQueryCase {
  const char* description;
  int from;
  std::string message;
  std::vector<Delivery> expected;
  std::string failure = "";  // the Failure text, or empty when none is raised
};
class ProfileQueryTest : public ::testing::TestWithParam<ProfileQueryCase>,
                         protected ProtocolFixture {
 protected:
  // Slots 1 and 2 hold nicks that differ only in case; slot 3 has an accented nick and empty
  // names; slot 4's nick holds a grave accent. Connection 5 never joined.
  void SetUp() override {
    support::SeatRoom(*this, Room{{"Ana", "BOB", "bob", Wire("Élan"), "x`y"}, 6});
    const std::vector<std::pair<std::string, std::string>> profiles = {{"Ana Ruiz", "PC-ANA"},
                                                                       {"Roberto", "PC-1"},
                                                                       {"Bobby", "PC-2"},
                                                                       {"", ""},
                                                                       {"Grave", "PC-G"}};
    int slot = 0;
    for (const auto& [name, pc] : profiles) {
      NameTable[slot] = name;
      PcTable[slot] = pc;
      ++slot;
    }
  }
};

// Both answers for a requester at `position`.
std::vector<Delivery> Profile(int position, const std::string& name, const std::string& pc) {
  // The order matters, because the delivery lists are compared as sequences: the full name (S6)
  // has to come before the PC name (S7).
  return {{position, Wire("6ô") + name}, {position, Wire("7ô") + pc}};
}

TEST_P(ProfileQueryTest, AnswersTheRequesterOnly) {
  const auto& c = GetParam();
  // FailureTextOf turns a raised Failure into its text and gives an empty string when there is
  // none, so one body serves the answered, the dropped and the failing cases.
  EXPECT_EQ(
      FailureTextOf([&] { HandleMessage(ports, c.message, connections.ConnectionAt(c.from)); }),
      c.failure);
  // This is checked after a failure as well, so a query that fails must not have sent half an
  // answer.
  EXPECT_EQ(Deliveries(connections), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProfileQueryTest,
    ::testing::Values(
        ProfileQueryCase{"exact_nick", 0, Wire("3ô0`Ana"), Profile(0, "Ana Ruiz", "PC-ANA")},
        ProfileQueryCase{"ascii_case_folded", 0, Wire("3ô0`aNA"), Profile(0, "Ana Ruiz", "PC-ANA")},
        ProfileQueryCase{"lower_of_two_matching_slots", 0, Wire("3ô0`Bob"),
                         Profile(0, "Roberto", "PC-1")},
        ProfileQueryCase{"empty_name_and_pc_give_prefixes_alone", 0, Wire("3ô0`ÉLAN"),
                         Profile(0, "", "")},
        ProfileQueryCase{"accented_letters_must_match_exactly", 0, Wire("3ô0`élan"), Nothing},
        ProfileQueryCase{"nick_holding_a_grave_accent", 0, Wire("3ô0`x`y"),
                         Profile(0, "Grave", "PC-G")},
        ProfileQueryCase{"requester_at_another_position", 4, Wire("3ô4`bob"),
                         Profile(4, "Roberto", "PC-1")},
        ProfileQueryCase{"two_digit_code_text_with_leading_zero", 2, Wire("03ô2`ana"),
                         Profile(2, "Ana Ruiz", "PC-ANA")},
        ProfileQueryCase{"requester_that_never_joined", 5, Wire("3ô5`Ana"),
                         Profile(5, "Ana Ruiz", "PC-ANA")},
        ProfileQueryCase{"nick_of_nobody_is_dropped", 0, Wire("3ô0`Zed"), Nothing},
        ProfileQueryCase{"requester_slot_of_another_connection", 0, Wire("3ô1`Ana"), Nothing},
        ProfileQueryCase{"requester_slot_past_the_list", 0, Wire("3ô6`Ana"), Nothing},
        ProfileQueryCase{"negative_requester_slot", 0, Wire("3ô-1`Ana"), Nothing},
        ProfileQueryCase{"missing_grave_accent", 0, Wire("3ô0Ana"), Nothing},
        // Leading blanks convert, so only the 255-byte limit keeps this from being answered.
        ProfileQueryCase{"grave_accent_after_byte_255", 0,
                         Wire("3ô") + std::string(260, ' ') + "0`Ana", Nothing},
        ProfileQueryCase{"requester_slot_not_a_number", 0, Wire("3ôx`Ana"), Nothing,
                         "'x' is not a valid integer value"},
        ProfileQueryCase{"empty_requester_slot", 0, Wire("3ô`Ana"), Nothing,
                         "'' is not a valid integer value"}),
    support::RowName);

TEST_F(ProfileQueryTest, PcNameWaitsTenMillisecondsBehindTheFullName) {
  HandleMessage(ports, Wire("3ô1`Ana"), connections.ids[1]);
  // An ASSERT is used because the next lines index both entries, which would be out of range if
  // fewer messages had been sent.
  ASSERT_EQ(connections.sent.size(), 2u);
  EXPECT_EQ(connections.sent[0].gapMs, 0);
  // The gap is recorded per message, so the wait belongs to the PC name alone and the full name
  // goes out at once.
  EXPECT_EQ(connections.sent[1].gapMs, 10);
  EXPECT_EQ(Deliveries(connections), Profile(1, "Ana Ruiz", "PC-ANA"));
}

// The answer is built from the registry as the question found it: a nick change handled while
// the PC name waits does not change what the requester receives.
TEST_F(ProfileQueryTest, AnswersAreBuiltWhenTheQuestionIsHandled) {
  HandleMessage(ports, Wire("3ô1`Ana"), connections.ids[1]);
  // Slot 0 is Ana's, the user asked about. An answer that read the table later than the handling
  // would arrive as "7ôchanged".
  PcTable[0] = "changed";
  EXPECT_EQ(Deliveries(connections), Profile(1, "Ana Ruiz", "PC-ANA"));
}

// Full name and PC name as C1 stored them, bytes above 0x7F included.
TEST(ProfileQueryAfterJoinTest, AnswersWhatTheJoinStored) {
  ProtocolFixture f;
  f.Receive(f.Connect(), Wire("1ôAna`Ana Núñez!PC-ÑANDÚ"));
  // Nothing follows the exclamation mark, so Bob joins with an empty PC name, and the query about
  // him has to give the bare prefix "7ô".
  f.Receive(f.Connect(), Wire("1ôBob`Roberto!"));
  f.connections.sent.clear();
  HandleMessage(f.ports, Wire("3ô1`ana"), f.connections.ids[1]);
  HandleMessage(f.ports, Wire("3ô0`BOB"), f.connections.ids[0]);
  // Both answers to position 1 come before those to position 0, following the order of the two
  // questions.
  EXPECT_EQ(Deliveries(f.connections), (std::vector<Delivery>{{1, Wire("6ôAna Núñez")},
                                                              {1, Wire("7ôPC-ÑANDÚ")},
                                                              {0, Wire("6ôRoberto")},
                                                              {0, Wire("7ô")}}));
}

// ---- C4 PrivateText ----------------------------------------------------------------------------

struct PrivateTextCase {
  const char* description;
  // The room gives the nicks and the number of connections separately, so a case can have more
  // connections than users or the reverse.
  Room room;
  int from;
  std::string message;
  std::vector<Delivery> expected;
  std::string failure = "";  // the Failure text, or empty when none is raised
};
class PrivateTextTest : public ::testing::TestWithParam<PrivateTextCase>,
                        protected ProtocolFixture {};

TEST_P(PrivateTextTest, ReachesTheTargetOnly) {
  const auto& c = GetParam();
  support::SeatRoom(*this, c.room);
  EXPECT_EQ(
      FailureTextOf([&] { HandleMessage(ports, c.message, connections.ConnectionAt(c.from)); }),
      c.failure);
  EXPECT_EQ(Deliveries(connections), c.expected);
}

// Bob and BOB match the same nick; a nick holding "!" is at slot 3; connection 4 never joined.
const Room PrivateRoom{{"Ana", "Bob", "BOB", "Hi!there"}, 5};
// The user at slot 0 has an empty nick.
const Room Nameless{{"", "Bob"}, 2};
// The registry holds one user more than the list holds connections.
const Room OutOfStep{{"Ana", "Bob", "Cleo", "Dan"}, 3};
// Twelve users: two-digit slots.
const Room Dozen{NumberedNicks(12), 12};

INSTANTIATE_TEST_SUITE_P(
    Table, PrivateTextTest,
    ::testing::Values(
        PrivateTextCase{"plain", PrivateRoom, 0, Wire("4ô0`Bob!hola"), To(1, Wire("8ôAna`hola"))},
        PrivateTextCase{"lower_of_two_matching_slots", PrivateRoom, 3, Wire("4ô3`bOB!x"),
                        To(1, Wire("8ôHi!there`x"))},
        PrivateTextCase{"second_bang_and_grave_stay_in_text", PrivateRoom, 0,
                        Wire("4ô0`Bob!a!b`c§dô"), To(1, Wire("8ôAna`a!b`c§dô"))},
        PrivateTextCase{"empty_text", PrivateRoom, 0, Wire("4ô0`Bob!"), To(1, Wire("8ôAna`"))},
        PrivateTextCase{"to_oneself", PrivateRoom, 1, Wire("4ô1`bob!me"), To(1, Wire("8ôBob`me"))},
        PrivateTextCase{"nick_holding_a_bang_is_cut_there", PrivateRoom, 0, Wire("4ô0`Hi!there!x"),
                        Nothing},
        PrivateTextCase{"nick_of_nobody_is_dropped", PrivateRoom, 0, Wire("4ô0`Zed!x"), Nothing},
        PrivateTextCase{"sender_slot_of_another_connection", PrivateRoom, 0, Wire("4ô1`Bob!x"),
                        Nothing},
        PrivateTextCase{"sender_slot_past_the_list", PrivateRoom, 0, Wire("4ô5`Bob!x"), Nothing},
        PrivateTextCase{"sender_that_never_joined_has_an_empty_nick", PrivateRoom, 4,
                        Wire("4ô4`Ana!x"), To(0, Wire("8ô`x"))},
        PrivateTextCase{"missing_grave_accent", PrivateRoom, 0, Wire("4ô0Bob!x"), Nothing},
        PrivateTextCase{"missing_bang", PrivateRoom, 0, Wire("4ô0`Bob"), Nothing},
        PrivateTextCase{"missing_bang_beats_a_bad_sender_slot", PrivateRoom, 0, Wire("4ôx`Bob"),
                        Nothing},
        PrivateTextCase{"bang_after_byte_255", PrivateRoom, 0,
                        Wire("4ô0`") + std::string(260, 'B') + "!x", Nothing},
        PrivateTextCase{"text_past_byte_255_is_whole", PrivateRoom, 0,
                        Wire("4ô0`Bob!") + std::string(300, 't'),
                        To(1, Wire("8ôAna`") + std::string(300, 't'))},
        PrivateTextCase{"sender_slot_not_a_number", PrivateRoom, 0, Wire("4ô?`Bob!x"), Nothing,
                        "'?' is not a valid integer value"},
        PrivateTextCase{"two_digit_sender_slot", Dozen, 10, Wire("4ô10`u11!hi"),
                        To(11, Wire("8ôU10`hi"))},
        PrivateTextCase{"sender_with_an_empty_nick", Nameless, 0, Wire("4ô0`Bob!hi"),
                        To(1, Wire("8ô`hi"))},
        PrivateTextCase{"target_slot_outside_the_list", OutOfStep, 0, Wire("4ô0`Dan!x"), Nothing,
                        "List index out of bounds (3)"}),
    support::RowName);

}  // namespace
}  // namespace velmira
