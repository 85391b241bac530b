// The read event: the code before the first 0xF4 picks the handler; everything read at once is
// one message.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/Commands.h"
#include "protocol/Dispatcher.h"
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
using support::ToEveryPosition;
using support::Wire;

// A null `expected` means the code has no handler. Handlers are compared by pointer, so a code
// wired to the wrong function fails here even if the two functions behave alike.
struct TableCase {
  const char* description;
  int code;
  CommandHandler expected;
};

// No protocol fixture is needed: the lookup takes the code alone, and no handler is run.
class DispatchTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(DispatchTableTest, MapsEachCodeToItsHandler) {
  EXPECT_EQ(HandlerFor(GetParam().code), GetParam().expected);
}

// The rows cover both sides of the range 1 to 14 and the hole at 11. The int extremes require the
// lookup to cope with any int, not just codes near the table.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchTableTest,
    ::testing::Values(
        TableCase{"zero_has_none", 0, nullptr}, TableCase{"join", 1, Join},
        TableCase{"public_text", 2, PublicText}, TableCase{"profile_query", 3, ProfileQuery},
        TableCase{"private_text", 4, PrivateText}, TableCase{"leave", 5, Leave},
        TableCase{"nick_change", 6, NickChange}, TableCase{"direct_text", 7, DirectText},
        TableCase{"sender_notice", 8, SenderNotice},
        TableCase{"signed_broadcast", 9, SignedBroadcast},
        TableCase{"blankable_notice", 10, BlankableNotice},
        TableCase{"eleven_has_none", 11, nullptr}, TableCase{"signed_text", 12, SignedText},
        TableCase{"signed_text_alt", 13, SignedTextAlt}, TableCase{"bare_notice", 14, BareNotice},
        TableCase{"fifteen_has_none", 15, nullptr}, TableCase{"minus_one_has_none", -1, nullptr},
        TableCase{"int_min_has_none", INT_MIN, nullptr},
        TableCase{"int_max_has_none", INT_MAX, nullptr}),
    support::RowName);

// Two clients connected and nothing sent yet; C2 makes dispatch visible, since it reaches every
// connection as S3 with the payload byte for byte.
class ReadEventFixture : public support::ProtocolFixture, public ::testing::Test {
 protected:
  // The clear comes after both connects because each one sends the newcomer its S5, which would
  // otherwise show up in the comparisons of sends.
  ReadEventFixture() {
    first = Connect();
    Connect();
    connections.sent.clear();
  }
  // Nothing sent and the registry as it was.
  void ExpectNothingHappened() {
    EXPECT_EQ(Deliveries(connections), std::vector<Delivery>{});
    EXPECT_EQ(NextSlot, 0);
    // Both connections from the constructor are still counted, so a dropped message must not
    // disconnect its sender either.
    EXPECT_EQ(ConnectionCount, 2);
    EXPECT_TRUE(lists.nicks.empty());
    // ASSERT stops at the first slot that differs, and the streamed number names it. It leaves
    // only this helper; the calling test runs on.
    for (int slot = 0; slot < MaxSlots; ++slot) ASSERT_EQ(NickTable[slot], "") << slot;
  }
  // An id, not a list position: Receive needs it to say which connection the bytes came from.
  ConnectionId first = 0;
};

// Blanks before a code, so that its 0xF4 lands on the 1-based `separatorPosition`.
std::string CodeEndingAt(Position separatorPosition, const std::string& code) {
  // The extra 1 leaves room for the separator itself: for 255 and "2" this gives 253 blanks, the
  // digit at 254 and 0xF4 at 255. The position must exceed the code's length, or the unsigned
  // subtraction wraps.
  return std::string(static_cast<std::size_t>(separatorPosition) - 1 - code.size(), ' ') + code +
         Wire("ô");
}

struct ReadCase {
  const char* description;
  std::string message;
  // The S3 that every connection receives, or nothing: the message is dropped.
  std::optional<std::string> broadcast;
};

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ReadEventTest : public ReadEventFixture, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadEventTest, DispatchesOrDrops) {
  const auto& c = GetParam();
  // A dropped message must also raise no Failure, since an exception that escapes from here fails
  // the test.
  Receive(first, c.message);
  if (c.broadcast) {
    EXPECT_EQ(Deliveries(connections), ToEveryPosition(2, *c.broadcast)) << Hex(c.message);
  } else {
    ExpectNothingHappened();
  }
}

// An empty payload still broadcasts the bare prefix, which differs from nullopt. The rows for 255
// and 256 differ by one blank, so only the separator's position decides. Code 257 would become 1,
// a join, if it were cut to one byte.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadEventTest,
    ::testing::Values(
        ReadCase{"plain", Wire("2ôhi"), Wire("3ôhi")},
        ReadCase{"leading_zero", Wire("02ôhi"), Wire("3ôhi")},
        ReadCase{"leading_blank", Wire(" 2ôhi"), Wire("3ôhi")},
        ReadCase{"hex_code", Wire("$2ôhi"), Wire("3ôhi")},
        ReadCase{"empty_payload", Wire("2ô"), Wire("3ô")},
        // Two commands read at once are one message: the second is payload of the first.
        ReadCase{"two_commands_in_one_read", Wire("2ôhi2ôyo"), Wire("3ôhi2ôyo")},
        ReadCase{"only_the_first_separator_ends_the_code", Wire("2ôaôbô"), Wire("3ôaôbô")},
        ReadCase{"payload_beyond_255_bytes", Wire("2ô") + std::string(1000, 'z'),
                 Wire("3ô") + std::string(1000, 'z')},
        ReadCase{"separator_at_255", CodeEndingAt(255, "2") + "tail", Wire("3ôtail")},
        ReadCase{"separator_at_256", CodeEndingAt(256, "2") + "tail", std::nullopt},
        ReadCase{"no_separator", "2hi", std::nullopt}, ReadCase{"empty_read", "", std::nullopt},
        // Codes without a handler; each payload would be a valid C1 if it reached Join.
        ReadCase{"code_0", Wire("0ôAna`A!P"), std::nullopt},
        ReadCase{"code_11", Wire("11ôAna`A!P"), std::nullopt},
        ReadCase{"code_minus_3", Wire("-3ôAna`A!P"), std::nullopt},
        ReadCase{"code_minus_1", Wire("-1ôAna`A!P"), std::nullopt},
        ReadCase{"code_15", Wire("15ôAna`A!P"), std::nullopt},
        ReadCase{"code_257", Wire("257ôAna`A!P"), std::nullopt},
        ReadCase{"code_int_max", Wire("2147483647ôAna`A!P"), std::nullopt}),
    support::RowName);

struct BadCodeCase {
  const char* description;
  std::string message;
  std::string failure;
};

class BadCodeTest : public ReadEventFixture, public ::testing::WithParamInterface<BadCodeCase> {};

TEST_P(BadCodeTest, FailsTheConversionAndChangesNothing) {
  const auto& c = GetParam();
  // The failure is caught here so that the state can be checked afterwards.
  EXPECT_EQ(FailureTextOf([&] { Receive(first, c.message); }), c.failure);
  ExpectNothingHappened();
}

// A leading blank converts but a trailing one does not. 99999999999 does not fit in 32 bits and
// fails, while 2147483647 converts and is merely dropped for want of a handler.
INSTANTIATE_TEST_SUITE_P(
    Table, BadCodeTest,
    ::testing::Values(
        BadCodeCase{"empty_code", Wire("ôhi"), "'' is not a valid integer value"},
        BadCodeCase{"word", Wire("helloôhi"), "'hello' is not a valid integer value"},
        BadCodeCase{"trailing_blank", Wire("2 ôhi"), "'2 ' is not a valid integer value"},
        BadCodeCase{"overflow", Wire("99999999999ô"), "'99999999999' is not a valid integer value"},
        BadCodeCase{"high_bytes_kept", Wire("éÿôx"), Wire("'éÿ' is not a valid integer value")},
        BadCodeCase{"long_code_text", std::string(200, 'a') + Wire("ôx"),
                    "'" + std::string(200, 'a') + "' is not a valid integer value"}),
    support::RowName);

TEST_F(ReadEventFixture, CodeWithLeadingZeroReachesJoin) {
  Receive(first, Wire("01ôAna`Ana López!PC-1"));
  EXPECT_EQ(NickTable[0], "Ana");
  EXPECT_EQ(NameTable[0], Wire("Ana López"));
  EXPECT_EQ(PcTable[0], "PC-1");
  EXPECT_EQ(NextSlot, 1);
}

TEST_F(ReadEventFixture, CommandLongerThan255BytesWorksWhenItsSeparatorsLieEarly) {
  // Only the last field is long, so both separators of the join stay near the start. The limit
  // applies to where separators lie, not to the message's length or the stored name.
  const std::string pcName(400, 'p');
  Receive(first, JoinCommand("Ana", "Ana", pcName));
  EXPECT_EQ(NextSlot, 1);
  EXPECT_EQ(PcTable[0], pcName);
}

TEST_F(ReadEventFixture, CommandWhoseSeparatorLiesAfterByte255IsDropped) {
  // The ! that ends the full name is at position 306.
  Receive(first, JoinCommand("Ana", std::string(300, 'n'), "PC"));
  // The code and the nick end early enough to be found, so the empty tables show that a join
  // missing its last separator stores nothing, not even the nick.
  ExpectNothingHappened();
}

}  // namespace
}  // namespace velmira
