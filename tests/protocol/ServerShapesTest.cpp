// The catalogue of server messages: which codes the server sends and what each payload must hold.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "protocol/ServerMessages.h"
#include "protocol/ServerShapes.h"
#include "support/Fakes.h"

namespace velmira {
namespace {

using support::Hex;
using support::RowName;
using support::Wire;

// The code and payload are given apart, as PayloadFits takes them, so a row can pair a code with
// bytes that no builder would produce.
struct FitCase {
  const char* description;
  int code;
  // Only what follows the code's 0xF4. A further 0xF4 is payload, as in the nick_changed row,
  // whose payload begins with one.
  std::string payload;
  bool fits;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// FitCase. Without it a failing row would be printed as raw object bytes.
void PrintTo(const FitCase& row, std::ostream* out) { *out << row.description; }

class PayloadFitsTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(PayloadFitsTest, HoldsWhatItsCodeNeeds) {
  const auto& row = GetParam();
  EXPECT_EQ(PayloadFits(row.code, row.payload), row.fits)
      << "S" << row.code << " " << Hex(row.payload);
}

// Slot and count fields must be digits: for S5 "12§clave" fits and "1x§clave" does not, while the
// password may be empty or hold 0xA7. In S4 each entry needs its closing 0xA7, so "Ann§Bob" fails
// but an empty list fits. S8 and S12 do not accept each other's separator. Codes outside the
// catalogue fail even with an empty payload, which is what S17 requires.
INSTANTIATE_TEST_SUITE_P(
    Table, PayloadFitsTest,
    ::testing::Values(FitCase{"user_joined_takes_any_bytes", 2, Wire("Ann§`ô"), true},
                      FitCase{"moderation_on_takes_no_bytes", 13, "", true},
                      FitCase{"nick_list_of_entries", 4, Wire("Ann§Bob§"), true},
                      FitCase{"nick_list_empty", 4, "", true},
                      FitCase{"nick_list_with_an_unended_entry", 4, Wire("Ann§Bob"), false},
                      FitCase{"slot_assign", 5, Wire("12§clave"), true},
                      FitCase{"slot_assign_without_password", 5, Wire("0§"), true},
                      FitCase{"slot_assign_password_holds_section", 5, Wire("0§a§b"), true},
                      FitCase{"slot_assign_without_slot", 5, Wire("§clave"), false},
                      FitCase{"slot_assign_slot_not_digits", 5, Wire("1x§clave"), false},
                      FitCase{"slot_assign_without_section", 5, "12", false},
                      FitCase{"private_text_out", 8, Wire("Ann`hola"), true},
                      FitCase{"private_text_out_with_section_only", 8, Wire("Ann§hola"), false},
                      FitCase{"user_left", 10, Wire("3§2"), true},
                      FitCase{"user_left_without_count", 10, Wire("3§"), false},
                      FitCase{"user_left_count_not_digits", 10, Wire("3§2x"), false},
                      FitCase{"user_left_without_slot", 10, Wire("§2"), false},
                      FitCase{"nick_changed", 11, Wire("ô3§Bob"), true},
                      FitCase{"direct_text_out", 12, Wire("????§hola"), true},
                      FitCase{"direct_text_out_with_grave_only", 12, Wire("Ann`hola"), false},
                      FitCase{"signed_text_alt_out", 20, Wire("Ann§"), true},
                      FitCase{"moderation_off", 17, "", true},
                      FitCase{"moderation_off_with_a_byte", 17, " ", false},
                      FitCase{"bare_notice_out_with_bytes", 21, "Ann", false},
                      FitCase{"code_0_is_never_sent", 0, "", false},
                      FitCase{"code_1_is_never_sent", 1, "Ann", false},
                      FitCase{"code_9_is_never_sent", 9, "", false},
                      FitCase{"code_18_is_never_sent", 18, "", false},
                      FitCase{"code_22_is_never_sent", 22, "", false},
                      FitCase{"negative_code_is_never_sent", -5, "", false}),
    RowName);

// The builders and the catalogue agree: each built message fits its own code's shape.
TEST(ServerShapes, BuiltMessagesFitTheirShapes) {
  for (const std::string& message : {SlotAssignMessage(7, "clave"), UserLeftMessage(3, 12),
                                     ModerationOnMessage(""), ModerationOffMessage()}) {
    // The first 0xF4 ends the code; any later one would belong to the payload.
    const auto separator = message.find('\xF4');
    // Fatal, because npos + 1 wraps to 0 and the whole message would then be checked as its own
    // payload.
    ASSERT_NE(separator, std::string::npos) << Hex(message);
    // Read from the built bytes rather than written in the test, so a builder that emits the wrong
    // code is held to that code's shape.
    const int code = std::stoi(message.substr(0, separator));
    EXPECT_TRUE(PayloadFits(code, std::string_view(message).substr(separator + 1))) << Hex(message);
  }
}

}  // namespace
}  // namespace velmira
