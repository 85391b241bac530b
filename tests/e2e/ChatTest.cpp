// Chat sessions between real clients of the headless server: joining, leaving, nick changes,
// conversation and relays, as users see them on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ServerHarness.h"

namespace velmira::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string SlotAssign(int slot, const std::string& password = "brumal") {
  return "5\xF4" + std::to_string(slot) + "\xA7" + password;
}

std::string JoinCommand(const std::string& nick) {
  return "1\xF4" + nick + "`" + nick + " Full Name!" + nick + "-pc";
}

// A server with clients that connect and join one after another, as real clients do.
class ChatTest : public ::testing::Test {
 protected:
  // Connects a client and checks its S5; does not join.
  RawClient& Connect() {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    RawClient& client = *clients.back();
    const std::string s5 = SlotAssign(static_cast<int>(clients.size()) - 1 - departed);
    EXPECT_EQ(Hex(client.ReadExpected(s5)), Hex(s5));
    return client;
  }

  // Connects and joins; every earlier client receives S2, the newcomer S4 with every nick.
  RawClient& ConnectAndJoin(const std::string& nick) {
    RawClient& client = Connect();
    client.Send(JoinCommand(nick));
    nicks.push_back(nick);
    std::string s4 = "4\xF4";
    for (const auto& n : nicks) s4 += n + "\xA7";
    EXPECT_EQ(Hex(client.ReadExpected(s4)), Hex(s4));
    for (std::size_t i = 0; i + 1 < clients.size(); ++i) {
      const std::string s2 = "2\xF4" + nick;
      if (clients[i]->Connected()) {
        EXPECT_EQ(Hex(clients[i]->ReadExpected(s2)), Hex(s2)) << "client " << i;
      }
    }
    return client;
  }

  ServerProcess server;
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> nicks;
  int departed = 0;
};

TEST_F(ChatTest, JoiningClientGetsTheNickListAfterTheServersPause) {
  RawClient& ana = ConnectAndJoin("Ana");
  RawClient& bob = Connect();
  const auto sent = Clock::now();
  bob.Send(JoinCommand("Bob"));
  const std::string s2 = "2\xF4" "Bob";
  EXPECT_EQ(Hex(ana.ReadExpected(s2)), Hex(s2));
  const std::string s4 = "4\xF4" "Ana\xA7" "Bob\xA7";
  EXPECT_EQ(Hex(bob.ReadExpected(s4)), Hex(s4));
  EXPECT_GE(Clock::now() - sent, 100ms) << "S4 follows S2 after a real pause";

  // A third client: both earlier ones hear of it, and a taken nick becomes Guest<slot>.
  RawClient& third = Connect();
  third.Send(JoinCommand("ANA"));
  const std::string guest = "2\xF4" "Guest2";
  EXPECT_EQ(Hex(ana.ReadExpected(guest)), Hex(guest));
  EXPECT_EQ(Hex(bob.ReadExpected(guest)), Hex(guest));
  const std::string list = "4\xF4" "Ana\xA7" "Bob\xA7" "Guest2\xA7";
  EXPECT_EQ(Hex(third.ReadExpected(list)), Hex(list));
}

TEST_F(ChatTest, LeavingRenumbersTheClientsBehind) {
  RawClient& ana = ConnectAndJoin("Ana");
  RawClient& bob = ConnectAndJoin("Bob");
  RawClient& cid = ConnectAndJoin("Cid");
  ana.Send("5\xF4" "0");
  EXPECT_EQ(Hex(bob.ReadExpected(SlotAssign(0))), Hex(SlotAssign(0)));
  EXPECT_EQ(Hex(cid.ReadExpected(SlotAssign(1))), Hex(SlotAssign(1)));
  ana.Close();
  const std::string s10 = "10\xF4" "0\xA7" "2";
  EXPECT_EQ(Hex(bob.ReadExpected(s10)), Hex(s10));
  EXPECT_EQ(Hex(cid.ReadExpected(s10)), Hex(s10));

  // With their new numbers they still reach each other by nick.
  cid.Send("4\xF4" "1`bob!hi from slot 1");
  const std::string s8 = "8\xF4" "Cid`hi from slot 1";
  EXPECT_EQ(Hex(bob.ReadExpected(s8)), Hex(s8));
}

TEST_F(ChatTest, NickChangeIsAnnouncedToEveryone) {
  RawClient& ana = ConnectAndJoin("Ana");
  RawClient& bob = ConnectAndJoin("Bob");
  bob.Send("6\xF4" "1\xA7" "Roberto");
  const std::string s11 = "11\xF4\xF4" "1\xA7" "Roberto";
  EXPECT_EQ(Hex(ana.ReadExpected(s11)), Hex(s11));
  EXPECT_EQ(Hex(bob.ReadExpected(s11)), Hex(s11));
  ana.Send("14\xF4" "roberto");
  const std::string s21 = "21\xF4";
  EXPECT_EQ(Hex(bob.ReadExpected(s21)), Hex(s21));
}

// A connection that never joins (a port probe) must not cost a joined user its slot.
TEST_F(ChatTest, ProbeThatNeverJoinedLeavesTheRegistryIntact) {
  RawClient& ana = ConnectAndJoin("Ana");
  {
    RawClient probe(server.Port());
    EXPECT_EQ(probe.ReadExpected(SlotAssign(1)), SlotAssign(1));
  }
  const std::string s10 = "10\xF4" "0\xA7" "1";
  EXPECT_EQ(Hex(ana.ReadExpected(s10)), Hex(s10));
  RawClient& bob = ConnectAndJoin("Bob");  // S4 must still list Ana first
  bob.Send("4\xF4" "1`ana!still there?");
  const std::string s8 = "8\xF4" "Bob`still there?";
  EXPECT_EQ(Hex(ana.ReadExpected(s8)), Hex(s8));
}

// A client that crashes (no C5) is taken out of the registry as if it had left.
TEST_F(ChatTest, CrashedClientIsRemovedAndTheOthersRenumbered) {
  RawClient& ana = ConnectAndJoin("Ana");
  RawClient& bob = ConnectAndJoin("Bob");
  RawClient& cid = ConnectAndJoin("Cid");
  bob.Reset();
  // Cid moves from slot 2 to slot 1 and is told so; then the departure is announced.
  const std::string renumber = SlotAssign(1) + "10\xF4" "1\xA7" "2";
  EXPECT_EQ(Hex(cid.ReadExpected(renumber)), Hex(renumber));
  const std::string s10 = "10\xF4" "1\xA7" "2";
  EXPECT_EQ(Hex(ana.ReadExpected(s10)), Hex(s10));

  cid.Send("4\xF4" "1`ana!after the crash");
  const std::string s8 = "8\xF4" "Cid`after the crash";
  EXPECT_EQ(Hex(ana.ReadExpected(s8)), Hex(s8));
  cid.Send("3\xF4" "1`bob");  // the crashed user is no longer found
  EXPECT_EQ(cid.ReadFor(150ms), "");
}

// An older connection that joins after a newer one connected gets its own S4.
TEST_F(ChatTest, LateJoinOfAnOlderConnectionAnswersTheJoiner) {
  RawClient& ana = Connect();
  RawClient& bob = Connect();
  ana.Send(JoinCommand("Ana"));
  const std::string s4 = "4\xF4" "Ana\xA7\xA7";  // two counted connections, one joined
  EXPECT_EQ(Hex(ana.ReadExpected(s4)), Hex(s4));
  const std::string s2 = "2\xF4" "Ana";
  EXPECT_EQ(Hex(bob.ReadExpected(s2)), Hex(s2));
  EXPECT_EQ(bob.ReadFor(150ms), "") << "the newer connection gets no S4 for someone else's join";
}

TEST_F(ChatTest, PublicTextReachesEveryConnectionJoinedOrNot) {
  RawClient& ana = ConnectAndJoin("Ana");
  RawClient& bob = ConnectAndJoin("Bob");
  RawClient& cid = ConnectAndJoin("Cid");
  RawClient& lurker = Connect();
  bob.Send("2\xF4" "hola \xF4`!\xA7 todos");
  const std::string s3 = "3\xF4" "hola \xF4`!\xA7 todos";
  for (RawClient* client : {&ana, &bob, &cid, &lurker}) {
    EXPECT_EQ(Hex(client->ReadExpected(s3)), Hex(s3));
  }
}

TEST_F(ChatTest, ProfileQueryAnswersOnlyTheRequesterWithAPauseBetween) {
  RawClient& ana = ConnectAndJoin("Ana");
  RawClient& bob = ConnectAndJoin("Bob");
  RawClient& cid = ConnectAndJoin("Cid");
  const auto sent = Clock::now();
  ana.Send("3\xF4" "0`BOB");
  const std::string s6 = "6\xF4" "Bob Full Name";
  EXPECT_EQ(Hex(ana.ReadExpected(s6)), Hex(s6));
  const std::string s7 = "7\xF4" "Bob-pc";
  EXPECT_EQ(Hex(ana.ReadExpected(s7)), Hex(s7));
  // The server pauses between the two: S7 cannot arrive sooner than 10 ms after the question.
  EXPECT_GE(Clock::now() - sent, 10ms);
  EXPECT_EQ(bob.ReadFor(50ms), "");
  EXPECT_EQ(cid.ReadFor(10ms), "");
}

TEST_F(ChatTest, PrivateTextReachesOnlyItsTarget) {
  RawClient& ana = ConnectAndJoin("Ana");
  RawClient& bob = ConnectAndJoin("Bob");
  RawClient& cid = ConnectAndJoin("Cid");
  cid.Send("4\xF4" "2`ana!psst! secret");
  const std::string s8 = "8\xF4" "Cid`psst! secret";
  EXPECT_EQ(Hex(ana.ReadExpected(s8)), Hex(s8));
  EXPECT_EQ(bob.ReadFor(100ms), "");
  EXPECT_EQ(cid.ReadFor(10ms), "") << "no echo to the sender";
}

TEST_F(ChatTest, RelaysCarryTheSenderLabel) {
  RawClient& ana = ConnectAndJoin("Ana");
  RawClient& bob = ConnectAndJoin("Bob");
  RawClient& lurker = Connect();

  ana.Send("7\xF4" "0\xA7" "bob\xE6" "direct");  // named C7
  const std::string s12 = "12\xF4" "Ana\xA7" "direct";
  EXPECT_EQ(Hex(bob.ReadExpected(s12)), Hex(s12));

  bob.Send("7\xF4?\xA7" "ana\xE6" "who?");  // anonymous C7
  const std::string anonymous = "12\xF4????\xA7" "who?";
  EXPECT_EQ(Hex(ana.ReadExpected(anonymous)), Hex(anonymous));

  bob.Send("9\xF4" "1\xA7" "to all \xA7 of you");  // C9 reaches every connection
  const std::string s15 = "15\xF4" "Bob\xA7" "to all \xA7 of you";
  for (RawClient* client : {&ana, &bob, &lurker}) {
    EXPECT_EQ(Hex(client->ReadExpected(s15)), Hex(s15));
  }

  ana.Send("13\xF4" "0\xE6" "Bob\xA3" "alt \xA3 text");  // C13 relays with § instead of £
  const std::string s20 = "20\xF4" "Ana\xA7" "alt \xA3 text";
  EXPECT_EQ(Hex(bob.ReadExpected(s20)), Hex(s20));
}

}  // namespace
}  // namespace velmira::e2e
