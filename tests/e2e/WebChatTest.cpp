// The chat page of the real binary: a browser's WebSocket joins the same chat as the TCP
// clients, each message whole; the log names it; the page's library is loaded only when a web
// port is set, and a web port the server cannot serve stops it at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness/Loopback.h"
#include "support/Certificates.h"
#include "support/LoopbackClient.h"
#include "support/Printing.h"
#include "support/ServerProcess.h"
#include "support/WebSocketClient.h"
#include "support/WireMessages.h"

namespace velmira::e2e {
namespace {

using namespace std::chrono_literals;
using support::DefaultPassword;
using support::JoinAs;
using support::LoopbackClient;
using support::NickList;
using support::PrivateTextCommand;
using support::PrivateTextOut;
using support::ServerProcess;
using support::SlotAssign;
using support::UserJoined;
using support::WebMessage;
using support::WebSocketClient;
using support::Wire;
using Messages = std::vector<std::string>;
using Texts = std::vector<std::string>;

std::string MapsOf(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream maps;
  maps << file.rdbuf();
  return maps.str();
}

class WebChatTest : public ::testing::Test {
 protected:
  std::unique_ptr<WebSocketClient> OpenPage() {
    return std::make_unique<WebSocketClient>(webPort, WebSocketClient::PageOrigin(webPort));
  }

  int webPort = support::FreeLoopbackPort();
  ServerProcess server{{.arguments = {"--web-port", std::to_string(webPort)}}};
};

// Every message a page receives is one protocol message, byte for byte what a TCP client gets,
// and what it sends is handled as sent.
TEST_F(WebChatTest, PageChatsWithTcpClientsOneMessageAtATime) {
  LoopbackClient ana(server.Port());
  ASSERT_TRUE(support::Receives(ana, SlotAssign(0, DefaultPassword)));
  ana.Send(JoinAs("Ana"));
  ASSERT_TRUE(support::Receives(ana, NickList({"Ana"})));

  auto bob = OpenPage();
  ASSERT_TRUE(bob->Opened()) << bob->Handshake();
  EXPECT_EQ(bob->Receive(), SlotAssign(1, DefaultPassword));
  bob->Send(JoinAs("Bob"));
  EXPECT_EQ(bob->ReceiveFor(300ms), (Messages{NickList({"Ana", "Bob"})}));
  EXPECT_TRUE(support::Receives(ana, UserJoined("Bob")));

  ana.Send(Wire("2ôhola"));
  ana.Send(PrivateTextCommand(0, "bob", "solo para Bob"));
  EXPECT_EQ(bob->ReceiveFor(300ms),
            (Messages{Wire("3ôhola"), PrivateTextOut("Ana", "solo para Bob")}));

  bob->Send(Wire("2ôBob: ¿qué tal?"));
  bob->Send(PrivateTextCommand(1, "ana", "solo para Ana"));
  EXPECT_TRUE(support::Receives(ana, Wire("3ôhola")));
  EXPECT_TRUE(
      support::Receives(ana, Wire("3ôBob: ¿qué tal?") + PrivateTextOut("Bob", "solo para Ana")));
  EXPECT_EQ(bob->ReceiveFor(100ms), (Messages{Wire("3ôBob: ¿qué tal?")}));

  const std::string log = server.Stderr();
  EXPECT_NE(log.find("chat page served on port " + std::to_string(webPort)), std::string::npos)
      << log;
  EXPECT_NE(log.find(" accepted from 127.0.0.1 (web)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("join: slot 1, nick \"Bob\", name \"Bob Full Name\", PC \"Bob-pc\", "
                     "connection 2 from 127.0.0.1 (web)"),
            std::string::npos)
      << log;
}

// The page's own rules: a text frame closes it, and the log says why.
TEST_F(WebChatTest, TextFrameClosesThePage) {
  auto page = OpenPage();
  ASSERT_TRUE(page->Receive());
  page->SendText("2ôhola");
  EXPECT_TRUE(page->ClosedByPeer());
  EXPECT_NE(server.Stderr().find("from 127.0.0.1 (web) (broke the WebSocket rules)"),
            std::string::npos)
      << server.Stderr();
}

// The texts of a frame of recent public texts, in UTF-8, oldest first; each must carry the time
// it was said, in UTC, within the last minute.
Texts EarlierTexts(const WebMessage& message) {
  EXPECT_TRUE(message.text);
  const QJsonDocument document =
      QJsonDocument::fromJson(QByteArray::fromStdString(message.payload));
  EXPECT_TRUE(document.isObject()) << message.payload;
  Texts texts;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  for (const QJsonValue entry : document.object().value(QStringLiteral("earlier")).toArray()) {
    const QString time = entry[QStringLiteral("time")].toString();
    const QDateTime said = QDateTime::fromString(time, Qt::ISODate);
    EXPECT_TRUE(time.endsWith(QLatin1Char('Z')) && said.isValid()) << time.toStdString();
    EXPECT_LE(std::abs(said.secsTo(now)), 60) << time.toStdString();
    texts.push_back(entry[QStringLiteral("text")].toString().toStdString());
  }
  return texts;
}

// Ana and Cleo, joined over TCP; Ana says each text in public and something to Cleo alone after
// each, and has heard each of her texts come back before the next.
struct TalkingRoom {
  explicit TalkingRoom(int port) : ana(port), cleo(port) {
    EXPECT_TRUE(support::Receives(ana, SlotAssign(0, DefaultPassword)));
    ana.Send(JoinAs("Ana"));
    // Cleo is connected already: its empty slot is listed too.
    EXPECT_TRUE(support::Receives(ana, NickList({"Ana", ""})));
    EXPECT_TRUE(support::Receives(cleo, SlotAssign(1, DefaultPassword) + UserJoined("Ana")));
    cleo.Send(JoinAs("Cleo"));
    EXPECT_TRUE(support::Receives(cleo, NickList({"Ana", "Cleo"})));
    EXPECT_TRUE(support::Receives(ana, UserJoined("Cleo")));
  }
  void Say(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      ana.Send(Wire("2ô" + text));
      ana.Send(PrivateTextCommand(0, "Cleo", "secreto"));
      EXPECT_TRUE(support::Receives(cleo, Wire("3ô" + text) + PrivateTextOut("Ana", "secreto")));
      EXPECT_TRUE(support::Receives(ana, Wire("3ô" + text)));
    }
  }
  LoopbackClient ana, cleo;
};

// A page that has joined as Bob at slot 2: everything it received after its join's S5.
std::vector<WebMessage> JoinFromThePage(WebSocketClient& page) {
  EXPECT_TRUE(page.Opened()) << page.Handshake();
  EXPECT_EQ(page.Receive(), SlotAssign(2, DefaultPassword));
  page.Send(JoinAs("Bob"));
  return page.ReceiveMessagesFor(500ms);
}

struct RecentTextsCase {
  const char* description;
  std::string settings;
  int said;
  int kept;  // the latest ones
};

void PrintTo(const RecentTextsCase& row, std::ostream* out) { *out << row.description; }

class RecentTextsTest : public ::testing::TestWithParam<RecentTextsCase> {};

// A web user who joins hears what was said before, once, as one text frame right behind its
// nick list; what is said from then on comes as it always did. Nothing said to one user alone
// is ever in it.
TEST_P(RecentTextsTest, JoinerReceivesTheLatestPublicTextsOnceAfterItsNickList) {
  const RecentTextsCase& row = GetParam();
  const int webPort = support::FreeLoopbackPort();
  ServerProcess server(
      {.arguments = {"--web-port", std::to_string(webPort)}, .settings = row.settings});
  TalkingRoom room(server.Port());
  Texts said;
  for (int i = 1; i <= row.said; ++i) said.push_back("Ana: dicho " + std::to_string(i) + " ñ\"\\");
  room.Say(said);

  WebSocketClient page(webPort, WebSocketClient::PageOrigin(webPort));
  const std::vector<WebMessage> joined = JoinFromThePage(page);
  ASSERT_GE(joined.size(), 1u);
  EXPECT_EQ(joined[0], (WebMessage{false, NickList({"Ana", "Cleo", "Bob"})}));
  if (row.kept == 0) {
    EXPECT_EQ(joined.size(), 1u);
  } else {
    ASSERT_EQ(joined.size(), 2u);
    Texts kept(said.end() - row.kept, said.end());
    EXPECT_EQ(EarlierTexts(joined[1]), kept);
    EXPECT_EQ(joined[1].payload.find("secreto"), std::string::npos) << joined[1].payload;
  }

  room.ana.Send(Wire("2ôAna: ya estás"));
  EXPECT_EQ(page.ReceiveMessagesFor(300ms),
            (std::vector<WebMessage>{{false, Wire("3ôAna: ya estás")}}));
  // A TCP client that joins now hears nothing of it.
  LoopbackClient dan(server.Port());
  ASSERT_TRUE(support::Receives(dan, SlotAssign(3, DefaultPassword)));
  dan.Send(JoinAs("Dan"));
  EXPECT_TRUE(support::Receives(dan, NickList({"Ana", "Cleo", "Bob", "Dan"})));
  EXPECT_EQ(dan.ReadFor(200ms), "");
}

INSTANTIATE_TEST_SUITE_P(Table, RecentTextsTest,
                         ::testing::Values(RecentTextsCase{"three_said_three_heard", "", 3, 3},
                                           RecentTextsCase{"five_past_the_bound_keep_the_last",
                                                           "WebScrollback=2\n", 7, 2},
                                           RecentTextsCase{"none_kept", "WebScrollback=0\n", 3, 0}),
                         support::RowName);

// The operator's `scrollback clear` forgets what was said; what is said after it is kept again.
TEST(RecentTextsControlTest, ClearForgetsWhatWasSaid) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("velmira-recent-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  struct Removal {
    std::filesystem::path path;
    ~Removal() { std::filesystem::remove_all(path); }
  } removal{directory};
  const std::string socket = (directory / "control").string();
  const int webPort = support::FreeLoopbackPort();
  ServerProcess server({.arguments = {"--web-port", std::to_string(webPort), "--control", socket}});
  TalkingRoom room(server.Port());
  room.Say({"Ana: uno", "Ana: dos"});

  const auto cleared = support::RunServer({"control", "--socket", socket, "scrollback", "clear"});
  EXPECT_EQ(cleared.exitStatus, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "recent public texts cleared: 2 forgotten\n");
  WebSocketClient first(webPort, WebSocketClient::PageOrigin(webPort));
  EXPECT_EQ(JoinFromThePage(first),
            (std::vector<WebMessage>{{false, NickList({"Ana", "Cleo", "Bob"})}}));

  room.ana.Send(Wire("2ôAna: tres"));
  EXPECT_TRUE(support::Receives(room.ana, UserJoined("Bob") + Wire("3ôAna: tres")));
  EXPECT_EQ(first.ReceiveMessagesFor(200ms),
            (std::vector<WebMessage>{{false, Wire("3ôAna: tres")}}));
  first.Close();
  EXPECT_TRUE(first.ClosedByPeer());
  WebSocketClient second(webPort, WebSocketClient::PageOrigin(webPort));
  const std::vector<WebMessage> joined = JoinFromThePage(second);
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(EarlierTexts(joined[1]), Texts{"Ana: tres"});

  const auto wrong = support::RunServer({"control", "--socket", socket, "scrollback", "forget"});
  EXPECT_NE(wrong.exitStatus, 0);
  EXPECT_NE(wrong.err.find("scrollback takes clear"), std::string::npos) << wrong.err;
}

// The page's two settings as the setting file gives them: behind the trusted proxy a page is
// logged by the address the proxy named, and only the names listed are answered.
TEST(WebSettingsTest, ProxyAndHostNamesFromTheSettingFile) {
  const int webPort = support::FreeLoopbackPort();
  ServerProcess server({.arguments = {"--web-port", std::to_string(webPort)},
                        .settings = "WebTrustedProxy=127.0.0.1\n"
                                    "WebHosts=chat.example.org, 127.0.0.1\n"});
  WebSocketClient page(webPort, WebSocketClient::PageOrigin(webPort), "/chat",
                       "X-Forwarded-For: 10.0.0.9, 192.0.2.7\r\n");
  ASSERT_TRUE(page.Receive());
  EXPECT_NE(server.Stderr().find("connection 1 accepted from 192.0.2.7 (web)"), std::string::npos)
      << server.Stderr();

  for (const auto& [host, answer] :
       {std::pair{"chat.example.org", "HTTP/1.1 200"}, std::pair{"localhost", "HTTP/1.1 421"}}) {
    SCOPED_TRACE(host);
    LoopbackClient load(webPort);
    load.Send("GET / HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n");
    EXPECT_EQ(load.ReadExpected(answer), answer);
  }
}

// The page over HTTPS from the setting file and the command line: a pair that belongs together
// serves, and each fault stops the start with status 2 and a message naming the file.
TEST(WebSettingsTest, CertificateAndKeyFromTheSettingsOrTheirFaultsStopTheStart) {
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  const std::string path = directory.path().toStdString();
  std::string why;
  const support::CertificateFiles own = support::MakeCertificate(path, "own", why);
  const support::CertificateFiles other = support::MakeCertificate(path, "other", why);
  if (own.certificate.empty() || other.certificate.empty()) GTEST_SKIP() << why;

  const int webPort = support::FreeLoopbackPort();
  ServerProcess server({.arguments = {"--web-port", std::to_string(webPort)},
                        .settings = "WebCertificate=" + own.certificate +
                                    "\nWebPrivateKey=" + own.privateKey + "\n"});
  EXPECT_NE(
      server.Stderr().find("chat page served on port " + std::to_string(webPort) + " over HTTPS"),
      std::string::npos)
      << server.Stderr();

  const struct {
    std::vector<std::string> arguments;
    std::string says;
  } faults[] = {
      {{"--web-certificate", own.certificate}, "go together"},
      {{"--web-certificate", path + "/none.pem", "--web-private-key", own.privateKey},
       "the certificate file " + path + "/none.pem does not exist"},
      {{"--web-certificate", own.certificate, "--web-private-key", other.privateKey},
       "does not belong to the certificate in " + own.certificate},
  };
  for (const auto& fault : faults) {
    std::vector<std::string> arguments = {"--headless", "--port", "0", "--web-port", "0"};
    arguments.insert(arguments.end(), fault.arguments.begin(), fault.arguments.end());
    const auto run = support::RunServer(arguments);
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_NE(run.err.find(fault.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("BEGIN PRIVATE KEY"), std::string::npos) << "a key shown";
  }
}

// A page elsewhere cannot make its visitor's browser join: the handshake is refused or closed
// at once, and the chat never sees it.
TEST_F(WebChatTest, OtherOriginIsTurnedAway) {
  WebSocketClient page(webPort, "http://evil.example");
  EXPECT_TRUE(page.ClosedByPeer());
  EXPECT_EQ(page.ReceiveFor(0ms), Messages{});
  // Nothing reaches the log: not a connection, not a complaint of Qt's about a closed socket.
  const std::string log = server.Stderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("chat page served on port"), std::string::npos) << log;
}

// Connections that come and go leave nothing behind in the server, page loads and WebSockets
// turned away alike: a time limit of a connection that has gone goes with it.
TEST_F(WebChatTest, ConnectionsThatComeAndGoLeaveNothingBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory aside";
#endif
  const auto comeAndGo = [this](int times) {
    for (int i = 0; i < times; ++i) {
      LoopbackClient load(webPort);
      load.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      ASSERT_EQ(load.ReadExpected("HTTP/1.1 200"), "HTTP/1.1 200") << "load " << i;
      WebSocketClient turnedAway(webPort, "http://evil.example");
      ASSERT_TRUE(turnedAway.ClosedByPeer()) << "WebSocket " << i;
    }
  };
  comeAndGo(300);
  const long before = server.ResidentKiB();
  comeAndGo(2000);
  EXPECT_LT(server.ResidentKiB() - before, 512) << "KiB more resident after 4,000 connections";
}

// The page's library, and Qt's HTTP and WebSocket libraries with it, are mapped only by a
// server that serves the page.
TEST(WebLibraryTest, LoadedOnlyWithAWebPort) {
  ServerProcess plain;
  const std::string plainMaps = MapsOf(plain.Pid());
  ASSERT_NE(plainMaps.find("libQt6Core"), std::string::npos) << "not the maps of a Qt program";
  EXPECT_EQ(plainMaps.find("libvelmira-web"), std::string::npos);
  EXPECT_EQ(plainMaps.find("libQt6HttpServer"), std::string::npos);
  EXPECT_EQ(plainMaps.find("libQt6WebSockets"), std::string::npos);

  const int webPort = support::FreeLoopbackPort();
  ServerProcess web({.arguments = {"--web-port", std::to_string(webPort)}});
  const std::string webMaps = MapsOf(web.Pid());
  EXPECT_NE(webMaps.find("libvelmira-web"), std::string::npos);
  EXPECT_NE(webMaps.find("libQt6HttpServer"), std::string::npos);
}

// A web port that is not a port stops the command line (2); one that cannot be served stops the
// activation (1), with the reason, and the chat's own port is not left open.
TEST(WebLibraryTest, WebPortsThatCannotBeServedStopTheStart) {
  for (const std::string bad : {"70000", "-1", "8200x", "", "0x10"}) {
    SCOPED_TRACE(bad);
    const auto result = support::RunServer({"--headless", "--port", "0", "--web-port", bad});
    EXPECT_EQ(result.exitStatus, 2) << result.err;
    EXPECT_NE(result.err.find("--web-port takes a port from 0 to 65535"), std::string::npos)
        << result.err;
  }
  const harness::LoopbackListener taken;
  const auto result =
      support::RunServer({"--headless", "--port", "0", "--web-port", std::to_string(taken.Port())});
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_NE(result.err.find("Can't serve the chat page on port " + std::to_string(taken.Port())),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.out.find("listening on port"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace velmira::e2e
