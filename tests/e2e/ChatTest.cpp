// Chat sessions between real clients of the headless server: joining, leaving, nick changes,
// conversation and relays, as users see them on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/LoopbackClient.h"
#include "support/ServerProcess.h"
#include "support/WireMessages.h"

namespace velmira::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::DefaultPassword;
using support::ExpectReceives;
using support::JoinAs;
using support::LoopbackClient;
using support::NickList;
using support::PrivateTextCommand;
using support::PrivateTextOut;
using support::Receives;
using support::ServerProcess;
using support::SlotAssign;
using support::UserJoined;
using support::UserLeft;
using support::Wire;

// A server with clients that connect and join one after another, as real clients do.
class ChatTest : public ::testing::Test {
 protected:
  // Connects a client and checks its S5; does not join.
  LoopbackClient& Connect() {
    clients.push_back(std::make_unique<LoopbackClient>(server.Port()));
    LoopbackClient& client = *clients.back();
    ExpectReceives(client,
                   SlotAssign(static_cast<int>(clients.size()) - 1 - departed, DefaultPassword));
    return client;
  }

  // Connects and joins; every earlier client receives S2, the newcomer S4 with every nick.
  LoopbackClient& ConnectAndJoin(const std::string& nick) {
    LoopbackClient& client = Connect();
    client.Send(JoinAs(nick));
    nicks.push_back(nick);
    ExpectReceives(client, NickList(nicks));
    for (std::size_t i = 0; i + 1 < clients.size(); ++i) {
      if (clients[i]->Connected()) {
        EXPECT_TRUE(Receives(*clients[i], UserJoined(nick))) << "client " << i;
      }
    }
    return client;
  }

  ServerProcess server;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  std::vector<std::string> nicks;
  int departed = 0;
};

TEST_F(ChatTest, JoiningClientGetsTheNickListAfterTheServersPause) {
  LoopbackClient& ana = ConnectAndJoin("Ana");
  LoopbackClient& bob = Connect();
  const auto sent = Clock::now();
  bob.Send(JoinAs("Bob"));
  ExpectReceives(ana, Wire("2ôBob"));
  ExpectReceives(bob, Wire("4ôAna§Bob§"));
  EXPECT_GE(Clock::now() - sent, 100ms) << "S4 follows S2 after a real pause";

  // A third client: both earlier ones hear of it, and a taken nick becomes Guest<slot>.
  LoopbackClient& third = Connect();
  third.Send(JoinAs("ANA"));
  ExpectReceives(ana, Wire("2ôGuest2"));
  ExpectReceives(bob, Wire("2ôGuest2"));
  ExpectReceives(third, Wire("4ôAna§Bob§Guest2§"));
}

TEST_F(ChatTest, LeavingRenumbersTheClientsBehind) {
  LoopbackClient& ana = ConnectAndJoin("Ana");
  LoopbackClient& bob = ConnectAndJoin("Bob");
  LoopbackClient& cid = ConnectAndJoin("Cid");
  ana.Send(Wire("5ô0"));
  ExpectReceives(bob, SlotAssign(0, DefaultPassword));
  ExpectReceives(cid, SlotAssign(1, DefaultPassword));
  ana.Close();
  ExpectReceives(bob, UserLeft(0, 2));
  ExpectReceives(cid, UserLeft(0, 2));

  // With their new numbers they still reach each other by nick.
  cid.Send(PrivateTextCommand(1, "bob", "hi from slot 1"));
  ExpectReceives(bob, PrivateTextOut("Cid", "hi from slot 1"));
}

TEST_F(ChatTest, NickChangeIsAnnouncedToEveryone) {
  LoopbackClient& ana = ConnectAndJoin("Ana");
  LoopbackClient& bob = ConnectAndJoin("Bob");
  bob.Send(Wire("6ô1§Roberto"));
  ExpectReceives(ana, Wire("11ôô1§Roberto"));
  ExpectReceives(bob, Wire("11ôô1§Roberto"));
  ana.Send(Wire("14ôroberto"));
  ExpectReceives(bob, Wire("21ô"));
}

// A connection that never joins (a port probe) must not cost a joined user its slot.
TEST_F(ChatTest, ProbeThatNeverJoinedLeavesTheRegistryIntact) {
  LoopbackClient& ana = ConnectAndJoin("Ana");
  {
    LoopbackClient probe(server.Port());
    ExpectReceives(probe, SlotAssign(1, DefaultPassword));
  }
  ExpectReceives(ana, UserLeft(0, 1));
  LoopbackClient& bob = ConnectAndJoin("Bob");  // S4 must still list Ana first
  bob.Send(PrivateTextCommand(1, "ana", "still there?"));
  ExpectReceives(ana, PrivateTextOut("Bob", "still there?"));
}

// A client that crashes (no C5) is taken out of the registry as if it had left.
TEST_F(ChatTest, CrashedClientIsRemovedAndTheOthersRenumbered) {
  LoopbackClient& ana = ConnectAndJoin("Ana");
  LoopbackClient& bob = ConnectAndJoin("Bob");
  LoopbackClient& cid = ConnectAndJoin("Cid");
  bob.Reset();
  // Cid moves from slot 2 to slot 1 and is told so; then the departure is announced.
  ExpectReceives(cid, SlotAssign(1, DefaultPassword) + UserLeft(1, 2));
  ExpectReceives(ana, UserLeft(1, 2));

  cid.Send(PrivateTextCommand(1, "ana", "after the crash"));
  ExpectReceives(ana, PrivateTextOut("Cid", "after the crash"));
  cid.Send(Wire("3ô1`bob"));  // the crashed user is no longer found
  EXPECT_EQ(cid.ReadFor(150ms), "");
}

// An older connection that joins after a newer one connected gets its own S4.
TEST_F(ChatTest, LateJoinOfAnOlderConnectionAnswersTheJoiner) {
  LoopbackClient& ana = Connect();
  LoopbackClient& bob = Connect();
  ana.Send(JoinAs("Ana"));
  ExpectReceives(ana, Wire("4ôAna§§"));  // two counted connections, one joined
  ExpectReceives(bob, Wire("2ôAna"));
  EXPECT_EQ(bob.ReadFor(150ms), "") << "the newer connection gets no S4 for someone else's join";
}

TEST_F(ChatTest, PublicTextReachesEveryConnectionJoinedOrNot) {
  LoopbackClient& ana = ConnectAndJoin("Ana");
  LoopbackClient& bob = ConnectAndJoin("Bob");
  LoopbackClient& cid = ConnectAndJoin("Cid");
  LoopbackClient& lurker = Connect();
  bob.Send(Wire("2ôhola ô`!§ todos"));
  for (LoopbackClient* client : {&ana, &bob, &cid, &lurker}) {
    ExpectReceives(*client, Wire("3ôhola ô`!§ todos"));
  }
}

TEST_F(ChatTest, ProfileQueryAnswersOnlyTheRequesterWithAPauseBetween) {
  LoopbackClient& ana = ConnectAndJoin("Ana");
  LoopbackClient& bob = ConnectAndJoin("Bob");
  LoopbackClient& cid = ConnectAndJoin("Cid");
  const auto sent = Clock::now();
  ana.Send(Wire("3ô0`BOB"));
  ExpectReceives(ana, Wire("6ôBob Full Name"));
  ExpectReceives(ana, Wire("7ôBob-pc"));
  // The server pauses between the two: S7 cannot arrive sooner than 10 ms after the question.
  EXPECT_GE(Clock::now() - sent, 10ms);
  EXPECT_EQ(bob.ReadFor(50ms), "");
  EXPECT_EQ(cid.ReadFor(10ms), "");
}

TEST_F(ChatTest, PrivateTextReachesOnlyItsTarget) {
  LoopbackClient& ana = ConnectAndJoin("Ana");
  LoopbackClient& bob = ConnectAndJoin("Bob");
  LoopbackClient& cid = ConnectAndJoin("Cid");
  cid.Send(PrivateTextCommand(2, "ana", "psst! secret"));
  ExpectReceives(ana, PrivateTextOut("Cid", "psst! secret"));
  EXPECT_EQ(bob.ReadFor(100ms), "");
  EXPECT_EQ(cid.ReadFor(10ms), "") << "no echo to the sender";
}

TEST_F(ChatTest, RelaysCarryTheSenderLabel) {
  LoopbackClient& ana = ConnectAndJoin("Ana");
  LoopbackClient& bob = ConnectAndJoin("Bob");
  LoopbackClient& lurker = Connect();

  ana.Send(Wire("7ô0§bobædirect"));  // named C7
  ExpectReceives(bob, Wire("12ôAna§direct"));

  bob.Send(Wire("7ô?§anaæwho?"));  // anonymous C7
  ExpectReceives(ana, Wire("12ô????§who?"));

  bob.Send(Wire("9ô1§to all § of you"));  // C9 reaches every connection
  for (LoopbackClient* client : {&ana, &bob, &lurker}) {
    ExpectReceives(*client, Wire("15ôBob§to all § of you"));
  }

  ana.Send(Wire("13ô0æBob£alt £ text"));  // C13 relays with § instead of £
  ExpectReceives(bob, Wire("20ôAna§alt £ text"));
}

}  // namespace
}  // namespace velmira::e2e
