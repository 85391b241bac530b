// The server on a network that is not a quiet loopback: clients that reach it over IPv6, and a
// peer that vanishes without a word on a real link.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/LoopbackClient.h"
#include "support/NetworkNamespace.h"
#include "support/Printing.h"
#include "support/ServerProcess.h"
#include "support/WebSocketClient.h"
#include "support/WireMessages.h"

namespace velmira::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::ExpectReceives;
using support::Hex;
using support::JoinAs;
using support::LoopbackClient;
using support::LoopbackOptions;
using support::NetworkNamespace;
using support::PrivateTextCommand;
using support::PrivateTextOut;
using support::Receives;
using support::ServerProcess;
using support::SlotAssign;
using support::UserLeft;
using support::Wire;

// Waits (bounded) until the server's log holds `text`.
bool LogHolds(const ServerProcess& server, const std::string& text,
              std::chrono::milliseconds limit = 3s) {
  const auto deadline = Clock::now() + limit;
  while (server.Stderr().find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A client on ::1 joins among IPv4 users and talks with them like anyone else; IPv4 peers keep
// reading as plain IPv4 addresses.
TEST(Ipv6Test, ClientOnIpv6JoinsAndTalksWithIpv4Users) {
  ServerProcess server;
  LoopbackClient ana(server.Port());
  ASSERT_TRUE(Receives(ana, SlotAssign(0, "brumal")));
  ana.Send(JoinAs("Ana"));
  ASSERT_TRUE(Receives(ana, Wire("4ôAna§"), 3s));
  LoopbackClient six(server.Port(), LoopbackOptions{.from = "::1"});
  ASSERT_TRUE(six.Connected()) << "no IPv6 connection to ::1";
  ASSERT_TRUE(Receives(six, SlotAssign(1, "brumal")));
  six.Send(JoinAs("Six"));
  ASSERT_TRUE(Receives(six, Wire("4ôAna§Six§"), 3s));
  ExpectReceives(ana, Wire("2ôSix"));

  ana.Send(PrivateTextCommand(0, "six", "hola"));
  ExpectReceives(six, PrivateTextOut("Ana", "hola"));
  six.Send(PrivateTextCommand(1, "ana", "hello"));
  ExpectReceives(ana, PrivateTextOut("Six", "hello"));
  EXPECT_TRUE(LogHolds(server, "connection 1 from 127.0.0.1")) << server.Stderr();
  EXPECT_TRUE(LogHolds(server, "connection 2 from ::1")) << server.Stderr();
  EXPECT_EQ(server.Stderr().find("::ffff:"), std::string::npos) << server.Stderr();
}

// The per-address limit counts an IPv6 address as it counts an IPv4 one, and apart from it.
TEST(Ipv6Test, PerAddressLimitCountsIpv6Addresses) {
  ServerProcess server({.settings = "MaxConnectionsPerAddress=2\n"});
  LoopbackClient first(server.Port(), LoopbackOptions{.from = "::1"});
  ASSERT_TRUE(Receives(first, SlotAssign(0, "brumal")));
  LoopbackClient second(server.Port(), LoopbackOptions{.from = "::1"});
  ASSERT_TRUE(Receives(second, SlotAssign(1, "brumal")));
  LoopbackClient third(server.Port(), LoopbackOptions{.from = "::1"});
  EXPECT_TRUE(third.ClosedByPeer());
  EXPECT_EQ(third.ReadFor(0ms), "") << "turned away unseen";
  EXPECT_TRUE(LogHolds(server, "connection refused from ::1: that address holds its most"));
  LoopbackClient overIpv4(server.Port());
  EXPECT_TRUE(Receives(overIpv4, SlotAssign(2, "brumal"))) << "IPv4 is another address";
}

// The chat page is served over IPv6 too.
TEST(Ipv6Test, PageAnswersOverIpv6) {
  const int webPort = support::FreeLoopbackPort();
  ServerProcess server({.arguments = {"--web-port", std::to_string(webPort)}});
  LoopbackClient browser(webPort, LoopbackOptions{.from = "::1"});
  ASSERT_TRUE(browser.Connected());
  browser.Send("GET / HTTP/1.1\r\nHost: [::1]:" + std::to_string(webPort) + "\r\n\r\n");
  EXPECT_TRUE(Receives(browser, "HTTP/1.1 200", 3s)) << Hex(browser.ReadFor(100ms));
}

// A user whose link goes down leaves no FIN behind: the kernel's keepalive notices, the server
// closes the connection as any peer close, the others are told it left, its private texts go to
// nobody, and the same nick joins again as itself.
TEST(DeadPeerTest, UserWhoseLinkVanishesIsDroppedAndTheNickIsFreeAgain) {
  NetworkNamespace host;
  if (!host.Ready()) GTEST_SKIP() << "no test host on a real link: " << host.Why();
  ServerProcess server({.settings = "DeadPeerSeconds=4\n"});
  LoopbackClient ana(server.Port());
  ASSERT_TRUE(Receives(ana, SlotAssign(0, "brumal")));
  ana.Send(JoinAs("Ana"));
  ASSERT_TRUE(Receives(ana, Wire("4ôAna§"), 3s));
  ASSERT_GT(host.ConnectFromInside(server.Port(), JoinAs("Ghost")), 0);
  ASSERT_TRUE(Receives(ana, Wire("2ôGhost"), 5s)) << "the user on the test host never joined";
  ASSERT_TRUE(LogHolds(server, "from " + host.PeerAddress()));

  ASSERT_TRUE(host.CutLink());
  ana.Send(PrivateTextCommand(0, "ghost", "are you there?"));
  const auto cut = Clock::now();
  ASSERT_TRUE(Receives(ana, UserLeft(1, 1), 20s)) << "the vanished user stays listed";
  const auto noticed = Clock::now() - cut;
  EXPECT_LT(noticed, 15s) << "noticed after "
                          << std::chrono::duration_cast<std::chrono::seconds>(noticed).count()
                          << " s";
  EXPECT_TRUE(LogHolds(server, "nick \"Ghost\", connection 2 (peer stopped answering)"))
      << server.Stderr();

  LoopbackClient back(server.Port());
  ASSERT_TRUE(Receives(back, SlotAssign(1, "brumal")));
  back.Send(JoinAs("Ghost"));
  EXPECT_TRUE(Receives(back, Wire("4ôAna§Ghost§"), 3s)) << "the nick is not free again";
  ana.Send(PrivateTextCommand(0, "ghost", "welcome back"));
  EXPECT_TRUE(Receives(back, PrivateTextOut("Ana", "welcome back")));
  EXPECT_EQ(back.ReadFor(100ms).find("are you there?"), std::string::npos);
}

}  // namespace
}  // namespace velmira::e2e

namespace velmira::e2e {
namespace {

// A client whose segments are as small as a VPN's: its long messages reach the server in several
// reads, as they do on a real link.
class SegmentTest : public ::testing::Test {
 protected:
  SegmentTest() {
    ana = Join("Ana", 0, 0);
    bob = Join("Bob", 1, 536);
    socklen_t length = sizeof segment;
    ::getsockopt(bob->Fd(), IPPROTO_TCP, TCP_MAXSEG, &segment, &length);
    ana->ReadFor(150ms);
  }
  std::unique_ptr<LoopbackClient> Join(const std::string& nick, int slot, int maxSegment) {
    auto client =
        std::make_unique<LoopbackClient>(server.Port(), LoopbackOptions{.maxSegment = maxSegment});
    EXPECT_TRUE(Receives(*client, SlotAssign(slot, "brumal")));
    client->Send(JoinAs(nick));
    client->ReadFor(150ms);
    return client;
  }
  // Sends `message` as its first `first` bytes, then the rest `gap` later.
  void SendInTwo(const std::string& message, std::size_t first, std::chrono::milliseconds gap) {
    bob->Send(message.substr(0, first));
    std::this_thread::sleep_for(gap);
    bob->Send(message.substr(first));
  }

  ServerProcess server;
  std::unique_ptr<LoopbackClient> ana, bob;
  int segment = 0;
};

// A 1,600-byte public text whose first two segments arrive 80 ms before the rest reaches every
// connection whole, as one message, with no failure report.
TEST_F(SegmentTest, PublicTextCutByTheNetworkArrivesWhole) {
  ASSERT_GT(segment, 0);
  ASSERT_LT(2 * segment, 1600) << "segments of " << segment << " bytes";
  const std::string text = std::string(1598, 'o');
  SendInTwo(Wire("2ô") + text, 2 * static_cast<std::size_t>(segment), 80ms);
  for (LoopbackClient* reader : {ana.get(), bob.get()}) {
    EXPECT_TRUE(Receives(*reader, Wire("3ô") + text, 3s));
    EXPECT_EQ(reader->ReadFor(300ms), "") << "more than the one message";
  }
  EXPECT_EQ(server.Stderr().find("is not a valid integer value"), std::string::npos)
      << server.Stderr();
}

// The same for a private text, to its addressee only.
TEST_F(SegmentTest, PrivateTextCutByTheNetworkArrivesWhole) {
  ASSERT_GT(segment, 0);
  const std::string text = std::string(1590, 'p');
  SendInTwo(PrivateTextCommand(1, "ana", text), 2 * static_cast<std::size_t>(segment), 80ms);
  EXPECT_TRUE(Receives(*ana, PrivateTextOut("Bob", text), 3s));
  EXPECT_EQ(ana->ReadFor(300ms), "");
  EXPECT_EQ(server.Stderr().find("is not a valid integer value"), std::string::npos);
}

// A message of exactly one segment with nothing after it still goes on, once the hold is over.
TEST_F(SegmentTest, ExactSegmentAloneIsRelayedAfterTheHold) {
  ASSERT_GT(segment, 0);
  const std::string text(static_cast<std::size_t>(segment) - 2, 'x');
  bob->Send(Wire("2ô") + text);
  EXPECT_TRUE(Receives(*ana, Wire("3ô") + text, 2s));
}

// A message of exactly one segment and another public text 30 ms later are two messages, in
// order.
TEST_F(SegmentTest, ExactSegmentThenAnotherTextAreTwoMessages) {
  ASSERT_GT(segment, 0);
  const std::string text(static_cast<std::size_t>(segment) - 2, 'x');
  SendInTwo(Wire("2ô") + text + Wire("2ôsecond"), static_cast<std::size_t>(segment), 30ms);
  EXPECT_TRUE(Receives(*ana, Wire("3ô") + text + Wire("3ôsecond"), 2s));
}

// A held read that turns out to hold a flood: its commands overflow the flooder's queue when the
// hold ends, the flooder is cut off while the rest of its read waits, and the server goes on.
TEST_F(SegmentTest, FloodInAHeldReadCutsTheFlooderOffAndTheServerGoesOn) {
  ASSERT_GT(segment, 0);
  // Four segments of short commands: more than the burst and the queue together.
  const std::size_t size = 4 * static_cast<std::size_t>(segment);
  std::string flood;
  while (flood.size() + 18 <= size) flood += PrivateTextCommand(1, "ana", "x");
  flood += PrivateTextCommand(1, "ana", std::string(size - flood.size() - 8, 'y'));
  ASSERT_EQ(flood.size(), size);
  bob->Send(flood);
  EXPECT_TRUE(bob->ClosedByPeer(5s)) << "the flooder is still connected";
  EXPECT_TRUE(LogHolds(server, "(cut off as a flooder)")) << server.Stderr();
  ana->ReadFor(200ms);
  ana->Send(Wire("2ôstill here"));
  EXPECT_TRUE(Receives(*ana, Wire("3ôstill here"), 3s)) << "the server stopped serving";
}

}  // namespace
}  // namespace velmira::e2e

namespace velmira::e2e {
namespace {

// Both kinds of connection, chat and page, are probed by the kernel while idle: the system's own
// view of the server's sockets shows their keepalive timers.
TEST(DeadPeerTest, ChatAndPageConnectionsAreProbedWhileIdle) {
  const char* ss = ::access("/usr/bin/ss", X_OK) == 0 ? "/usr/bin/ss"
                   : ::access("/bin/ss", X_OK) == 0   ? "/bin/ss"
                                                      : nullptr;
  if (ss == nullptr) GTEST_SKIP() << "ss (iproute2) is not installed";
  const int webPort = support::FreeLoopbackPort();
  ServerProcess server(
      {.arguments = {"--web-port", std::to_string(webPort)}, .settings = "DeadPeerSeconds=9\n"});
  LoopbackClient chat(server.Port());
  ASSERT_TRUE(Receives(chat, SlotAssign(0, "brumal")));
  LoopbackClient page(webPort);
  page.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(webPort) + "\r\n\r\n");
  ASSERT_TRUE(Receives(page, "HTTP/1.1 200", 3s));
  for (const int port : {server.Port(), webPort}) {
    const auto listed = harness::RunToEnd(
        {ss, "-tno", "state", "established", "( sport = :" + std::to_string(port) + " )"}, 5s);
    ASSERT_EQ(listed.exitStatus, 0) << listed.err;
    EXPECT_NE(listed.out.find("timer:(keepalive"), std::string::npos) << "port " << port << ":\n"
                                                                      << listed.out;
  }
}

}  // namespace
}  // namespace velmira::e2e
