// Moderation on and off, and the password change, against the recording connection list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/ConnectionEvents.h"
#include "protocol/ModerationOperations.h"
#include "protocol/UserRegistry.h"
#include "support/Fakes.h"
#include "support/Printing.h"

namespace velmira {
namespace {

using support::Deliveries;
using support::Delivery;
using support::PrintTo;
using support::ProtocolFixture;
using support::ToEveryPosition;
using support::Wire;
using Sends = std::vector<Delivery>;

// Checks what the operator's moderation actions send and how they treat the shared
// ModeratorPassword. Switching on broadcasts 13ô with the password and switching off broadcasts
// 17ô. A password change tests the old text, then the repeated one, and on success stores the new
// password and broadcasts it as 13ô. The tests set the password, open connections, clear the
// recorded traffic, run the operation and compare the deliveries in order of position.
class ModerationTest : public ProtocolFixture, public ::testing::Test {
 protected:
  void OpenConnections(int count) {
    // These clients connect but do not join. The S5 sent on connecting is cleared, so what is
    // recorded next comes from the operation under test.
    for (int i = 0; i < count; ++i) Connect();
    connections.sent.clear();
  }
};

enum class Switch { On, Off };

// The texts go through Wire in the test, so that ô and § become single bytes. With no connections
// the message is not used.
struct BroadcastCase {
  const char* description;
  Switch operation;
  int connections;
  std::string password;  // UTF-8
  std::string message;   // UTF-8, what every connection receives
};

class BroadcastTest : public ModerationTest, public ::testing::WithParamInterface<BroadcastCase> {};

TEST_P(BroadcastTest, SendsTheSameMessageToEveryPositionInOrder) {
  const BroadcastCase& c = GetParam();
  ModeratorPassword = Wire(c.password);
  OpenConnections(c.connections);

  if (c.operation == Switch::On) {
    ModerationOn(connections);
  } else {
    ModerationOff(connections);
  }
  // With a count of 0 the expected list is empty, so the operation must send nothing.
  EXPECT_EQ(Deliveries(connections), ToEveryPosition(c.connections, Wire(c.message)));
  EXPECT_EQ(ModeratorPassword, Wire(c.password));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BroadcastTest,
    ::testing::Values(BroadcastCase{"on_three_connections", Switch::On, 3, "brumal", "13ôbrumal"},
                      BroadcastCase{"on_no_connection", Switch::On, 0, "brumal", ""},
                      BroadcastCase{"on_empty_password_is_three_bytes", Switch::On, 2, "", "13ô"},
                      BroadcastCase{"on_password_bytes_as_stored", Switch::On, 1, "a§ô`ñ",
                                    "13ôa§ô`ñ"},
                      BroadcastCase{"off_three_connections", Switch::Off, 3, "brumal", "17ô"},
                      BroadcastCase{"off_no_connection", Switch::Off, 0, "brumal", ""}),
    support::RowName);

// Moderation goes to every open connection, joined or not.
TEST_F(ModerationTest, ReachesConnectionsThatHaveNotJoined) {
  RegistryActivated("brumal", false);
  ConnectAndJoin("Ana");
  Connect();
  connections.sent.clear();

  // Ana holds slot 0 and the second client none, yet both are reached: the broadcast goes by
  // connection, not by slot.
  ModerationOn(connections);
  EXPECT_EQ(Deliveries(connections), ToEveryPosition(2, Wire("13ôbrumal")));
}

// A send that fails closes its connection at once, nested inside the send; the connection stays
// listed until the operator's event ends, so the broadcast goes on to every later position.
TEST_F(ModerationTest, AFailedSendDoesNotStopTheBroadcast) {
  RegistryActivated("brumal", false);
  OpenConnections(3);
  const ConnectionId second = connections.ids[1];
  // Makes the hook act once. The nested disconnect sends to position 1 as well, which would
  // otherwise start it again.
  bool failed = false;
  connections.onSend = [&](int position) {
    if (position != 1 || failed) return;
    failed = true;
    ClientDisconnected(ports, second);
  };

  ModerationOff(connections);
  // The 10ô messages of the nested disconnect land between the 17ô to position 1 and the one to
  // position 2, and go to the closing connection too. Their 2 counts the connections left. Their 0
  // is not the closing position, which is 1, as that client held no slot.
  const Sends expected{{0, Wire("17ô")},    {1, Wire("17ô")},    {0, Wire("10ô0§2")},
                       {1, Wire("10ô0§2")}, {2, Wire("10ô0§2")}, {2, Wire("17ô")}};
  EXPECT_EQ(Deliveries(connections), expected);
}

// The last field equals newText when the change is accepted and current when it is refused.
struct ChangeCase {
  const char* description;
  std::string current;  // ModeratorPassword before the change, UTF-8
  std::string oldText;
  std::string newText;
  std::string repeatText;
  PasswordChangeResult result;
  std::string after;  // ModeratorPassword afterwards
};

class PasswordChangeTest : public ModerationTest,
                           public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(PasswordChangeTest, ChecksTheOldThenTheRepeatedPassword) {
  const ChangeCase& c = GetParam();
  ModeratorPassword = Wire(c.current);
  OpenConnections(3);

  EXPECT_EQ(
      ChangeModeratorPassword(connections, Wire(c.oldText), Wire(c.newText), Wire(c.repeatText)),
      c.result);
  EXPECT_EQ(ModeratorPassword, Wire(c.after));
  // An accepted change uses the same 13ô message as switching moderation on, now with the new
  // password. A refusal must stay silent, even though three clients are open to receive something.
  const Sends expected = c.result == PasswordChangeResult::Changed
                             ? ToEveryPosition(3, "13\xF4" + Wire(c.after))
                             : Sends{};
  EXPECT_EQ(Deliveries(connections), expected);
}

constexpr auto Changed = PasswordChangeResult::Changed;
constexpr auto WrongOld = PasswordChangeResult::WrongOldPassword;
constexpr auto Mismatch = PasswordChangeResult::Mismatch;

INSTANTIATE_TEST_SUITE_P(
    Table, PasswordChangeTest,
    ::testing::Values(
        ChangeCase{"changed", "brumal", "brumal", "niebla", "niebla", Changed, "niebla"},
        ChangeCase{"changed_with_windows_1252_letters", "brumal", "brumal", "contraseña",
                   "contraseña", Changed, "contraseña"},
        ChangeCase{"empty_new_password_accepted", "brumal", "brumal", "", "", Changed, ""},
        ChangeCase{"first_change_before_any_activation", "", "", "niebla", "niebla", Changed,
                   "niebla"},
        // Refusals: nothing changes and nothing is sent.
        ChangeCase{"old_in_another_case", "brumal", "BRUMAL", "niebla", "niebla", WrongOld,
                   "brumal"},
        ChangeCase{"old_with_a_trailing_blank", "brumal", "brumal ", "niebla", "niebla", WrongOld,
                   "brumal"},
        ChangeCase{"old_empty_when_one_is_set", "brumal", "", "niebla", "niebla", WrongOld,
                   "brumal"},
        ChangeCase{"before_activation_only_empty_old_passes", "", "brumal", "niebla", "niebla",
                   WrongOld, ""},
        ChangeCase{"wrong_old_is_reported_before_a_mismatch", "brumal", "otra", "niebla", "nube",
                   WrongOld, "brumal"},
        ChangeCase{"mismatch", "brumal", "brumal", "niebla", "nube", Mismatch, "brumal"},
        ChangeCase{"mismatch_in_case_only", "brumal", "brumal", "niebla", "Niebla", Mismatch,
                   "brumal"},
        ChangeCase{"mismatch_with_one_empty", "brumal", "brumal", "niebla", "", Mismatch,
                   "brumal"}),
    support::RowName);

TEST_F(ModerationTest, ChangeWithNoConnectionSendsNothing) {
  ModeratorPassword = "brumal";
  // The change takes effect and reports success although there is nobody to tell.
  EXPECT_EQ(ChangeModeratorPassword(connections, "brumal", "niebla", "niebla"), Changed);
  EXPECT_EQ(ModeratorPassword, "niebla");
  EXPECT_TRUE(connections.sent.empty());
}

TEST_F(ModerationTest, TheNewPasswordIsTheOnlyOneThatPassesAndLaterConnectionsReceiveIt) {
  RegistryActivated("brumal", false);
  OpenConnections(1);
  // The steps below rest on the password now being niebla, so a failure here ends the test.
  ASSERT_EQ(ChangeModeratorPassword(connections, "brumal", "niebla", "niebla"), Changed);
  connections.sent.clear();

  // The activation password passed a moment ago and must fail now, even with matching new texts.
  EXPECT_EQ(ChangeModeratorPassword(connections, "brumal", "x", "x"), WrongOld);
  EXPECT_TRUE(connections.sent.empty());
  // The S5 for a new client carries the password in force when it connects, not the one from
  // activation.
  Connect();
  EXPECT_EQ(Deliveries(connections), (Sends{{1, Wire("5ô1§niebla")}}));
  // S13 from the moderator window carries it too.
  connections.sent.clear();
  ModerationOn(connections);
  EXPECT_EQ(Deliveries(connections), ToEveryPosition(2, Wire("13ôniebla")));

  // That niebla passes as the old password shows that the refused attempt above left it in place.
  EXPECT_EQ(ChangeModeratorPassword(connections, "niebla", "nube", "nube"), Changed);
}

}  // namespace
}  // namespace velmira
