// Flood control on the real server: a client that sends faster than its rate is slowed down,
// never the others; one that floods past its queue is cut off; what waits is handled for the
// connection that sent it and for no other; and failure reports stay few whatever a client sends.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackClient.h"
#include "support/Printing.h"
#include "support/ServerProcess.h"
#include "support/WebSocketClient.h"
#include "support/WireMessages.h"

namespace velmira::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Hex;
using support::JoinAs;
using support::LeaveCommand;
using support::LoopbackClient;
using support::PrivateTextCommand;
using support::PrivateTextOut;
using support::Receives;
using support::ServerProcess;
using support::SlotAssign;
using support::WebSocketClient;
using support::Wire;

// A joined client that keeps everything it received, with the time each part arrived.
class User {
 public:
  User(int port, const std::string& joinAs, int slot) : nick(joinAs), client_(port) {
    EXPECT_TRUE(Receives(client_, SlotAssign(slot, "brumal")));
    client_.Send(JoinAs(nick));
    EXPECT_TRUE(Awaits(Wire("4ô"))) << nick << " got no nick list";
  }
  void Send(std::string_view bytes) { client_.Send(bytes); }
  void Close() { client_.Close(); }
  bool ClosedByPeer(std::chrono::milliseconds limit) { return client_.ClosedByPeer(limit); }
  // Takes what has arrived; returns true when `bytes` is in the stream within `limit`.
  bool Awaits(const std::string& bytes, std::chrono::milliseconds limit = 3s) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      Take();
      if (stream.find(bytes) != std::string::npos) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  void Take() { stream += client_.ReadFor(0ms); }

  const std::string nick;
  std::string stream;

 private:
  LoopbackClient client_;
};

std::string Numbered(int i) { return "flood " + std::to_string(100 + i) + "."; }

// Thirty public texts, 40 ms apart, from a client allowed five a second after a burst of five:
// every one reaches everyone once and in order, the last some five seconds after the first,
// while a private text between two others passes at once.
TEST(FloodTest, FlooderIsSlowedDownAndNobodyElse) {
  ServerProcess server({.settings = "CommandsPerSecond=5\nCommandBurst=5\n"});
  User ana(server.Port(), "Ana", 0);
  User bob(server.Port(), "Bob", 1);
  User cy(server.Port(), "Cy", 2);
  std::this_thread::sleep_for(1200ms);  // Ana's bucket is full again after her join
  Clock::time_point privateSent{};
  const auto firstSent = Clock::now();
  for (int i = 0; i < 30; ++i) {
    ana.Send(Wire("2ô") + Numbered(i));
    if (i == 10) {
      privateSent = Clock::now();
      bob.Send(PrivateTextCommand(1, "cy", "not held up"));
    }
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_TRUE(cy.Awaits(PrivateTextOut("Bob", "not held up")));
  EXPECT_LT(Clock::now() - privateSent, 2s) << "a private text waited behind the flood";

  ASSERT_TRUE(bob.Awaits(Numbered(29), 15s)) << Hex(bob.stream);
  const auto lastArrived = Clock::now();
  // Five at once, then five a second: the last 25 take five seconds. Only the least time is
  // checked: a loaded machine may make it longer.
  EXPECT_GE(lastArrived - firstSent, 4500ms);
  for (User* user : {&ana, &bob, &cy}) {
    user->Awaits(Numbered(29), 5s);
    std::size_t at = 0;
    for (int i = 0; i < 30; ++i) {
      const std::string text = Wire("3ô") + Numbered(i);
      const std::size_t found = user->stream.find(text, at);
      ASSERT_NE(found, std::string::npos) << user->nick << " lacks " << Numbered(i) << " in order";
      EXPECT_EQ(user->stream.find(text, found + 1), std::string::npos) << "twice: " << text;
      at = found + text.size();
    }
  }
}

// Hundreds of commands in one write overflow the flooder's queue: it is cut off, and the others
// go on being served.
TEST(FloodTest, FloodPastTheQueueCutsTheFlooderOff) {
  ServerProcess server;
  User ana(server.Port(), "Ana", 0);
  User bob(server.Port(), "Bob", 1);
  User cy(server.Port(), "Cy", 2);
  std::string flood;
  for (int i = 0; i < 500; ++i) flood += PrivateTextCommand(0, "bob", Numbered(i));
  ana.Send(flood);
  EXPECT_TRUE(ana.ClosedByPeer(5s)) << "the flooder is still connected";
  EXPECT_TRUE(bob.Awaits(Wire("10ô0§2"))) << "nobody was told the flooder left";
  cy.Send(PrivateTextCommand(1, "bob", "still served"));
  EXPECT_TRUE(bob.Awaits(PrivateTextOut("Cy", "still served")));
  // What the flooder's burst and queue held reached Bob in order; nothing past them did.
  EXPECT_NE(bob.stream.find(PrivateTextOut("Ana", Numbered(0))), std::string::npos);
  EXPECT_EQ(bob.stream.find(Numbered(499)), std::string::npos);
  EXPECT_EQ(cy.stream.find("flood"), std::string::npos) << Hex(cy.stream);
  const auto deadline = Clock::now() + 3s;
  while (server.Stderr().find("(cut off as a flooder)") == std::string::npos &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(
      server.Stderr().find("leave: slot 0, nick \"Ana\", connection 1 (cut off as a flooder)"),
      std::string::npos);
}

// Commands that wait are the sender's own: those after its leave are handled as a leaver's and
// fail the sender check; those of a connection that closed are dropped. Nobody else is ever
// labelled with them or receives them.
TEST(FloodTest, WaitingCommandsActOnlyForTheirOwnConnection) {
  ServerProcess server({.settings = "CommandsPerSecond=4\nCommandBurst=1\n"});
  User ana(server.Port(), "Ana", 0);
  User bob(server.Port(), "Bob", 1);
  User cy(server.Port(), "Cy", 2);
  std::this_thread::sleep_for(400ms);
  // Ana's private texts to Cy, her leave and one more text: one command every 250 ms.
  for (const std::string& command :
       {PrivateTextCommand(0, "cy", "one."), PrivateTextCommand(0, "cy", "two."),
        PrivateTextCommand(0, "cy", "three."), LeaveCommand(0),
        PrivateTextCommand(0, "cy", "after leaving.")}) {
    ana.Send(command);
    std::this_thread::sleep_for(30ms);  // one read each
  }
  ASSERT_TRUE(bob.Awaits(SlotAssign(0, "brumal"), 5s)) << "Ana's leave was never handled";
  EXPECT_TRUE(cy.Awaits(PrivateTextOut("Ana", "three.")));
  std::this_thread::sleep_for(600ms);
  cy.Take();
  EXPECT_EQ(cy.stream.find("after leaving."), std::string::npos) << Hex(cy.stream);
  EXPECT_EQ(bob.stream.find("one."), std::string::npos) << Hex(bob.stream);

  // Bob (now slot 0) queues texts and closes before their turn: none is handled for Cy, who then
  // stands at slot 0 in his place.
  ana.Close();
  ASSERT_TRUE(bob.Awaits(Wire("10ô0§2"), 3s));
  User dee(server.Port(), "Dee", 2);
  std::this_thread::sleep_for(400ms);
  std::string queued;
  for (int i = 0; i < 5; ++i) queued += PrivateTextCommand(0, "dee", Numbered(i));
  bob.Send(queued);
  bob.Close();
  ASSERT_TRUE(dee.Awaits(Wire("10ô"), 3s));
  std::this_thread::sleep_for(1500ms);
  dee.Take();
  cy.Take();
  for (int i = 0; i < 5; ++i) {
    const std::string text = Numbered(i);
    const std::size_t at = dee.stream.find(text);
    if (at != std::string::npos) {
      EXPECT_NE(dee.stream.find(PrivateTextOut("Bob", text)), std::string::npos)
          << "labelled with another nick: " << Hex(dee.stream);
    }
    EXPECT_EQ(cy.stream.find(text), std::string::npos) << Hex(cy.stream);
  }
  EXPECT_EQ(dee.stream.find(PrivateTextOut("Cy", "flood")), std::string::npos) << Hex(dee.stream);
}

// Ten thousand malformed commands, one WebSocket message each, with no rate to slow them: the
// log shows a few a second and then how many it did not show.
TEST(FloodTest, MalformedFloodWritesABoundedNumberOfReports) {
  const int webPort = support::FreeLoopbackPort();
  ServerProcess server(
      {.arguments = {"--web-port", std::to_string(webPort)}, .settings = "CommandsPerSecond=0\n"});
  WebSocketClient page(webPort, WebSocketClient::PageOrigin(webPort));
  const auto start = Clock::now();
  for (int i = 0; i < 10000; ++i) page.Send(Wire("xô") + std::string(200, 'a'));
  // The reports it held back are told once it has been quiet for a second.
  const auto deadline = Clock::now() + 15s;
  while (server.Stderr().find("further failure reports from 127.0.0.1 (web) not shown") ==
             std::string::npos &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int shown = 0;
  long held = 0;
  const std::string log = server.Stderr();
  for (std::size_t at = log.find("'x' is not a valid integer value"); at != std::string::npos;
       at = log.find("'x' is not a valid integer value", at + 1)) {
    ++shown;
  }
  for (std::size_t at = log.find(" further failure reports from "); at != std::string::npos;
       at = log.find(" further failure reports from ", at + 1)) {
    std::size_t digits = at;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(log[digits - 1]))) --digits;
    held += std::stol(log.substr(digits, at - digits));
  }
  EXPECT_GT(shown, 0);
  EXPECT_LE(shown, 5 * (static_cast<int>(seconds) + 2)) << "in " << seconds << " s";
  EXPECT_EQ(shown + held, 10000) << "every report is shown or counted";
}

}  // namespace
}  // namespace velmira::e2e

namespace velmira::e2e {
namespace {

// An unlimited flooder among a hundred clients who read at an ordinary pace, four times over:
// only the flooder is cut off each time, and once everyone has gone the server is back within
// 2 MB of where it was before the first flood.
TEST(FloodMemoryTest, OnlyTheFlooderIsCutAndMemoryGoesBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine: nothing goes back";
#endif
  ServerProcess server({.arguments = {"--quiet"}});
  std::vector<std::unique_ptr<LoopbackClient>> readers;
  for (int i = 0; i < 99; ++i) {
    readers.push_back(std::make_unique<LoopbackClient>(server.Port()));
    ASSERT_TRUE(Receives(*readers.back(), SlotAssign(i, "brumal"), 5s)) << i;
    readers.back()->Send(JoinAs("r" + std::to_string(i)));
  }
  const auto readAll = [&] {
    for (auto& reader : readers) reader->TakeWaiting(), reader->ClearReceived();
  };
  for (int i = 0; i < 20; ++i) readAll(), std::this_thread::sleep_for(20ms);
  const long before = server.ResidentKiB();
  ASSERT_GT(before, 0);

  const std::string text = Wire("2ô") + std::string(1024, 'f');
  for (int flood = 0; flood < 4; ++flood) {
    LoopbackClient flooder(server.Port());
    ASSERT_TRUE(Receives(flooder, SlotAssign(99, "brumal"), 5s));
    flooder.Send(JoinAs("flooder"));
    const auto end = Clock::now() + 1500ms;
    auto lastRead = Clock::now();
    while (Clock::now() < end && !flooder.PeerClosed()) {
      flooder.Send(text, 0ms);
      flooder.TakeWaiting();
      flooder.ClearReceived();
      if (Clock::now() - lastRead > 20ms) readAll(), lastRead = Clock::now();
    }
    EXPECT_TRUE(flooder.ClosedByPeer(5s)) << "flood " << flood << ": the flooder was not cut off";
    for (int i = 0; i < 50; ++i) readAll(), std::this_thread::sleep_for(20ms);
    for (std::size_t i = 0; i < readers.size(); ++i) {
      ASSERT_FALSE(readers[i]->PeerClosed()) << "flood " << flood << ": reader " << i << " cut off";
    }
  }
  for (auto& reader : readers) reader->Close();
  // Bounded: the server takes the closes in.
  long after = 0;
  const auto deadline = Clock::now() + 10s;
  do {
    std::this_thread::sleep_for(200ms);
    after = server.ResidentKiB();
  } while (after > before + 2048 && Clock::now() < deadline);
  std::cout << "resident memory: " << before << " KiB before the floods, " << after
            << " KiB after them with everyone gone\n";
  EXPECT_LE(after, before + 2048);
}

}  // namespace
}  // namespace velmira::e2e
