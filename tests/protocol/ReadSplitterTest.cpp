// Cutting a read into the commands it holds: before each later command that names the reading
// connection's slot (or a marker) where its sender goes, and nowhere in text that only looks
// like a command.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "protocol/ReadSplitter.h"
#include "support/Fakes.h"
#include "support/Printing.h"

namespace velmira {
namespace {

using support::Hex;
using support::PrintTo;
using support::Wire;

struct SplitCase {
  const char* description;
  int ownSlot;
  std::vector<std::string> parts;  // the read is these, back to back
  int earlierSlot = -1;            // the number told before the latest S5, still accepted
};

std::string Joined(const std::vector<std::string>& parts) {
  std::string read;
  for (const auto& part : parts) read += part;
  return read;
}

std::string Shown(const std::vector<std::string>& parts) {
  std::string shown;
  for (const auto& part : parts) shown += "[" + Hex(part) + "] ";
  return shown;
}

class SplitMergedCommandsTest : public ::testing::TestWithParam<SplitCase> {};

// Whole byte strings per part, and each part a view into the read itself, back to back.
TEST_P(SplitMergedCommandsTest, CutsBeforeEachLaterCommandOnly) {
  const auto& c = GetParam();
  const std::string read = Joined(c.parts);
  const auto parts = SplitMergedCommands(read, c.ownSlot, c.earlierSlot);

  std::vector<std::string> got(parts.begin(), parts.end());
  EXPECT_EQ(got, c.parts) << "expected " << Shown(c.parts) << "\n     got " << Shown(got);

  const char* next = read.data();
  for (std::string_view part : parts) {
    EXPECT_EQ(part.data(), next) << "parts must be consecutive views into the read";
    next = part.data() + part.size();
  }
  EXPECT_EQ(next, read.data() + read.size());
}

// The bytes a client sends, written as their glyphs.
const std::string PrivateToBob = Wire("4ô0`bob!only for bob");

INSTANTIATE_TEST_SUITE_P(
    Cuts, SplitMergedCommandsTest,
    ::testing::Values(
        SplitCase{"public_then_private", 0, {Wire("2ôhola"), PrivateToBob}},
        SplitCase{"two_private_texts", 0, {PrivateToBob, Wire("4ô0`eve!and for eve")}},
        SplitCase{"private_right_after_an_empty_public_text", 0, {Wire("2ô"), PrivateToBob}},
        SplitCase{"profile_query_after_text", 0, {Wire("2ôquién es"), Wire("3ô0`bob")}},
        SplitCase{"nick_change_after_text", 0, {Wire("2ôme cambio"), Wire("6ô0§nick")}},
        SplitCase{"signed_broadcast_after_text", 0, {Wire("2ôhola"), Wire("9ô0§hi")}},
        SplitCase{"direct_text_named", 0, {Wire("2ôhola"), Wire("7ô0§bobæhi")}},
        SplitCase{"sender_notice_named", 0, {Wire("2ôhola"), Wire("8ô0§bob")}},
        SplitCase{"blankable_notice_named", 0, {Wire("2ôhola"), Wire("10ô0§bob")}},
        // The code's first digit may follow a digit of the text: "512" is no code, "12" is.
        SplitCase{"signed_text_after_a_digit", 0, {Wire("2ôa las 5"), Wire("12ô0æbob§hi")}},
        SplitCase{"signed_text_alt_after_a_digit", 0, {Wire("2ôpiso 1"), Wire("13ô0æbob£hi")}},
        // "13ô0`" is no C13 (its slot ends in 0xE6), but "3ô0`" is a C3.
        SplitCase{"profile_query_after_a_1", 0, {Wire("2ôcuarto 1"), Wire("3ô0`bob")}},
        SplitCase{"private_after_a_sign", 0, {Wire("2ôtemperatura -"), PrivateToBob}},
        SplitCase{"anonymous_direct_text", 0, {Wire("2ôhola"), Wire("7ô?§bobæhi")}},
        SplitCase{"blank_direct_text", 0, {Wire("2ôhola"), Wire("7ô`§bobæhi")}},
        SplitCase{"anonymous_sender_notice", 0, {Wire("2ôhola"), Wire("8ô?§bob")}},
        SplitCase{"anonymous_blankable_notice", 0, {Wire("2ôhola"), Wire("10ô?§bob")}},
        SplitCase{"blank_blankable_notice", 0, {Wire("2ôhola"), Wire("10ô`§bob")}},
        SplitCase{"marker_cuts_for_another_slot", 5, {Wire("2ôhola"), Wire("8ô?§bob")}},
        SplitCase{"marker_cuts_without_a_slot", -1, {Wire("2ôhola"), Wire("10ô`§bob")}},
        SplitCase{"two_digit_own_slot", 17, {Wire("2ôhola"), Wire("4ô17`bob!hi")}},
        SplitCase{"three_commands", 0, {Wire("2ôhola"), PrivateToBob, Wire("6ô0§nick")}},
        SplitCase{"after_a_leading_separator", 0, {Wire("ô"), PrivateToBob}},
        // The later command's own payload may hold 0xF4 bytes and further commands.
        SplitCase{
            "separators_inside_a_later_payload", 0, {Wire("2ôhola"), Wire("4ô0`bob!vôs 2ôx")}},
        SplitCase{
            "command_inside_a_later_payload", 3, {Wire("2ôa"), Wire("4ô3`b!4ô"), Wire("4ô3`c!")}},
        SplitCase{"marker_at_the_very_end", 0, {Wire("2ôhola"), Wire("8ô?§")}},
        // A client renumbered from 2 to 1 that has not yet read its S5 still writes 2.
        SplitCase{
            "private_with_the_earlier_slot", 1, {Wire("2ôhi all"), Wire("4ô2`bob!secret")}, 2},
        SplitCase{"earlier_slot_then_the_new_one",
                  1,
                  {Wire("4ô2`bob!a"), Wire("4ô1`bob!b"), Wire("12ô2æbob§c")},
                  2}),
    support::RowName);

INSTANTIATE_TEST_SUITE_P(
    Whole, SplitMergedCommandsTest,
    ::testing::Values(
        SplitCase{"one_command", 0, {PrivateToBob}}, SplitCase{"empty_read", 0, {""}},
        SplitCase{"no_code_separator", 0, {"4 0`bob!hi"}},
        SplitCase{"another_users_slot", 0, {Wire("2ôhola4ô1`bob!only for bob")}},
        SplitCase{"slot_without_its_separator", 0, {Wire("2ôhola 4ô0 bob")}},
        SplitCase{"separator_of_another_command", 0, {Wire("2ôa 4ô0§b 6ô0`c 12ô0§d 3ô0æe")}},
        SplitCase{"leave_never_cuts", 0, {Wire("2ôadiós 5ô0")}},
        SplitCase{"text_about_codes", 0, {Wire("2ôel 4ô0 y 3ô de 12ôx")}},
        SplitCase{"join_never_cuts", 0, {Wire("2ôhola1ô0`Bob!PC")}},
        SplitCase{"public_text_never_cuts", 0, {Wire("2ôhola2ô0`yo")}},
        SplitCase{"bare_notice_never_cuts", 0, {Wire("2ôhola14ô0§bob")}},
        SplitCase{"code_11_never_cuts", 0, {Wire("2ôhola11ô0§bob")}},
        SplitCase{"code_0_never_cuts", 0, {Wire("2ôhola0ô?§bob")}},
        SplitCase{"leading_zero_in_the_slot", 0, {Wire("2ôhola4ô00`bob!hi")}},
        SplitCase{"own_slot_is_a_prefix_of_the_slot", 1, {Wire("2ôhola4ô17`bob!hi")}},
        SplitCase{"slot_is_a_prefix_of_the_own_slot", 17, {Wire("2ôhola4ô1`bob!hi")}},
        SplitCase{"named_form_without_a_slot", -1, {Wire("2ôhola4ô0`bob!hi")}},
        SplitCase{"neither_the_slot_nor_the_earlier_one", 1, {Wire("2ôhola4ô3`bob!hi")}, 2},
        SplitCase{"candidate_before_the_first_separator", 0, {Wire("4ô0`bob!hi")}},
        SplitCase{"two_digit_code_before_the_first_separator", 0, {Wire("12ô0æbob§hi")}},
        SplitCase{"candidate_overlapping_the_first_separator", 0, {Wire("3ô0`ana")}},
        // A marker must make up the whole sender field and be followed at once by 0xA7.
        SplitCase{"anonymous_marker_then_more", 0, {Wire("2ôhola7ô?x§bobæhi")}},
        SplitCase{"anonymous_marker_after_digits", 0, {Wire("2ôhola8ô3?§bob")}},
        SplitCase{"anonymous_marker_without_separator", 0, {Wire("2ôqué8ô?")}},
        SplitCase{"blank_marker_for_sender_notice", 0, {Wire("2ôhola8ô`§bob")}},
        SplitCase{"anonymous_marker_for_private_text", 0, {Wire("2ôhola4ô?§bob")}},
        SplitCase{"anonymous_marker_for_signed_text", 0, {Wire("2ôhola12ô?§bob")}},
        // An anonymous broadcast reaches everyone, as the text it is merged into does.
        SplitCase{"anonymous_signed_broadcast", 0, {Wire("2ôhola9ô?§hi")}}),
    support::RowName);

// The cut positions found the slow way: every start after the first 0xF4 that opens one of the
// cut codes with its sender field.
std::vector<std::size_t> CutsByBruteForce(const std::string& read, int ownSlot, int earlierSlot) {
  struct Form {
    std::string code;
    char separator;
    bool anonymous, blank;
  };
  const std::vector<Form> forms = {
      {"3", '`', false, false},   {"4", '`', false, false},     {"6", '\xA7', false, false},
      {"7", '\xA7', true, true},  {"8", '\xA7', true, false},   {"9", '\xA7', false, false},
      {"10", '\xA7', true, true}, {"12", '\xE6', false, false}, {"13", '\xE6', false, false}};
  std::vector<std::size_t> cuts;
  const std::size_t first = read.find('\xF4');
  if (first == std::string::npos) return cuts;
  for (std::size_t start = first + 1; start < read.size(); ++start) {
    const std::string rest = read.substr(start);
    for (const auto& form : forms) {
      const std::string opening = form.code + '\xF4';
      if (!rest.starts_with(opening)) continue;
      const std::string sender = rest.substr(opening.size());
      const auto names = [&](int slot) {
        return slot >= 0 && sender.starts_with(std::to_string(slot) + form.separator);
      };
      if (names(ownSlot) || names(earlierSlot) || (form.anonymous && sender.starts_with("?\xA7")) ||
          (form.blank && sender.starts_with("`\xA7"))) {
        cuts.push_back(start);
      }
    }
  }
  return cuts;
}

// Random reads pieced together from codes, slots, markers and separators, against the slow way.
TEST(SplitMergedCommandsPropertyTest, CutsWhereTheSlowWayDoes) {
  const std::vector<std::string> pieces = {
      // codes with their separator
      Wire("1ô"), Wire("2ô"), Wire("3ô"), Wire("4ô"), Wire("7ô"), Wire("8ô"), Wire("10ô"),
      Wire("12ô"), Wire("13ô"), Wire("14ô"),
      // sender fields with the bytes that end them
      "0`", Wire("0§"), Wire("0æ"), "17`", Wire("17§"), Wire("1æ"), Wire("?§"), Wire("`§"), "00`",
      // filler
      "?", "`", "1", "7", "a", Wire("ô")};
  const std::vector<int> slots = {-1, 0, 1, 7, 17};
  std::mt19937 random(20261215);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<std::size_t> pickSlot(0, slots.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  int readsWithCuts = 0;
  for (int round = 0; round < 50000; ++round) {
    std::string read;
    for (int i = length(random); i > 0; --i) read += pieces[pick(random)];
    const int ownSlot = slots[pickSlot(random)];
    const int earlierSlot = slots[pickSlot(random)];
    const auto parts = SplitMergedCommands(read, ownSlot, earlierSlot);
    ASSERT_FALSE(parts.empty());
    std::vector<std::size_t> cuts;
    std::size_t offset = 0;
    for (std::string_view part : parts) {
      ASSERT_EQ(part.data(), read.data() + offset) << Hex(read);
      if (offset > 0) cuts.push_back(offset);
      offset += part.size();
    }
    ASSERT_EQ(offset, read.size()) << Hex(read);
    ASSERT_EQ(cuts, CutsByBruteForce(read, ownSlot, earlierSlot))
        << "own slot " << ownSlot << ", earlier " << earlierSlot << ": " << Hex(read);
    if (!cuts.empty()) ++readsWithCuts;
  }
  EXPECT_GT(readsWithCuts, 1000);  // the pieces make cuts common enough to be exercised
}

}  // namespace
}  // namespace velmira
