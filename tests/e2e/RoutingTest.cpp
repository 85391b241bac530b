// What reaches whom on the real server: commands that arrive together are never merged, joins
// and profile queries wait without stopping anyone, and every joined user stands at the slot it
// was told, whatever connections stand around it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ServerHarness.h"

namespace velmira::e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string Password = "brumal";

std::string JoinCommand(const std::string& nick) {
  return "1\xF4" + nick + "`" + nick + " Full Name!" + nick + "-pc";
}

std::string PrivateText(int senderSlot, const std::string& target, const std::string& text) {
  return "4\xF4" + std::to_string(senderSlot) + "`" + target + "!" + text;
}

// A client whose whole stream is kept, so that tests can ask what it was told last.
class Peer {
 public:
  explicit Peer(int port) : client(port) {}
  // Takes what has arrived within `window`.
  const std::string& Collect(std::chrono::milliseconds window = 30ms) {
    stream += client.ReadFor(window);
    return stream;
  }
  // Waits (bounded) until the stream holds `bytes`.
  bool Awaits(const std::string& bytes, std::chrono::milliseconds limit = 2s) {
    const auto deadline = Clock::now() + limit;
    while (stream.find(bytes) == std::string::npos && Clock::now() < deadline) Collect(10ms);
    return stream.find(bytes) != std::string::npos;
  }
  // The number of the last S5 in the stream, or -1.
  int LastTold() const {
    int told = -1;
    const std::string tail = "\xA7" + Password;
    for (std::size_t at = stream.find("5\xF4"); at != std::string::npos;
         at = stream.find("5\xF4", at + 1)) {
      std::size_t end = at + 2;
      while (end < stream.size() && std::isdigit(static_cast<unsigned char>(stream[end]))) ++end;
      if (end > at + 2 && stream.compare(end, tail.size(), tail) == 0) {
        told = std::stoi(stream.substr(at + 2, end - at - 2));
      }
    }
    return told;
  }
  RawClient client;
  std::string stream;
};

class RoutingTest : public ::testing::Test {
 protected:
  Peer& Open() {
    peers.push_back(std::make_unique<Peer>(server.Port()));
    EXPECT_TRUE(peers.back()->Awaits("5\xF4")) << "no S5";
    return *peers.back();
  }
  // Sends C1 and waits for the joiner's S4.
  void Join(Peer& peer, const std::string& nick) {
    peer.client.Send(JoinCommand(nick));
    EXPECT_TRUE(peer.Awaits("4\xF4")) << nick << " got no S4";
    nickOf[&peer] = nick;
  }
  Peer& OpenAndJoin(const std::string& nick) {
    Peer& peer = Open();
    Join(peer, nick);
    return peer;
  }
  void CollectAll() {
    for (auto& peer : peers) peer->Collect(5ms);
  }

  // Every joined user sends a private text to every other by nick, with the number it was told
  // last; each text must reach its addressee and nobody else.
  void ExpectPrivateTextReachesExactlyItsAddressee(const std::vector<Peer*>& users) {
    CollectAll();
    for (Peer* from : users) {
      for (Peer* to : users) {
        if (from == to) continue;
        const std::string text = "from " + nickOf[from] + " to " + nickOf[to];
        from->client.Send(PrivateText(from->LastTold(), nickOf[to], text));
        EXPECT_TRUE(to->Awaits("8\xF4" + nickOf[from] + "`" + text))
            << nickOf[to] << " did not get: " << text;
      }
    }
    std::this_thread::sleep_for(50ms);
    CollectAll();
    for (const auto& peer : peers) {
      for (Peer* from : users) {
        for (Peer* to : users) {
          if (from == to || to == peer.get()) continue;
          const std::string text = "from " + nickOf[from] + " to " + nickOf[to];
          EXPECT_EQ(peer->stream.find(text), std::string::npos)
              << "'" << text << "' reached " << (nickOf.contains(peer.get()) ? nickOf[peer.get()] : "a connection that holds no slot");
        }
      }
    }
  }

  ServerProcess server;
  std::vector<std::unique_ptr<Peer>> peers;
  std::map<const Peer*, std::string> nickOf;
};

// Ana's public text and private text to Bob, sent back to back, arrive as one read: they are
// still two commands, and Cy never sees the private text.
TEST_F(RoutingTest, CommandsInOneReadAreHandledOneByOne) {
  Peer& ana = OpenAndJoin("Ana");
  Peer& bob = OpenAndJoin("Bob");
  Peer& cy = OpenAndJoin("Cy");
  ana.client.Send("2\xF4hola" + PrivateText(0, "bob", "only for bob"));
  EXPECT_TRUE(bob.Awaits("8\xF4" "Ana`only for bob"));
  EXPECT_TRUE(cy.Awaits("3\xF4hola"));
  cy.Collect(50ms);
  EXPECT_EQ(cy.stream.find("only for bob"), std::string::npos) << Hex(cy.stream);
}

// The same while a join waits for its pause: nothing Ana sends meanwhile is held or merged.
TEST_F(RoutingTest, TextSentDuringAJoinIsNeitherHeldNorMerged) {
  Peer& ana = OpenAndJoin("Ana");
  Peer& bob = OpenAndJoin("Bob");
  Peer& cy = OpenAndJoin("Cy");
  Peer& jo = Open();
  jo.client.Send(JoinCommand("Jo"));
  std::this_thread::sleep_for(10ms);
  ana.client.Send("2\xF4hola");
  std::this_thread::sleep_for(20ms);
  ana.client.Send(PrivateText(0, "bob", "only for bob"));
  EXPECT_TRUE(bob.Awaits("8\xF4" "Ana`only for bob"));
  EXPECT_TRUE(jo.Awaits("4\xF4"));
  cy.Collect(50ms);
  EXPECT_NE(cy.stream.find("2\xF4Jo"), std::string::npos);
  EXPECT_NE(cy.stream.find("3\xF4hola"), std::string::npos);
  EXPECT_EQ(cy.stream.find("only for bob"), std::string::npos) << Hex(cy.stream);
}

// Forty clients join at once; a private text sent meanwhile does not wait for their pauses.
TEST_F(RoutingTest, BurstOfJoinsDoesNotHoldUpTheChat) {
  Peer& ana = OpenAndJoin("Ana");
  Peer& bob = OpenAndJoin("Bob");
  std::vector<std::unique_ptr<RawClient>> joiners;
  for (int i = 0; i < 40; ++i) joiners.push_back(std::make_unique<RawClient>(server.Port()));
  for (int i = 0; i < 40; ++i) joiners[static_cast<std::size_t>(i)]->Send(JoinCommand("j" + std::to_string(i)));
  ana.client.Send(PrivateText(0, "bob", "not held up"));
  ASSERT_TRUE(bob.Awaits("8\xF4" "Ana`not held up", 5s));
  // Joins that run one after another would hold the text behind up to forty pauses; waiting
  // joins let it through while most of them still wait.
  int listed = 0;
  for (auto& joiner : joiners) {
    if (joiner->ReadFor(0ms).find("4\xF4") != std::string::npos) ++listed;
  }
  EXPECT_LT(listed, 40);
}

// A joiner that closes before its nick list went out leaves as any crashed user does.
TEST_F(RoutingTest, JoinerThatClosesDuringItsPauseLeavesTheRegistrySound) {
  Peer& ana = OpenAndJoin("Ana");
  {
    RawClient quitter(server.Port());
    quitter.Send(JoinCommand("Quit"));
    EXPECT_TRUE(ana.Awaits("2\xF4Quit"));
  }
  EXPECT_TRUE(ana.Awaits("10\xF4" "1\xA7" "1"));
  Peer& cy = OpenAndJoin("Cy");
  EXPECT_NE(cy.stream.find("4\xF4" "Ana\xA7" "Cy\xA7"), std::string::npos) << Hex(cy.stream);
  ExpectPrivateTextReachesExactlyItsAddressee({&ana, &cy});
}

// A profile query's two answers are built when it is handled and nothing comes between them.
TEST_F(RoutingTest, ProfileAnswersStayTogetherWhileOthersAreServed) {
  Peer& ana = OpenAndJoin("Ana");
  Peer& bob = OpenAndJoin("Bob");
  ana.Collect();
  ana.client.Send("3\xF4" "0`bob");
  bob.client.Send("2\xF4" "hi");
  const std::string answers = "6\xF4" "Bob Full Name" "7\xF4" "Bob-pc";
  EXPECT_TRUE(ana.Awaits("7\xF4"));
  EXPECT_NE(ana.stream.find(answers), std::string::npos) << Hex(ana.stream);
}

struct Scenario {
  const char* description;
  // Steps: "open X" (connect), "join X", "leave X" (C5 with its told number, stays open),
  // "close X", "rejoin X" (C1 again on the same connection).
  std::vector<std::string> steps;
  std::vector<std::string> joined;  // who is joined at the end
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.description; }

class RegistryScenarioTest : public RoutingTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(RegistryScenarioTest, EveryUserStandsAtTheSlotItWasTold) {
  std::map<std::string, Peer*> byName;
  std::map<std::string, std::unique_ptr<Peer>> closing;
  for (const std::string& step : GetParam().steps) {
    const std::string verb = step.substr(0, step.find(' '));
    const std::string name = step.substr(step.find(' ') + 1);
    if (verb == "open") {
      byName[name] = &Open();
    } else if (verb == "join") {
      Join(*byName[name], name);
    } else if (verb == "rejoin") {
      byName[name]->client.Send(JoinCommand(name));
      std::this_thread::sleep_for(150ms);
    } else if (verb == "leave") {
      byName[name]->Collect();
      byName[name]->client.Send("5\xF4" + std::to_string(byName[name]->LastTold()));
      std::this_thread::sleep_for(30ms);
    } else if (verb == "close") {
      byName[name]->client.Close();
      std::this_thread::sleep_for(30ms);
    }
  }
  std::this_thread::sleep_for(150ms);
  CollectAll();
  std::vector<Peer*> users;
  for (const std::string& name : GetParam().joined) users.push_back(byName[name]);
  // Each user was last told its slot: the S4 of a newcomer lists the users in slot order.
  Peer& probe = Open();
  probe.client.Send(JoinCommand("zz"));
  ASSERT_TRUE(probe.Awaits("4\xF4"));
  const std::string list = probe.stream.substr(probe.stream.find("4\xF4") + 2);
  for (Peer* user : users) {
    std::size_t slot = 0;
    for (std::size_t at = 0; at < list.find(nickOf[user] + "\xA7"); ++at) {
      if (list[at] == '\xA7') ++slot;
    }
    EXPECT_EQ(user->LastTold(), static_cast<int>(slot)) << nickOf[user];
  }
  users.push_back(&probe);
  nickOf[&probe] = "zz";
  ExpectPrivateTextReachesExactlyItsAddressee(users);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegistryScenarioTest,
    ::testing::Values(
        Scenario{"probe_ahead_then_gone", {"open probe", "open Ana", "join Ana", "close probe"},
                 {"Ana"}},
        Scenario{"lurker_ahead",
                 {"open lurker", "open Ana", "join Ana", "open Bob", "join Bob"},
                 {"Ana", "Bob"}},
        Scenario{"joins_in_the_other_order", {"open A", "open X", "join X", "join A"},
                 {"X", "A"}},
        Scenario{"lingering_leaver",
                 {"open Ana", "join Ana", "open Bob", "join Bob", "open Cy", "join Cy",
                  "leave Ana"},
                 {"Bob", "Cy"}},
        Scenario{"repeated_join_then_close",
                 {"open Ana", "join Ana", "open Rep", "join Rep", "rejoin Rep", "rejoin Rep",
                  "close Rep", "open Bob", "join Bob"},
                 {"Ana", "Bob"}}),
    [](const auto& info) { return std::string(info.param.description); });

}  // namespace
}  // namespace velmira::e2e

namespace velmira::e2e {
namespace {

// Connections that never join cannot hold the server's places for long, and one address cannot
// take them all.
TEST(ConnectionLimitsTest, IdleConnectionIsClosedAfterTheJoinTimeout) {
  ServerProcess server("brumal", {}, StderrTo::File, "JoinTimeoutSeconds=1\n");
  Peer idle(server.Port());
  Peer user(server.Port());
  ASSERT_TRUE(user.Awaits("5\xF4"));
  user.client.Send(JoinCommand("Ana"));
  ASSERT_TRUE(user.Awaits("4\xF4"));
  EXPECT_TRUE(idle.client.ClosedByPeer(5s)) << "a connection that never joined stays open";
  user.client.Send("2\xF4still here");
  EXPECT_TRUE(user.Awaits("3\xF4still here")) << "a joined user is never closed for idling";
}

TEST(ConnectionLimitsTest, AddressBeyondItsLimitIsTurnedAway) {
  ServerProcess server("brumal", {}, StderrTo::File, "MaxConnectionsPerAddress=2\n");
  Peer first(server.Port());
  Peer second(server.Port());
  ASSERT_TRUE(second.Awaits("5\xF4" "1\xA7"));
  RawClient third(server.Port());
  EXPECT_TRUE(third.ClosedByPeer());
  EXPECT_EQ(third.ReadFor(0ms), "") << "turned away unseen";
  first.client.Close();
  EXPECT_TRUE(second.Awaits("10\xF4"));
  Peer again(server.Port());
  EXPECT_TRUE(again.Awaits("5\xF4" "1\xA7")) << "the freed place is taken again";
}

}  // namespace
}  // namespace velmira::e2e
