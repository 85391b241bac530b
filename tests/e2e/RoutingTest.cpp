// What reaches whom on the real server: commands that arrive together are never merged, joins
// and profile queries wait without stopping anyone, and every joined user stands at the slot it
// was told, whatever connections stand around it.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ChurnDriver.h"
#include "support/LoopbackClient.h"
#include "support/Printing.h"
#include "support/ServerProcess.h"
#include "support/WebSocketClient.h"
#include "support/WireMessages.h"

namespace velmira::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::DefaultPassword;
using support::Hex;
using support::JoinAs;
using support::LeaveCommand;
using support::LoopbackClient;
using support::PrintTo;
using support::PrivateTextCommand;
using support::PrivateTextOut;
using support::ServerProcess;
using support::UserJoined;
using support::UserLeft;
using support::WebSocketClient;
using support::Wire;

const std::string S4Start = Wire("4ô");
const std::string S5Start = Wire("5ô");

// A client whose whole stream is kept, so that tests can ask what it was told last: a TCP
// client, or the chat page's WebSocket, whose messages are kept side by side as one stream.
class Peer {
 public:
  explicit Peer(int port) : tcp_(std::make_unique<LoopbackClient>(port)) {}
  struct Web {
    int port;
  };
  explicit Peer(Web web)
      : web_(std::make_unique<WebSocketClient>(web.port, WebSocketClient::PageOrigin(web.port))) {}

  void Send(std::string_view bytes) {
    if (web_) {
      web_->Send(bytes);
    } else {
      tcp_->Send(bytes);
    }
  }
  void Close() {
    if (web_) {
      web_->Close();
    } else {
      tcp_->Close();
    }
  }
  bool ClosedByPeer(std::chrono::milliseconds limit) {
    return web_ ? web_->ClosedByPeer(limit) : tcp_->ClosedByPeer(limit);
  }
  // Takes what has arrived within `window`.
  const std::string& Collect(std::chrono::milliseconds window = 30ms) {
    if (web_) {
      for (const std::string& message : web_->ReceiveFor(window)) stream += message;
    } else {
      stream += tcp_->ReadFor(window);
    }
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
    const std::string tail = std::string(SectionText) + std::string(DefaultPassword);
    for (std::size_t at = stream.find(S5Start); at != std::string::npos;
         at = stream.find(S5Start, at + 1)) {
      std::size_t end = at + 2;
      while (end < stream.size() && std::isdigit(static_cast<unsigned char>(stream[end]))) ++end;
      if (end > at + 2 && stream.compare(end, tail.size(), tail) == 0) {
        told = std::stoi(stream.substr(at + 2, end - at - 2));
      }
    }
    return told;
  }
  std::string stream;

 private:
  std::unique_ptr<LoopbackClient> tcp_;
  std::unique_ptr<WebSocketClient> web_;
};

class RoutingTest : public ::testing::Test {
 protected:
  Peer& Open() { return Opened(std::make_unique<Peer>(server.Port())); }
  // A user of the chat page, in the same list as the TCP clients.
  Peer& OpenWeb() { return Opened(std::make_unique<Peer>(Peer::Web{webPort})); }
  Peer& Opened(std::unique_ptr<Peer> peer) {
    peers.push_back(std::move(peer));
    EXPECT_TRUE(peers.back()->Awaits(S5Start)) << "no S5";
    return *peers.back();
  }
  // Sends C1 and waits for the joiner's S4.
  void Join(Peer& peer, const std::string& nick) {
    peer.Send(JoinAs(nick));
    EXPECT_TRUE(peer.Awaits(S4Start)) << nick << " got no S4";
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
  // last; each text must reach its addressee and nobody else. (Each text ends with a full stop,
  // so that no nick's text is found inside a longer one's.)
  void ExpectPrivateTextReachesExactlyItsAddressee(const std::vector<Peer*>& users) {
    CollectAll();
    for (Peer* from : users) {
      for (Peer* to : users) {
        if (from == to) continue;
        const std::string text = "from " + nickOf[from] + " to " + nickOf[to] + ".";
        from->Send(PrivateTextCommand(from->LastTold(), nickOf[to], text));
        EXPECT_TRUE(to->Awaits(PrivateTextOut(nickOf[from], text)))
            << nickOf[to] << " did not get: " << text;
      }
    }
    std::this_thread::sleep_for(50ms);
    CollectAll();
    for (const auto& peer : peers) {
      for (Peer* from : users) {
        for (Peer* to : users) {
          if (from == to || to == peer.get()) continue;
          const std::string text = "from " + nickOf[from] + " to " + nickOf[to] + ".";
          EXPECT_EQ(peer->stream.find(text), std::string::npos)
              << "'" << text << "' reached "
              << (nickOf.contains(peer.get()) ? nickOf[peer.get()]
                                              : "a connection that holds no slot");
        }
      }
    }
  }

  int webPort = support::FreeLoopbackPort();
  ServerProcess server{{.arguments = {"--web-port", std::to_string(webPort)}}};
  std::vector<std::unique_ptr<Peer>> peers;
  std::map<const Peer*, std::string> nickOf;
};

// Ana's public text and private text to Bob, sent back to back, arrive as one read: they are
// still two commands, and Cy never sees the private text.
TEST_F(RoutingTest, CommandsInOneReadAreHandledOneByOne) {
  Peer& ana = OpenAndJoin("Ana");
  Peer& bob = OpenAndJoin("Bob");
  Peer& cy = OpenAndJoin("Cy");
  ana.Send(Wire("2ôhola") + PrivateTextCommand(0, "bob", "only for bob"));
  EXPECT_TRUE(bob.Awaits(PrivateTextOut("Ana", "only for bob")));
  EXPECT_TRUE(cy.Awaits(Wire("3ôhola")));
  cy.Collect(50ms);
  EXPECT_EQ(cy.stream.find("only for bob"), std::string::npos) << Hex(cy.stream);
}

// The same while a join waits for its pause: nothing Ana sends meanwhile is held or merged.
TEST_F(RoutingTest, TextSentDuringAJoinIsNeitherHeldNorMerged) {
  Peer& ana = OpenAndJoin("Ana");
  Peer& bob = OpenAndJoin("Bob");
  Peer& cy = OpenAndJoin("Cy");
  Peer& jo = Open();
  jo.Send(JoinAs("Jo"));
  std::this_thread::sleep_for(10ms);
  ana.Send(Wire("2ôhola"));
  std::this_thread::sleep_for(20ms);
  ana.Send(PrivateTextCommand(0, "bob", "only for bob"));
  EXPECT_TRUE(bob.Awaits(PrivateTextOut("Ana", "only for bob")));
  EXPECT_TRUE(jo.Awaits(S4Start));
  cy.Collect(50ms);
  EXPECT_NE(cy.stream.find(UserJoined("Jo")), std::string::npos);
  EXPECT_NE(cy.stream.find(Wire("3ôhola")), std::string::npos);
  EXPECT_EQ(cy.stream.find("only for bob"), std::string::npos) << Hex(cy.stream);
}

// Forty clients join at once; a private text sent meanwhile does not wait for their pauses.
TEST_F(RoutingTest, BurstOfJoinsDoesNotHoldUpTheChat) {
  Peer& ana = OpenAndJoin("Ana");
  Peer& bob = OpenAndJoin("Bob");
  std::vector<std::unique_ptr<LoopbackClient>> joiners;
  for (int i = 0; i < 40; ++i) joiners.push_back(std::make_unique<LoopbackClient>(server.Port()));
  for (int i = 0; i < 40; ++i)
    joiners[static_cast<std::size_t>(i)]->Send(JoinAs("j" + std::to_string(i)));
  ana.Send(PrivateTextCommand(0, "bob", "not held up"));
  ASSERT_TRUE(bob.Awaits(PrivateTextOut("Ana", "not held up"), 5s));
  // Joins that run one after another would hold the text behind up to forty pauses; waiting
  // joins let it through while most of them still wait.
  int listed = 0;
  for (auto& joiner : joiners) {
    if (joiner->ReadFor(0ms).find(S4Start) != std::string::npos) ++listed;
  }
  EXPECT_LT(listed, 40);
}

// A joiner that closes before its nick list went out leaves as any crashed user does.
TEST_F(RoutingTest, JoinerThatClosesDuringItsPauseLeavesTheRegistrySound) {
  Peer& ana = OpenAndJoin("Ana");
  {
    LoopbackClient quitter(server.Port());
    quitter.Send(JoinAs("Quit"));
    EXPECT_TRUE(ana.Awaits(UserJoined("Quit")));
  }
  EXPECT_TRUE(ana.Awaits(UserLeft(1, 1)));
  Peer& cy = OpenAndJoin("Cy");
  EXPECT_NE(cy.stream.find(Wire("4ôAna§Cy§")), std::string::npos) << Hex(cy.stream);
  ExpectPrivateTextReachesExactlyItsAddressee({&ana, &cy});
}

// Users of the chat page and of TCP clients address each other by nick alike: each private text
// reaches its addressee, whichever way each side is connected, and nobody else.
TEST_F(RoutingTest, WebUsersAreAddressedLikeAnyOther) {
  Peer& ana = OpenAndJoin("Ana");
  Peer& bob = OpenWeb();
  Join(bob, "Bob");
  Peer& cy = OpenAndJoin("Cy");
  Peer& dee = OpenWeb();
  Join(dee, "Dee");
  ExpectPrivateTextReachesExactlyItsAddressee({&ana, &bob, &cy, &dee});
}

// A profile query's two answers are built when it is handled and nothing comes between them.
TEST_F(RoutingTest, ProfileAnswersStayTogetherWhileOthersAreServed) {
  Peer& ana = OpenAndJoin("Ana");
  Peer& bob = OpenAndJoin("Bob");
  ana.Collect();
  ana.Send(Wire("3ô0`bob"));
  bob.Send(Wire("2ôhi"));
  const std::string answers = Wire("6ôBob Full Name7ôBob-pc");
  EXPECT_TRUE(ana.Awaits(Wire("7ô")));
  EXPECT_NE(ana.stream.find(answers), std::string::npos) << Hex(ana.stream);
}

// Ana, Bob and Cy are joined and Ana leaves: Bob is renumbered 1 -> 0 and Cy 2 -> 1. Cy writes
// what follows before it has read its S5, with its earlier number 2.
struct EarlierSlotCase {
  const char* description;
  std::vector<std::string> writes;  // Cy's writes, one after another
  std::vector<std::string> bobGets;
  std::vector<std::string> nobodyGets;  // texts that reach no one at all
};

class EarlierSlotTest : public RoutingTest,
                        public ::testing::WithParamInterface<EarlierSlotCase> {};

TEST_P(EarlierSlotTest, CommandsActForTheirOwnConnection) {
  Peer& ana = OpenAndJoin("Ana");
  Peer& bob = OpenAndJoin("Bob");
  Peer& cy = OpenAndJoin("Cy");
  ana.Send(LeaveCommand(0));
  // The server has renumbered Cy once Bob hears of his own new slot.
  ASSERT_TRUE(bob.Awaits(Wire("5ô0§brumal")));
  for (const std::string& write : GetParam().writes) cy.Send(write);
  for (const std::string& expected : GetParam().bobGets) {
    EXPECT_TRUE(bob.Awaits(expected))
        << "Bob did not get " << Hex(expected) << ": " << Hex(bob.stream);
  }
  std::this_thread::sleep_for(100ms);
  CollectAll();
  for (Peer* other : {&ana, &cy}) {
    EXPECT_EQ(other->stream.find("secret"), std::string::npos)
        << "a private text reached " << (other == &ana ? "the leaver" : "its sender") << ": "
        << Hex(other->stream);
  }
  // No private text travels inside a public one.
  EXPECT_EQ(bob.stream.find(Wire("3ôhi all4ô")), std::string::npos) << Hex(bob.stream);
  for (const std::string& text : GetParam().nobodyGets) {
    EXPECT_EQ(bob.stream.find(text), std::string::npos) << text << " was delivered";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EarlierSlotTest,
    ::testing::Values(EarlierSlotCase{"public_and_private_text_in_one_write",
                                      {Wire("2ôhi all") + PrivateTextCommand(2, "bob", "secret")},
                                      {Wire("3ôhi all"), PrivateTextOut("Cy", "secret")},
                                      {}},
                      EarlierSlotCase{"private_text_alone",
                                      {PrivateTextCommand(2, "bob", "secret alone")},
                                      {PrivateTextOut("Cy", "secret alone")},
                                      {}},
                      // Once Cy has written its new number, the earlier one fails the check.
                      EarlierSlotCase{"earlier_number_after_the_new_one",
                                      {PrivateTextCommand(1, "bob", "secret new"),
                                       PrivateTextCommand(2, "bob", "secret late")},
                                      {PrivateTextOut("Cy", "secret new")},
                                      {"secret late"}}),
    support::RowName);

// A nick that someone already holds gives a Guest nick that nobody holds, however the Guest nick
// came to be held: taken at a join, by a nick change, or by a guest that moved down a slot.
TEST_F(RoutingTest, GuestNickGivenAtAJoinIsOneNobodyHolds) {
  Peer& first = OpenAndJoin("Guest2");
  Peer& bob = OpenAndJoin("Bob");
  Peer& newcomer = Open();
  newcomer.Send(JoinAs("bob"));
  ASSERT_TRUE(newcomer.Awaits(Wire("4ôGuest2§Bob§Guest2_2§"))) << Hex(newcomer.stream);
  EXPECT_TRUE(first.Awaits(UserJoined("Guest2_2")));
  nickOf[&newcomer] = "Guest2_2";
  bob.Send(PrivateTextCommand(1, "guest2", "for the first one"));
  EXPECT_TRUE(first.Awaits(PrivateTextOut("Bob", "for the first one")));
  ExpectPrivateTextReachesExactlyItsAddressee({&first, &bob, &newcomer});
  EXPECT_EQ(newcomer.stream.find("for the first one"), std::string::npos);
}

TEST_F(RoutingTest, GuestNickGivenAtANickChangeIsOneNobodyHolds) {
  Peer& first = OpenAndJoin("Guest2");
  Peer& bob = OpenAndJoin("Bob");
  Peer& cy = OpenAndJoin("Cy");
  cy.Send(Wire("6ô2§BOB"));
  for (Peer* peer : {&first, &bob, &cy}) EXPECT_TRUE(peer->Awaits(Wire("11ôô2§Guest2_2")));
  nickOf[&cy] = "Guest2_2";
  ExpectPrivateTextReachesExactlyItsAddressee({&first, &bob, &cy});
}

TEST_F(RoutingTest, GuestsThatMoveDownStayUnique) {
  Peer& ana = OpenAndJoin("Ana");
  Peer& bob = OpenAndJoin("Bob");
  Peer& guest = Open();
  guest.Send(JoinAs("bob"));
  ASSERT_TRUE(guest.Awaits(Wire("4ôAna§Bob§Guest2§")));
  nickOf[&guest] = "Guest2";
  ana.Send(LeaveCommand(0));
  ana.Close();
  ASSERT_TRUE(guest.Awaits(Wire("5ô1§brumal")));  // Guest2 now stands at slot 1
  Peer& newcomer = Open();
  newcomer.Send(JoinAs("BOB"));
  ASSERT_TRUE(newcomer.Awaits(Wire("4ôBob§Guest2§Guest2_2§"))) << Hex(newcomer.stream);
  nickOf[&newcomer] = "Guest2_2";
  ExpectPrivateTextReachesExactlyItsAddressee({&bob, &guest, &newcomer});
}

// Users come and go at random while others talk, and those behind each departure send before
// they can have read their new slot; after every step each private text has reached exactly its
// addressee. A failing run names its number and its steps, to be replayed.
class ChurnTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(ChurnTest, EveryPrivateTextReachesExactlyItsAddressee) {
  ServerProcess server;
  const support::ChurnReport report =
      support::RunChurn(server.Port(), {.runNumber = GetParam(), .steps = 40});
  EXPECT_TRUE(report.faults.empty()) << "run " << GetParam() << ":\n"
                                     << report.faults.front() << "\n"
                                     << report.log;
  EXPECT_GT(report.sentWithAnEarlierSlot, 0) << "the run sent nothing in flight:\n" << report.log;
}

INSTANTIATE_TEST_SUITE_P(Runs, ChurnTest, ::testing::Values(1u, 2u, 3u));

struct Scenario {
  const char* description;
  // Steps: "open X" (connect), "open-web X" (the chat page's WebSocket), "join X", "leave X" (C5
  // with its told number, stays open), "close X", "rejoin X" (C1 again on the same connection).
  std::vector<std::string> steps;
  std::vector<std::string> joined;  // who is joined at the end
};

class RegistryScenarioTest : public RoutingTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(RegistryScenarioTest, EveryUserStandsAtTheSlotItWasTold) {
  std::map<std::string, Peer*> byName;
  std::map<std::string, std::unique_ptr<Peer>> closing;
  for (const std::string& step : GetParam().steps) {
    const std::string verb = step.substr(0, step.find(' '));
    const std::string name = step.substr(step.find(' ') + 1);
    if (verb == "open") {
      byName[name] = &Open();
    } else if (verb == "open-web") {
      byName[name] = &OpenWeb();
    } else if (verb == "join") {
      Join(*byName[name], name);
    } else if (verb == "rejoin") {
      byName[name]->Send(JoinAs(name));
      std::this_thread::sleep_for(150ms);
    } else if (verb == "leave") {
      byName[name]->Collect();
      byName[name]->Send(LeaveCommand(byName[name]->LastTold()));
      std::this_thread::sleep_for(30ms);
    } else if (verb == "close") {
      byName[name]->Close();
      std::this_thread::sleep_for(30ms);
    }
  }
  std::this_thread::sleep_for(150ms);
  CollectAll();
  std::vector<Peer*> users;
  for (const std::string& name : GetParam().joined) users.push_back(byName[name]);
  // Each user was last told its slot: the S4 of a newcomer lists the users in slot order.
  Peer& probe = Open();
  probe.Send(JoinAs("zz"));
  ASSERT_TRUE(probe.Awaits(S4Start));
  const std::string list = probe.stream.substr(probe.stream.find(S4Start) + S4Start.size());
  for (Peer* user : users) {
    std::size_t slot = 0;
    for (std::size_t at = 0; at < list.find(nickOf[user] + SectionSeparator); ++at) {
      if (list[at] == SectionSeparator) ++slot;
    }
    EXPECT_EQ(user->LastTold(), static_cast<int>(slot))
        << nickOf[user] << ": " << Hex(user->stream);
  }
  users.push_back(&probe);
  nickOf[&probe] = "zz";
  ExpectPrivateTextReachesExactlyItsAddressee(users);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegistryScenarioTest,
    ::testing::Values(
        Scenario{"probe_ahead_then_gone",
                 {"open probe", "open Ana", "join Ana", "close probe"},
                 {"Ana"}},
        Scenario{"lurker_ahead",
                 {"open lurker", "open Ana", "join Ana", "open Bob", "join Bob"},
                 {"Ana", "Bob"}},
        Scenario{"joins_in_the_other_order", {"open A", "open X", "join X", "join A"}, {"X", "A"}},
        Scenario{
            "lingering_leaver",
            {"open Ana", "join Ana", "open Bob", "join Bob", "open Cy", "join Cy", "leave Ana"},
            {"Bob", "Cy"}},
        Scenario{"repeated_join_then_close",
                 {"open Ana", "join Ana", "open Rep", "join Rep", "rejoin Rep", "rejoin Rep",
                  "close Rep", "open Bob", "join Bob"},
                 {"Ana", "Bob"}},
        Scenario{"web_users_among_tcp_users",
                 {"open-web Wen", "open Ana", "join Ana", "join Wen", "open-web Web", "join Web",
                  "close Wen", "open Bob", "join Bob", "leave Ana"},
                 {"Web", "Bob"}}),
    support::RowName);

}  // namespace
}  // namespace velmira::e2e

namespace velmira::e2e {
namespace {

// Connections that never join cannot hold the server's places for long, and one address cannot
// take them all.
TEST(ConnectionLimitsTest, IdleConnectionIsClosedAfterTheJoinTimeout) {
  const int webPort = support::FreeLoopbackPort();
  ServerProcess server(
      {.arguments = {"--web-port", std::to_string(webPort)}, .settings = "JoinTimeoutSeconds=1\n"});
  Peer idle(server.Port());
  Peer idlePage(Peer::Web{webPort});
  Peer user(server.Port());
  ASSERT_TRUE(user.Awaits(S5Start));
  user.Send(JoinAs("Ana"));
  ASSERT_TRUE(user.Awaits(S4Start));
  // The timeout is checked once a second, so either may go up to a second after the other.
  EXPECT_TRUE(idle.ClosedByPeer(5s)) << "a connection that never joined stays open";
  EXPECT_TRUE(idlePage.ClosedByPeer(5s)) << "a page that never joined stays open";
  user.Send(Wire("2ôstill here"));
  EXPECT_TRUE(user.Awaits(Wire("3ôstill here"))) << "a joined user is never closed for idling";
}

TEST(ConnectionLimitsTest, AddressBeyondItsLimitIsTurnedAway) {
  const int webPort = support::FreeLoopbackPort();
  ServerProcess server({.arguments = {"--web-port", std::to_string(webPort)},
                        .settings = "MaxConnectionsPerAddress=2\n"});
  Peer first(server.Port());
  Peer second(Peer::Web{webPort});
  ASSERT_TRUE(second.Awaits(Wire("5ô1§")));
  LoopbackClient third(server.Port());
  EXPECT_TRUE(third.ClosedByPeer());
  EXPECT_EQ(third.ReadFor(0ms), "") << "turned away unseen";
  WebSocketClient thirdPage(webPort, WebSocketClient::PageOrigin(webPort));
  EXPECT_TRUE(thirdPage.ClosedByPeer());
  EXPECT_EQ(thirdPage.ReceiveFor(0ms), std::vector<std::string>{}) << "turned away unseen";
  first.Close();
  EXPECT_TRUE(second.Awaits(Wire("10ô")));
  Peer again(server.Port());
  EXPECT_TRUE(again.Awaits(Wire("5ô1§"))) << "the freed place is taken again";
}

}  // namespace
}  // namespace velmira::e2e
