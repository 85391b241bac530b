// Addressed relays and signed broadcasts (C7 to C14), driven through the dispatcher: every row
// names the room, the connection the command arrives on, and every byte each connection gets.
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
using support::RowName;
using support::To;
using support::ToEveryPosition;
using support::Wire;

// Three users; connection 3 never joined.
const Room Trio{{"Ana", "Bob", "Cleo"}, 4};
// Slots 1 and 2 hold nicks that differ only in case.
const Room Twins{{"Ana", "BOB", "bob"}, 3};
// Every slot taken: two-digit sender slots up to 99.
const Room Full{NumberedNicks(100), 100};
// The user at slot 0 has an empty nick.
const Room Nameless{{"", "Bob"}, 2};
// The registry holds one user more than the list holds connections.
const Room OutOfStep{{"Ana", "Bob", "Cleo", "Dan"}, 3};
// Nicks that only C14 can address whatever they hold.
const Room OddNick{{"Ana", Wire("x§yæz£w`!?ô")}, 2};
// The 300-byte nick is longer than the 255 bytes within which the other relays must find their
// separators. C14 has no separator to search for, so its row sends 300 capital N bytes and still
// reaches position 1.
const Room LongNick{{"Ana", std::string(300, 'n')}, 2};
// With an empty nick at slot 2, a C14 that carries no nick at all has someone to match and goes to
// position 2. The same bytes sent in Trio, where every nick has text, are delivered to nobody.
const Room EmptyNickAtTwo{{"Ana", "Bob", ""}, 3};

// One row is a whole scenario. Rows are filled in by position, so the field order is part of every
// table below, and the failure text stays last because most rows leave it out.
struct RelayCase {
  const char* description;
  Room room;
  // Independent of the slot written in the message. Rows make the two differ on purpose, as when
  // position 0 sends "7ô2§Bobæhi" and the relay is dropped because slot 2 is not its own.
  int from;  // position of the connection the command arrives on
  std::string message;
  // Compared as a whole vector, so a missing send, an extra one or a change of order fails the
  // row. A dropped message is written as Nothing, which demands that no connection gets a byte.
  std::vector<Delivery> expected;
  // Leaving this out is itself a check: the row then requires that handling the message raises no
  // Failure. That is how a silent drop is told apart from a message that fails to convert.
  std::string failure = "";  // the Failure text, or empty when none is raised
};
// GoogleTest builds a new fixture object for each row, so the ports and the recorded deliveries
// start afresh. The protected base still lets the test body hand itself to SeatRoom as a
// ProtocolFixture.
class RelayTest : public ::testing::TestWithParam<RelayCase>, protected ProtocolFixture {};

TEST_P(RelayTest, SendsExactlyTheExpectedBytes) {
  const auto& c = GetParam();
  support::SeatRoom(*this, c.room);
  EXPECT_EQ(
      FailureTextOf([&] { HandleMessage(ports, c.message, connections.ConnectionAt(c.from)); }),
      c.failure);
  EXPECT_EQ(Deliveries(connections), c.expected);
  EXPECT_TRUE(connections.Waited().empty());
}

INSTANTIATE_TEST_SUITE_P(
    DirectText, RelayTest,
    ::testing::Values(
        RelayCase{"named", Trio, 0, Wire("7ô0§Bobæhola"), To(1, Wire("12ôAna§hola"))},
        RelayCase{"anonymous_gives_four_question_marks", Trio, 0, Wire("7ô?§Bobæhola"),
                  To(1, Wire("12ô????§hola"))},
        RelayCase{"first_byte_decides_anonymous_whatever_follows", Trio, 0, Wire("7ô?5§Bobæhi"),
                  To(1, Wire("12ô????§hi"))},
        RelayCase{"anonymous_from_a_connection_that_never_joined", Trio, 3, Wire("7ô?§Anaæhi"),
                  To(0, Wire("12ô????§hi"))},
        RelayCase{"blank_blanks_label_and_text", Trio, 0, Wire("7ô`§Bobædropped"),
                  To(1, "\x31\x32\xF4\xE6\xA7\xE6")},
        RelayCase{"blank_ignores_the_rest_of_the_field", Trio, 0, Wire("7ô`3§Bobæx"),
                  To(1, "\x31\x32\xF4\xE6\xA7\xE6")},
        RelayCase{"digits_then_question_mark_is_read_as_a_number", Trio, 0, Wire("7ô0?§Bobæhi"),
                  Nothing, "'0?' is not a valid integer value"},
        RelayCase{"empty_sender_field", Trio, 0, Wire("7ô§Bobæhi"), Nothing,
                  "'' is not a valid integer value"},
        RelayCase{"sender_slot_not_a_number", Trio, 0, Wire("7ôx§Bobæhi"), Nothing,
                  "'x' is not a valid integer value"},
        RelayCase{"only_the_first_ae_splits", Trio, 0, Wire("7ô0§Bobæa§bæc£dô"),
                  To(1, Wire("12ôAna§a§bæc£dô"))},
        RelayCase{"target_case_folded", Trio, 2, Wire("7ô2§bOBæhi"), To(1, Wire("12ôCleo§hi"))},
        RelayCase{"lower_of_two_matching_slots", Twins, 0, Wire("7ô0§Bobæhi"),
                  To(1, Wire("12ôAna§hi"))},
        RelayCase{"to_oneself", Trio, 1, Wire("7ô1§bobæhi"), To(1, Wire("12ôBob§hi"))},
        RelayCase{"nick_of_nobody_is_dropped", Trio, 0, Wire("7ô0§Zedæhi"), Nothing},
        RelayCase{"sender_slot_of_another_connection", Trio, 0, Wire("7ô2§Bobæhi"), Nothing},
        RelayCase{"sender_slot_past_the_list", Trio, 0, Wire("7ô4§Bobæhi"), Nothing},
        RelayCase{"missing_section", Trio, 0, Wire("7ô0Bobæhi"), Nothing},
        RelayCase{"missing_ae", Trio, 0, Wire("7ô0§Bob"), Nothing},
        RelayCase{"ae_after_byte_255", Trio, 0, Wire("7ô0§") + std::string(260, 'B') + Wire("æhi"),
                  Nothing},
        RelayCase{"text_past_byte_255_is_whole", Trio, 0, Wire("7ô0§Bobæ") + std::string(300, 't'),
                  To(1, Wire("12ôAna§") + std::string(300, 't'))},
        RelayCase{"two_digit_sender_slot", Full, 10, Wire("7ô10§u1æhi"), To(1, Wire("12ôU10§hi"))},
        RelayCase{"highest_sender_slot", Full, 99, Wire("7ô99§U0æhi"), To(0, Wire("12ôU99§hi"))},
        RelayCase{"sender_with_an_empty_nick", Nameless, 0, Wire("7ô0§Bobæhi"),
                  To(1, Wire("12ô§hi"))},
        RelayCase{"target_slot_outside_the_list", OutOfStep, 0, Wire("7ô0§Danæhi"), Nothing,
                  "List index out of bounds (3)"}),
    support::RowName);

INSTANTIATE_TEST_SUITE_P(
    SenderNotice, RelayTest,
    ::testing::Values(
        RelayCase{"named", Trio, 0, Wire("8ô0§Bob"), To(1, Wire("14ôAna"))},
        RelayCase{"anonymous_gives_three_question_marks", Trio, 0, Wire("8ô?§Bob"),
                  To(1, Wire("14ô???"))},
        RelayCase{"last_byte_decides_digits_then_question_mark", Trio, 0, Wire("8ô12?§Bob"),
                  To(1, Wire("14ô???"))},
        RelayCase{"anonymous_from_a_connection_that_never_joined", Trio, 3, Wire("8ô?§Ana"),
                  To(0, Wire("14ô???"))},
        RelayCase{"question_mark_then_digit_is_read_as_a_number", Trio, 0, Wire("8ô?5§Bob"),
                  Nothing, "'?5' is not a valid integer value"},
        RelayCase{"grave_accent_is_no_blank_here", Trio, 0, Wire("8ô`§Bob"), Nothing,
                  "'`' is not a valid integer value"},
        RelayCase{"empty_sender_field", Trio, 0, Wire("8ô§Bob"), Nothing,
                  "'' is not a valid integer value"},
        RelayCase{"lower_of_two_matching_slots", Twins, 0, Wire("8ô0§bob"), To(1, Wire("14ôAna"))},
        RelayCase{"nick_of_nobody_is_dropped", Trio, 0, Wire("8ô0§Zed"), Nothing},
        RelayCase{"sender_slot_of_another_connection", Trio, 0, Wire("8ô1§Bob"), Nothing},
        RelayCase{"negative_sender_slot", Trio, 0, Wire("8ô-1§Bob"), Nothing},
        RelayCase{"missing_section", Trio, 0, Wire("8ô0Bob"), Nothing},
        // Leading blanks convert, so only the 255-byte limit keeps this from being relayed.
        RelayCase{"section_after_byte_255", Trio, 0,
                  Wire("8ô") + std::string(260, ' ') + Wire("0§Bob"), Nothing},
        RelayCase{"two_digit_sender_slot", Full, 42, Wire("8ô42§U7"), To(7, Wire("14ôU42"))},
        RelayCase{"sender_with_an_empty_nick", Nameless, 0, Wire("8ô0§Bob"), To(1, "\x31\x34\xF4")},
        RelayCase{"target_slot_outside_the_list", OutOfStep, 0, Wire("8ô0§Dan"), Nothing,
                  "List index out of bounds (3)"}),
    support::RowName);

INSTANTIATE_TEST_SUITE_P(
    SignedBroadcast, RelayTest,
    ::testing::Values(
        RelayCase{"named_to_everyone_sender_and_never_joined_included", Trio, 0, Wire("9ô0§hola"),
                  ToEveryPosition(4, Wire("15ôAna§hola"))},
        RelayCase{"anonymous_from_a_connection_that_never_joined", Trio, 3, Wire("9ô?§hi"),
                  ToEveryPosition(4, Wire("15ô???§hi"))},
        RelayCase{"last_byte_decides_digits_then_question_mark", Trio, 0, Wire("9ô7?§hi"),
                  ToEveryPosition(4, Wire("15ô???§hi"))},
        RelayCase{"question_mark_then_digit_reaches_nobody", Trio, 0, Wire("9ô?7§hi"), Nothing,
                  "'?7' is not a valid integer value"},
        RelayCase{"sender_slot_not_a_number_reaches_nobody", Trio, 0, Wire("9ôx§hi"), Nothing,
                  "'x' is not a valid integer value"},
        RelayCase{"further_sections_stay_in_text", Trio, 2, Wire("9ô2§a§bæc£"),
                  ToEveryPosition(4, Wire("15ôCleo§a§bæc£"))},
        RelayCase{"empty_text", Trio, 1, Wire("9ô1§"), ToEveryPosition(4, Wire("15ôBob§"))},
        RelayCase{"sender_slot_of_another_connection", Trio, 0, Wire("9ô1§hi"), Nothing},
        RelayCase{"sender_slot_past_the_list", Trio, 0, Wire("9ô4§hi"), Nothing},
        RelayCase{"missing_section", Trio, 0, Wire("9ô0hi"), Nothing},
        RelayCase{"highest_sender_slot", Full, 99, Wire("9ô99§hi"),
                  ToEveryPosition(100, Wire("15ôU99§hi"))},
        RelayCase{"sender_with_an_empty_nick", Nameless, 0, Wire("9ô0§hi"),
                  ToEveryPosition(2, Wire("15ô§hi"))}),
    support::RowName);

INSTANTIATE_TEST_SUITE_P(
    BlankableNotice, RelayTest,
    ::testing::Values(
        RelayCase{"named", Trio, 0, Wire("10ô0§Bob"), To(1, Wire("16ôAna"))},
        RelayCase{"anonymous_gives_three_question_marks", Trio, 0, Wire("10ô?§Bob"),
                  To(1, Wire("16ô???"))},
        RelayCase{"blank_gives_ae_alone", Trio, 0, Wire("10ô`§Bob"), To(1, "\x31\x36\xF4\xE6")},
        RelayCase{"last_byte_decides_digit_then_grave_accent", Trio, 0, Wire("10ô5`§Bob"),
                  To(1, "\x31\x36\xF4\xE6")},
        RelayCase{"last_byte_decides_digit_then_question_mark", Trio, 0, Wire("10ô5?§Bob"),
                  To(1, Wire("16ô???"))},
        RelayCase{"question_mark_then_digit_is_read_as_a_number", Trio, 0, Wire("10ô?5§Bob"),
                  Nothing, "'?5' is not a valid integer value"},
        RelayCase{"grave_accent_then_digit_is_read_as_a_number", Trio, 0, Wire("10ô`5§Bob"),
                  Nothing, "'`5' is not a valid integer value"},
        RelayCase{"empty_sender_field", Trio, 0, Wire("10ô§Bob"), Nothing,
                  "'' is not a valid integer value"},
        RelayCase{"target_case_folded", Trio, 0, Wire("10ô0§CLEO"), To(2, Wire("16ôAna"))},
        RelayCase{"nick_of_nobody_is_dropped", Trio, 0, Wire("10ô`§Zed"), Nothing},
        RelayCase{"sender_slot_of_another_connection", Trio, 0, Wire("10ô2§Bob"), Nothing},
        RelayCase{"missing_section", Trio, 0, Wire("10ô`Bob"), Nothing},
        RelayCase{"two_digit_sender_slot", Full, 10, Wire("10ô10§U99"), To(99, Wire("16ôU10"))},
        RelayCase{"sender_with_an_empty_nick", Nameless, 0, Wire("10ô0§Bob"),
                  To(1, "\x31\x36\xF4")},
        RelayCase{"target_slot_outside_the_list", OutOfStep, 0, Wire("10ô?§Dan"), Nothing,
                  "List index out of bounds (3)"}),
    support::RowName);

INSTANTIATE_TEST_SUITE_P(
    SignedText, RelayTest,
    ::testing::Values(
        RelayCase{"named", Trio, 0, Wire("12ô0æBob§hola"), To(1, Wire("19ôAna§hola"))},
        RelayCase{"only_the_first_ae_and_section_split", Trio, 0, Wire("12ô0æBob§a§bæc£d"),
                  To(1, Wire("19ôAna§a§bæc£d"))},
        RelayCase{"lower_of_two_matching_slots", Twins, 2, Wire("12ô2æBob§hi"),
                  To(1, Wire("19ôbob§hi"))},
        RelayCase{"question_mark_is_no_anonymous_form", Trio, 0, Wire("12ô?æBob§hi"), Nothing,
                  "'?' is not a valid integer value"},
        RelayCase{"nick_of_nobody_is_dropped", Trio, 0, Wire("12ô0æZed§hi"), Nothing},
        RelayCase{"sender_slot_of_another_connection", Trio, 0, Wire("12ô1æBob§hi"), Nothing},
        RelayCase{"missing_ae", Trio, 0, Wire("12ô0Bob§hi"), Nothing},
        RelayCase{"missing_section", Trio, 0, Wire("12ô0æBob"), Nothing},
        RelayCase{"missing_section_drops_before_a_bad_sender_slot", Trio, 0, Wire("12ôxæBob"),
                  Nothing},
        RelayCase{"section_after_byte_255", Trio, 0,
                  Wire("12ô0æ") + std::string(260, 'B') + Wire("§hi"), Nothing},
        RelayCase{"two_digit_sender_slot", Full, 10, Wire("12ô10æU3§hi"), To(3, Wire("19ôU10§hi"))},
        RelayCase{"sender_with_an_empty_nick", Nameless, 0, Wire("12ô0æBob§hi"),
                  To(1, Wire("19ô§hi"))},
        RelayCase{"target_slot_outside_the_list", OutOfStep, 0, Wire("12ô0æDan§hi"), Nothing,
                  "List index out of bounds (3)"}),
    support::RowName);

INSTANTIATE_TEST_SUITE_P(
    SignedTextAlt, RelayTest,
    ::testing::Values(
        RelayCase{"named_relayed_with_section", Trio, 0, Wire("13ô0æBob£hola"),
                  To(1, Wire("20ôAna§hola"))},
        RelayCase{"pounds_and_sections_stay_in_text", Trio, 0, Wire("13ô0æBob£a£b§cæ"),
                  To(1, Wire("20ôAna§a£b§cæ"))},
        RelayCase{"sender_slot_not_a_number", Trio, 0, Wire("13ô?æBob£hi"), Nothing,
                  "'?' is not a valid integer value"},
        RelayCase{"nick_of_nobody_is_dropped", Trio, 0, Wire("13ô0æZed£hi"), Nothing},
        RelayCase{"sender_slot_of_another_connection", Trio, 0, Wire("13ô1æBob£hi"), Nothing},
        RelayCase{"missing_ae", Trio, 0, Wire("13ô0Bob£hi"), Nothing},
        RelayCase{"section_is_no_pound", Trio, 0, Wire("13ô0æBob§hi"), Nothing},
        RelayCase{"missing_pound_drops_before_a_bad_sender_slot", Trio, 0, Wire("13ôxæBob§hi"),
                  Nothing},
        RelayCase{"highest_sender_slot", Full, 99, Wire("13ô99æu0£hi"), To(0, Wire("20ôU99§hi"))},
        RelayCase{"sender_with_an_empty_nick", Nameless, 0, Wire("13ô0æBob£hi"),
                  To(1, Wire("20ô§hi"))},
        RelayCase{"target_slot_outside_the_list", OutOfStep, 0, Wire("13ô0æDan£hi"), Nothing,
                  "List index out of bounds (3)"}),
    support::RowName);

INSTANTIATE_TEST_SUITE_P(
    BareNotice, RelayTest,
    ::testing::Values(RelayCase{"prefix_alone", Trio, 0, Wire("14ôBob"), To(1, "\x32\x31\xF4")},
                      RelayCase{"from_a_connection_that_never_joined", Trio, 3, Wire("14ôana"),
                                To(0, Wire("21ô"))},
                      RelayCase{"to_oneself", Trio, 1, Wire("14ôBOB"), To(1, Wire("21ô"))},
                      RelayCase{"nick_holding_every_separator", OddNick, 0, Wire("14ôX§yæZ£W`!?ô"),
                                To(1, Wire("21ô"))},
                      RelayCase{"nick_past_byte_255", LongNick, 0,
                                Wire("14ô") + std::string(300, 'N'), To(1, Wire("21ô"))},
                      RelayCase{"empty_nick_finds_an_empty_nick", EmptyNickAtTwo, 0, Wire("14ô"),
                                To(2, Wire("21ô"))},
                      RelayCase{"empty_nick_of_nobody", Trio, 0, Wire("14ô"), Nothing},
                      RelayCase{"lower_of_two_matching_slots", Twins, 0, Wire("14ôBob"),
                                To(1, Wire("21ô"))},
                      RelayCase{"nick_of_nobody_is_dropped", Trio, 0, Wire("14ôZed"), Nothing},
                      RelayCase{"target_slot_outside_the_list", OutOfStep, 0, Wire("14ôdan"),
                                Nothing, "List index out of bounds (3)"}),
    support::RowName);

// The label is taken once, before the first send: a connection closed inside a send (which moves
// the registry's slots down) changes neither the label nor the positions still to come.
TEST(SignedBroadcastNestedDisconnectTest, LabelAndLoopSurviveAConnectionClosedInsideASend) {
  ProtocolFixture f;
  support::SeatRoom(f, Trio);
  bool closed = false;
  f.connections.onSend = [&](int position) {
    if (position == 0 && !closed) {
      closed = true;
      ClientDisconnected(f.ports, f.connections.ids[1]);
    }
  };
  HandleMessage(f.ports, Wire("9ô2§hi"), f.connections.ids[2]);
  std::vector<Delivery> broadcast;
  for (const auto& delivery : Deliveries(f.connections)) {
    if (delivery.bytes.starts_with(Wire("15ô"))) broadcast.push_back(delivery);
  }
  EXPECT_EQ(broadcast, ToEveryPosition(4, Wire("15ôCleo§hi")));
  EXPECT_EQ(NickTable[1], "Cleo");  // the nested disconnect did move the sender's slot
}

}  // namespace
}  // namespace velmira
