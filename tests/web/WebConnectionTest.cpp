// The chat page's WebSocket is a connection like any other: it stands in the same list, under
// the same cap, address limit and send bound, and each of its binary messages is one message.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/ConnectionLayer.h"
#include "net/IpAddress.h"
#include "support/Certificates.h"
#include "support/EventLoopWait.h"
#include "support/LayerRecording.h"
#include "support/LoopbackClient.h"
#include "support/Printing.h"
#include "web/WebFront.h"
#include "web/WebPeer.h"

extern "C" velmira::WebFront* velmira_web_front(const velmira::WebFrontHooks& hooks);

namespace velmira {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::InThisThread;
using support::LoopbackClient;
using support::LoopbackOptions;
using support::PumpUntil;

QByteArray Bytes(std::string_view text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// 127.0.0.`last`, in host order: one machine standing for many.
constexpr std::uint32_t Loopback(int last) {
  return 0x7F000000u | static_cast<std::uint32_t>(last);
}

LoopbackOptions From(std::uint32_t address) {
  // The text of every address asked for, kept for the life of the test program.
  static std::map<std::uint32_t, std::string> texts;
  std::string& text = texts[address];
  if (text.empty()) text = IpAddress::V4(address).Text();
  LoopbackOptions options = InThisThread();
  options.from = text.c_str();
  return options;
}

// A browser's request for the chat's WebSocket, with `lines` (Host, Origin...) in its head.
std::string UpgradeRequest(const std::string& lines) {
  return "GET /chat HTTP/1.1\r\n" + lines +
         "Upgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A masked binary frame, as a browser sends one (a zero mask keeps the payload as it is).
std::string MaskedFrame(std::string_view payload) {
  std::string frame = "\x82";
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  return frame + std::string(4, '\0') + std::string(payload);
}

// A page's WebSocket in this thread, keeping every message it receives.
struct PageSocket {
  explicit PageSocket(const QString& origin) : socket(origin) {
    QObject::connect(
        &socket, &QWebSocket::binaryMessageReceived,
        [this](const QByteArray& message) { messages.push_back(message.toStdString()); });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
      messages.push_back("text " + text.toStdString());
    });
    QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
  }
  QWebSocket socket;
  std::vector<std::string> messages;
  bool closed = false;
};

class WebConnectionTest : public ::testing::Test, protected support::LayerRecording {
 protected:
  void SetUp() override {
    Record(socket);
    // A web message must never be cut: every read is cut at each '|' here.
    cutRead = support::CutAtBars;
    socket.SetPort(0);
    socket.SetActive(true);
    port = socket.BoundPort();
    ServeWeb({});
  }

  // The page served anew with `settings`, on a port of its own.
  void ServeWeb(const WebFrontSettings& settings) {
    web.reset(velmira_web_front(
        {.adopt = [this](std::unique_ptr<MessagePeer> peer, const IpAddress& address) {
          return socket.Adopt(std::move(peer), address);
        }}));
    ASSERT_EQ(web->Listen(0, settings), "");
    webPort = web->BoundPort();
    origin = QStringLiteral("http://127.0.0.1:%1").arg(webPort);
    host = "127.0.0.1:" + std::to_string(webPort);
  }

  // The page's own request for the chat, with `more` header lines.
  std::string ChatRequest(const std::string& more = "") const {
    return UpgradeRequest("Host: " + host + "\r\nOrigin: " + origin.toStdString() + "\r\n" + more);
  }

  // What a request from `client` is answered, up to the end of the answer's head.
  std::string AnswerTo(LoopbackClient& client, std::string_view request) {
    client.Send(request);
    PumpUntil([&] {
      client.TakeWaiting();
      return client.Received().find("\r\n\r\n") != std::string::npos || client.PeerClosed();
    });
    return client.Received();
  }

  // Opens a page's WebSocket from `from` on `path`.
  std::unique_ptr<PageSocket> OpenPage(const QString& from, const QString& path = "/chat") {
    auto page = std::make_unique<PageSocket>(from);
    page->socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(webPort).arg(path)));
    return page;
  }

  // A page's WebSocket that the server has taken in and that has seen the handshake's answer:
  // the server may take it in before the answer reaches the page, and until then the page's
  // socket drops what it is asked to send.
  std::unique_ptr<PageSocket> Join() {
    const std::size_t before = events.size();
    auto page = OpenPage(origin);
    EXPECT_TRUE(PumpUntil([&] { return events.size() > before; })) << "no connect event";
    EXPECT_TRUE(PumpUntil([&] { return page->socket.state() == QAbstractSocket::ConnectedState; }))
        << "the page's socket did not open";
    return page;
  }

  std::unique_ptr<LoopbackClient> ConnectTcp() {
    const std::size_t before = events.size();
    auto client = std::make_unique<LoopbackClient>(port, InThisThread());
    EXPECT_TRUE(PumpUntil([&] { return events.size() > before; })) << "no connect event";
    return client;
  }

  // The web front outlives the layer, as in the server: the layer lets go of its WebSockets
  // before they go.
  std::unique_ptr<WebFront> web;
  ConnectionLayer socket;
  int port = 0;
  int webPort = 0;
  QString origin;
  std::string host;  // the Host a browser sends
};

// Greeted from its connect event, standing after the TCP connection that came first, and each
// message whole in both directions: three sent in one event arrive as three, and what the page
// sends is read as it was sent, never cut the way merged TCP reads are.
TEST_F(WebConnectionTest, EachBinaryMessageIsOneMessageInOrder) {
  onConnect = [this](ConnectionId id) {
    socket.Send(socket.PositionOf(id),
                "5\xF4"
                "brumal");
  };
  auto tcp = ConnectTcp();
  auto page = Join();
  EXPECT_EQ(events, (std::vector<std::string>{"connect 1 at 0 of 1", "connect 2 at 1 of 2"}));
  EXPECT_EQ(socket.Transport(2), "web");
  EXPECT_EQ(socket.Transport(1), "");
  EXPECT_EQ(socket.PeerAddress(2), "127.0.0.1");

  socket.RunEvent([&] {
    socket.Send(1,
                "1\xF4"
                "ana");
    socket.Send(1,
                "3\xF4"
                "0`hola|");
    socket.Send(1, std::string(40000, 'x'));
  });
  ASSERT_TRUE(PumpUntil([&] { return page->messages.size() == 4; }));
  EXPECT_EQ(page->messages, (std::vector<std::string>{"5\xF4"
                                                      "brumal",
                                                      "1\xF4"
                                                      "ana",
                                                      "3\xF4"
                                                      "0`hola|",
                                                      std::string(40000, 'x')}));

  page->socket.sendBinaryMessage(
      Bytes("3\xF4"
            "1`uno|4\xF4"
            "1`dos"));
  page->socket.sendBinaryMessage(
      Bytes("2\xF4"
            "\xE1\xE9"));
  ASSERT_TRUE(PumpUntil([&] { return reads.size() == 2; }));
  EXPECT_EQ(reads[0], std::make_pair(ConnectionId{2}, std::string("3\xF4"
                                                                  "1`uno|4\xF4"
                                                                  "1`dos")));
  EXPECT_EQ(reads[1], std::make_pair(ConnectionId{2}, std::string("2\xF4"
                                                                  "\xE1\xE9")));
}

// A text of the server's own goes out as a text message, in order with the protocol's: behind a
// message that waits for its pause, and before what is sent after it. A TCP connection gets
// none of it.
TEST_F(WebConnectionTest, TextsOfTheServersOwnKeepTheirPlaceAsTextMessages) {
  auto tcp = ConnectTcp();
  auto page = Join();
  socket.RunEvent([&] {
    socket.SendAfter(1,
                     "4\xF4"
                     "ana\xA7",
                     std::chrono::milliseconds{100});
    socket.SendText(2, "{\"earlier\":[]} ñ");
    socket.SendText(1, "never sent");
    socket.Send(1,
                "3\xF4"
                "luego");
  });
  ASSERT_TRUE(PumpUntil([&] { return page->messages.size() == 3; }));
  EXPECT_EQ(page->messages, (std::vector<std::string>{"4\xF4"
                                                      "ana\xA7",
                                                      "text {\"earlier\":[]} ñ",
                                                      "3\xF4"
                                                      "luego"}));
  EXPECT_EQ(tcp->ReadFor(std::chrono::milliseconds{100}), "");
}

// Either side may close: the disconnect event runs once, and the connection leaves the list; a
// removal by the operator says so in the WebSocket's close.
TEST_F(WebConnectionTest, ClosesRunTheDisconnectOnce) {
  auto first = Join();
  auto second = Join();
  socket.Close(1, CloseReason::Removed);
  EXPECT_EQ(events.back(), "disconnect 1 at 0 of 2");
  EXPECT_EQ(socket.Count(), 1);
  ASSERT_TRUE(PumpUntil([&] { return first->closed; }));
  // The page learns that the operator removed it, and so connects no more by itself.
  EXPECT_EQ(static_cast<int>(first->socket.closeCode()), RemovedCloseCode);
  EXPECT_EQ(first->socket.closeReason(), "removed by the operator");

  second->socket.close();
  ASSERT_TRUE(PumpUntil([&] { return socket.Count() == 0; }));
  EXPECT_EQ(events.back(), "disconnect 2 at 0 of 1");
  EXPECT_EQ(closeReasons[2], CloseReason::PeerClosed);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("disconnect"); }),
            2);
}

// What the disconnect of one page sends to the others reaches them, and so does what follows.
TEST_F(WebConnectionTest, OthersHearOfAPageThatClosed) {
  auto leaving = Join();
  auto staying = Join();
  onDisconnect = [this](ConnectionId) {
    for (int position = 0; position < socket.Count(); ++position)
      socket.Send(position,
                  "10\xF4"
                  "1");
  };
  leaving->socket.close();
  ASSERT_TRUE(PumpUntil([&] { return socket.Count() == 1; }));
  socket.Send(0, "after");
  ASSERT_TRUE(PumpUntil([&] { return staying->messages.size() == 2; }));
  EXPECT_EQ(staying->messages, (std::vector<std::string>{"10\xF4"
                                                         "1",
                                                         "after"}));
}

// Slow requests cannot lock the page out: 64 request heads held open from 8 addresses leave
// room for a ninth address to load the page, and each head, even one that trickles in, is cut
// once its time is up. A WebSocket, which came on a connection like them, is not: the chat's own
// limits hold it from then on.
TEST_F(WebConnectionTest, SlowRequestHeadsAreCutWhileThePageStillLoads) {
  auto page = Join();
  std::vector<std::unique_ptr<LoopbackClient>> slow;
  for (int address = 11; address <= 18; ++address) {
    for (int i = 0; i < 8; ++i) {
      slow.push_back(std::make_unique<LoopbackClient>(webPort, From(Loopback(address))));
      slow.back()->Send("GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ");
      QCoreApplication::processEvents();  // the connect blocks while the backlog is full
    }
  }
  LoopbackClient trickle(webPort, From(Loopback(20)));
  trickle.Send("GET / HTTP/1.1\r\n");
  support::Pump(200ms);

  LoopbackClient ninth(webPort, From(Loopback(19)));
  EXPECT_TRUE(
      AnswerTo(ninth, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n").starts_with("HTTP/1.1 200"));

  const auto start = Clock::now();
  while (!trickle.PeerClosed() && Clock::now() - start < HttpHeadLimit + 5s) {
    trickle.Send("X");
    trickle.TakeWaiting();
    support::Pump(300ms);
  }
  EXPECT_TRUE(trickle.PeerClosed()) << "a head that trickles in is never whole";
  EXPECT_GT(Clock::now() - start, HttpHeadLimit - 1s) << "cut before its time";
  for (auto& client : slow) EXPECT_TRUE(client->ClosedByPeer(2s));
  EXPECT_FALSE(page->closed);
  ASSERT_EQ(socket.Count(), 1);
  socket.Send(0, "still here");
  EXPECT_TRUE(PumpUntil([&] { return page->messages == std::vector<std::string>{"still here"}; }));
}

// The page speaks bytes: a text message, or one larger than a receive, closes it unread.
TEST_F(WebConnectionTest, TextOrOversizedMessagesClose) {
  const std::vector<std::function<void(QWebSocket&)>> breaches = {
      [](QWebSocket& s) { s.sendTextMessage(QStringLiteral("2\u00F4hola")); },
      [](QWebSocket& s) {
        s.sendBinaryMessage(QByteArray(static_cast<qsizetype>(LargestMessage) + 1, 'x'));
      },
  };
  for (std::size_t i = 0; i < breaches.size(); ++i) {
    SCOPED_TRACE(i);
    auto page = Join();
    const ConnectionId id = socket.ConnectionAt(0);
    breaches[i](page->socket);
    ASSERT_TRUE(PumpUntil([&] { return socket.Count() == 0; }));
    EXPECT_EQ(closeReasons[id], CloseReason::BadFrame);
    EXPECT_TRUE(reads.empty());
    EXPECT_TRUE(PumpUntil([&] { return page->closed; }));
  }
}

// Only the page served here may open the chat, and only on its path: a page from elsewhere
// cannot make its visitor's browser join.
TEST_F(WebConnectionTest, OtherOriginsAndPathsAreTurnedAwayUnseen) {
  const std::vector<std::pair<QString, QString>> refusals = {
      {QString(), "/chat"},
      {"http://evil.example", "/chat"},
      {QStringLiteral("http://127.0.0.1:%1.evil.example").arg(webPort), "/chat"},
      {origin, "/"},
      {origin, "/chat/more"},
  };
  for (const auto& [from, path] : refusals) {
    SCOPED_TRACE(from.toStdString() + " " + path.toStdString());
    auto page = OpenPage(from, path);
    ASSERT_TRUE(PumpUntil([&] { return page->closed; }));
    EXPECT_TRUE(page->messages.empty());
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(socket.Count(), 0);
}

// The cap and the address limit count TCP and web connections together.
TEST_F(WebConnectionTest, ConnectionLimitsCountWebConnections) {
  socket.SetMaxConnections(2);
  auto tcp = ConnectTcp();
  auto page = Join();
  auto third = OpenPage(origin);
  ASSERT_TRUE(PumpUntil([&] { return third->closed; }));
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(events.size(), 2u);

  socket.SetMaxConnections(100);
  socket.SetMaxConnectionsPerAddress(2);
  auto fourth = OpenPage(origin);
  ASSERT_TRUE(PumpUntil([&] { return fourth->closed; }));
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(socket.Count(), 2);
}

// A page that stops reading is cut off at the send bound, as a TCP client is: what waits for it
// in the WebSocket counts against the bound.
TEST_F(WebConnectionTest, PageThatStopsReadingIsClosedAtTheBound) {
  socket.SetSendQueueLimit(256 * 1024);
  auto page = Join();
  // The page's own socket is no longer read: what the server sends backs up.
  page->socket.setReadBufferSize(1);
  int sent = 0;
  const std::string message(16 * 1024, 'm');
  const auto deadline = Clock::now() + 10s;
  while (socket.Count() == 1 && sent < 4000 && Clock::now() < deadline) {
    socket.Send(0, message);
    ++sent;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  ASSERT_EQ(socket.Count(), 0) << "still open after " << sent << " messages";
  EXPECT_EQ(closeReasons[1], CloseReason::SlowReader);
}

// A WebSocket answers pings by itself: a page that pings and never reads makes the answers pile
// up, and they count against the same bound as what the server sends.
TEST_F(WebConnectionTest, PageThatPingsWithoutReadingIsClosedAtTheBound) {
  socket.SetSendQueueLimit(256 * 1024);
  LoopbackClient page(webPort, InThisThread(4096));
  page.Send(ChatRequest());
  ASSERT_TRUE(PumpUntil([&] { return socket.Count() == 1; }));
  // A masked ping with the largest payload a control frame may carry (a zero mask keeps it).
  std::string ping = "\x89\xFD";
  ping += std::string(4, '\0') + std::string(125, 'p');
  std::string pings;
  for (int i = 0; i < 64; ++i) pings += ping;
  std::size_t sent = 0;
  const auto deadline = Clock::now() + 10s;
  while (socket.Count() == 1 && sent < 64 * 1024 * 1024 && Clock::now() < deadline) {
    sent += page.Send(pings, 10ms);
    support::Pump(1ms);
  }
  ASSERT_EQ(socket.Count(), 0) << "still open after " << sent << " bytes of pings";
  EXPECT_EQ(closeReasons.begin()->second, CloseReason::SlowReader);
}

// The page, its files and its icon, each with a policy that runs only its own script and speaks
// only to its own origin; nothing else is served.
TEST_F(WebConnectionTest, ServesThePageUnderAStrictPolicy) {
  const auto get = [this](std::string_view request) {
    LoopbackClient client(webPort, InThisThread());
    client.Send(request);
    PumpUntil([&] {
      client.TakeWaiting();
      return client.Received().find("\r\n\r\n") != std::string::npos;
    });
    return client.Received();
  };
  for (const std::string path : {"/", "/chat.js", "/chat.css", "/icon.svg"}) {
    SCOPED_TRACE(path);
    const std::string reply = get("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 40);
    EXPECT_NE(reply.find("Content-Security-Policy: default-src 'none'; script-src 'self'; "
                         "style-src 'self'; connect-src 'self';"),
              std::string::npos);
  }
  // HEAD: the same head as GET's, length included, and nothing after it.
  const std::string got = get("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  LoopbackClient head(webPort, InThisThread());
  const std::string headAnswer = AnswerTo(head, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  support::Pump(200ms);
  head.TakeWaiting();
  const auto lengthOf = [](const std::string& answer) {
    const std::size_t at = answer.find("Content-Length: ");
    return at == std::string::npos ? std::string() : answer.substr(at, answer.find('\r', at) - at);
  };
  EXPECT_TRUE(headAnswer.starts_with("HTTP/1.1 200"));
  EXPECT_EQ(lengthOf(headAnswer), lengthOf(got));
  EXPECT_NE(lengthOf(got), "");
  EXPECT_TRUE(head.Received().ends_with("\r\n\r\n")) << "a body after the head of HEAD";
  EXPECT_NE(headAnswer.find("Content-Security-Policy: default-src 'none';"), std::string::npos);

  EXPECT_TRUE(
      get("GET /etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(get("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").starts_with("HTTP/1.1 426"));
  EXPECT_FALSE(get("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")
                   .starts_with("HTTP/1.1 200"));
}

// The page takes the server's bounds from the page itself: every mark is filled with the number
// the server keeps, and the script holds no number of its own for them.
TEST_F(WebConnectionTest, ThePageCarriesTheServersBounds) {
  LoopbackClient client(webPort, InThisThread());
  client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  PumpUntil([&] {
    client.TakeWaiting();
    return client.Received().find("</html>") != std::string::npos;
  });
  const std::string page = client.Received();
  ASSERT_NE(page.find("</html>"), std::string::npos) << page.substr(0, 200);
  EXPECT_EQ(page.find('@'), std::string::npos) << "a mark left unfilled";
  const std::string body = "<body data-max-slots=\"" + std::to_string(MaxConnections) +
                           "\" data-max-nick=\"" + std::to_string(MaxNickBytes) +
                           "\" data-max-text=\"" + std::to_string(MaxTextBytes) + "\"";
  EXPECT_NE(page.find(body), std::string::npos) << page;
  EXPECT_NE(page.find("data-max-separator-position=\"255\""), std::string::npos);
  EXPECT_NE(page.find("maxlength=\"" + std::to_string(MaxNickBytes) + "\""), std::string::npos);
}

// Plain HTTP connections are bounded too: an address holding many open at once finds the next
// one closed, and the chat's own connections are not touched.
TEST_F(WebConnectionTest, HttpConnectionsFromOneAddressAreBounded) {
  std::vector<std::unique_ptr<LoopbackClient>> held;
  for (int i = 0; i < 8; ++i)
    held.push_back(std::make_unique<LoopbackClient>(webPort, InThisThread()));
  PumpUntil([] { return false; }, 100ms);
  LoopbackClient extra(webPort, InThisThread());
  EXPECT_TRUE(extra.ClosedByPeer());
  for (auto& client : held) EXPECT_FALSE(client->TakeWaiting() && client->PeerClosed());
}

// A plain HTTP connection cannot make the server hold more than a page load needs. A request
// that never ends, a body, or requests sent ahead of their answers are cut unanswered, long
// before the connection's time limit; so is a client that leaves the answers unread.
TEST_F(WebConnectionTest, PlainHttpConnectionPastItsBoundsIsCut) {
  const std::string request = "GET /chat.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> breaches = {
      {"endless_header",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(128 * 1024, 'a')},
      {"body", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n" +
                   std::string(128 * 1024, 'b')},
      {"requests_ahead_of_answers", request + request + request},
  };
  for (const auto& [name, bytes] : breaches) {
    SCOPED_TRACE(name);
    LoopbackClient client(webPort, InThisThread());
    client.Send(bytes);
    EXPECT_TRUE(client.ClosedByPeer(2s));
    EXPECT_TRUE(client.Received().empty()) << "answered: " << client.Received().substr(0, 40);
  }

  // One request at a time, answers never read: the answers back up in the server until the
  // bound cuts the connection. Each send waits for the last to have been taken in.
  LoopbackClient unread(webPort, InThisThread(4096));
  int sent = 0;
  while (sent < 400 && unread.Send(request, 100ms) == request.size()) {
    ++sent;
    support::Pump(5ms);
  }
  EXPECT_LT(sent, 400) << "still taking requests whose answers wait unread";
}

// The bounds leave what a browser does alone: the page's files one after the other on one
// connection, then the WebSocket that came on one carrying more than a plain connection may.
TEST_F(WebConnectionTest, PageLoadOnOneConnectionAndTheChatAfterItAreNotCut) {
  LoopbackClient client(webPort, InThisThread());
  // The first ends with one empty line more, as some clients send.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"/", "\r\n"}, {"/chat.js", ""}, {"/chat.css", ""}, {"/icon.svg", ""}, {"/chat.js", ""}};
  for (const auto& [path, after] : requests) {
    SCOPED_TRACE(path);
    client.ClearReceived();
    client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + after);
    std::size_t whole = std::string::npos;
    PumpUntil([&] {
      client.TakeWaiting();
      const std::string& answer = client.Received();
      const std::size_t head = answer.find("\r\n\r\n");
      const std::size_t length = answer.find("Content-Length: ");
      if (head == std::string::npos || length == std::string::npos) return false;
      whole = head + 4 + std::stoul(answer.substr(length + 16));
      return answer.size() >= whole;
    });
    EXPECT_TRUE(client.Received().starts_with("HTTP/1.1 200"));
    EXPECT_EQ(client.Received().size(), whole);
  }
  EXPECT_FALSE(client.PeerClosed());

  auto page = Join();
  for (char fill : {'a', 'b', 'c'}) {
    page->socket.sendBinaryMessage(QByteArray(40 * 1024, fill));
  }
  ASSERT_TRUE(PumpUntil([&] { return reads.size() == 3; }));
  EXPECT_EQ(socket.Count(), 1);
  EXPECT_FALSE(page->closed);
}

// Behind the trusted proxy every user comes from the proxy's address: each WebSocket counts by
// the last address of its X-Forwarded-For, which the proxy wrote, for the address limit and the
// log; plain HTTP from the proxy is held by the limit in all only. From anywhere else the header
// is the client's own word, and ignored.
TEST_F(WebConnectionTest, ProxiedConnectionsCountByTheAddressTheProxyNamed) {
  ServeWeb({.trustedProxy = Loopback(1), .hosts = {}});
  socket.SetMaxConnectionsPerAddress(1);
  const auto open = [&](std::uint32_t from, const std::string& forwarded) {
    auto client = std::make_unique<LoopbackClient>(webPort, From(from));
    client->Send(ChatRequest("X-Forwarded-For: " + forwarded + "\r\n"));
    return client;
  };
  auto first = open(Loopback(1), "10.1.2.3, 127.0.0.5");
  ASSERT_TRUE(PumpUntil([&] { return socket.Count() == 1; }));
  EXPECT_EQ(socket.PeerAddress(socket.ConnectionAt(0)), "127.0.0.5");
  auto second = open(Loopback(1), "127.0.0.6");
  ASSERT_TRUE(PumpUntil([&] { return socket.Count() == 2; }));
  EXPECT_EQ(socket.PeerAddress(socket.ConnectionAt(1)), "127.0.0.6");
  auto again = open(Loopback(1), "127.0.0.9, 127.0.0.5");
  EXPECT_TRUE(PumpUntil([&] { return refused == 1; })) << "127.0.0.5 holds its one connection";

  auto direct = open(Loopback(2), "127.0.0.7");
  ASSERT_TRUE(PumpUntil([&] { return socket.Count() == 3; }));
  EXPECT_EQ(socket.PeerAddress(socket.ConnectionAt(2)), "127.0.0.2");
  EXPECT_EQ(socket.Count(), 3);

  std::vector<std::unique_ptr<LoopbackClient>> proxied;
  for (int i = 0; i < 12; ++i) {
    proxied.push_back(std::make_unique<LoopbackClient>(webPort, From(Loopback(1))));
    QCoreApplication::processEvents();
  }
  support::Pump(200ms);
  for (auto& client : proxied) EXPECT_FALSE(client->TakeWaiting() && client->PeerClosed());
}

// The page answers only under the names it is served by: an outside page whose name was made
// to point here (DNS rebinding) sends its own name as Host, with an Origin to match, and is
// refused, for a page load and for the chat alike.
struct HostCase {
  const char* description;
  std::vector<std::string> served;  // the setting; empty: the defaults
  std::string hostLines;            // what the request says, "Host: a\r\n"...
  bool answered;
};

class HostTest : public WebConnectionTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostTest, OnlyTheNamesThePageIsServedUnderAreAnswered) {
  const HostCase& row = GetParam();
  ServeWeb({.trustedProxy = std::nullopt, .hosts = row.served});
  std::string lines = row.hostLines;
  const std::string portText = std::to_string(webPort);
  for (std::size_t at = lines.find("PORT"); at != std::string::npos; at = lines.find("PORT")) {
    lines.replace(at, 4, portText);
  }
  LoopbackClient client(webPort, InThisThread());
  const std::string answer = AnswerTo(client, "GET / HTTP/1.1\r\n" + lines + "\r\n");
  EXPECT_TRUE(answer.starts_with(row.answered ? "HTTP/1.1 200" : "HTTP/1.1 421"))
      << answer.substr(0, 40);

  // The chat's WebSocket, its Origin the name it was asked under.
  const std::size_t nameAt = lines.find("Host: ");
  const std::string name = nameAt == std::string::npos
                               ? ""
                               : lines.substr(nameAt + 6, lines.find('\r', nameAt) - nameAt - 6);
  LoopbackClient chat(webPort, InThisThread());
  chat.Send(UpgradeRequest(lines + "Origin: http://" + name + "\r\n"));
  const std::string upgrade = AnswerTo(chat, "");
  EXPECT_TRUE(upgrade.starts_with(row.answered ? "HTTP/1.1 101" : "HTTP/1.1 421"))
      << upgrade.substr(0, 40);
  EXPECT_EQ(PumpUntil([&] { return socket.Count() == 1; }, row.answered ? 2s : 300ms),
            row.answered);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostTest,
    ::testing::Values(
        HostCase{"loopback_address_with_the_port", {}, "Host: 127.0.0.1:PORT\r\n", true},
        HostCase{"localhost_in_any_case", {}, "Host: LocalHost:PORT\r\n", true},
        HostCase{"ipv6_loopback_in_brackets", {}, "Host: [::1]:PORT\r\n", true},
        HostCase{"foreign_name_with_the_right_port", {}, "Host: evil.example:PORT\r\n", false},
        HostCase{
            "foreign_name_ending_in_a_served_one", {}, "Host: 127.0.0.1.evil.example\r\n", false},
        HostCase{"no_host", {}, "", false},
        HostCase{"two_hosts", {}, "Host: 127.0.0.1\r\nHost: evil.example\r\n", false},
        HostCase{
            "a_listed_name", {"chat.example.org", "[::1]"}, "Host: Chat.Example.org\r\n", true},
        HostCase{"a_default_once_a_list_is_set",
                 {"chat.example.org"},
                 "Host: 127.0.0.1:PORT\r\n",
                 false}),
    support::RowName);

// A browser masks every frame it sends, and the WebSocket standard has the server close on one
// that is not masked (1002), unread: whether it comes first, or after a masked message whose
// payload came in two reads.
TEST_F(WebConnectionTest, UnmaskedFramesCloseAsProtocolErrorsUnread) {
  const std::string unmasked = std::string("\x82\x06") + "2\xF4hola";
  for (const bool maskedFirst : {false, true}) {
    SCOPED_TRACE(maskedFirst ? "after a masked message" : "first");
    reads.clear();
    LoopbackClient page(webPort, InThisThread());
    page.Send(ChatRequest());
    ASSERT_TRUE(PumpUntil([&] { return socket.Count() == 1; }));
    ASSERT_TRUE(AnswerTo(page, "").starts_with("HTTP/1.1 101"));
    page.ClearReceived();
    if (maskedFirst) {
      const std::string masked = MaskedFrame("2\xF4" + std::string(3000, 'm'));
      page.Send(masked.substr(0, 1000));
      support::Pump(100ms);
      page.Send(masked.substr(1000));
      ASSERT_TRUE(PumpUntil([&] { return reads.size() == 1; }));
    }
    const ConnectionId id = socket.ConnectionAt(0);
    page.Send(unmasked);
    ASSERT_TRUE(PumpUntil([&] { return socket.Count() == 0; }));
    EXPECT_EQ(closeReasons[id], CloseReason::BadFrame);
    EXPECT_EQ(reads.size(), maskedFirst ? 1u : 0u) << "the unmasked message was read";
    EXPECT_TRUE(page.ClosedByPeer());
    EXPECT_TRUE(page.Received().starts_with("\x88")) << support::Hex(page.Received());
    EXPECT_EQ(page.Received().substr(2, 2), "\x03\xEA") << "the close code is 1002";
  }
}

}  // namespace
}  // namespace velmira

namespace velmira {
namespace {

struct ServerCloseCase {
  const char* description;
  CloseReason reason;
  int code;
  QString text;
};

class ServerCloseTest : public WebConnectionTest,
                        public ::testing::WithParamInterface<ServerCloseCase> {};

// The page tells its user why the server closed it, and whether to connect again, from the
// close frame alone.
TEST_P(ServerCloseTest, CloseCodeAndTextSayWhy) {
  auto page = Join();
  socket.Close(1, GetParam().reason);
  ASSERT_TRUE(PumpUntil([&] { return page->closed; }));
  EXPECT_EQ(static_cast<int>(page->socket.closeCode()), GetParam().code);
  EXPECT_EQ(page->socket.closeReason(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerCloseTest,
    ::testing::Values(ServerCloseCase{"removed", CloseReason::Removed, RemovedCloseCode,
                                      QStringLiteral("removed by the operator")},
                      ServerCloseCase{"banned", CloseReason::Banned, BannedCloseCode,
                                      QStringLiteral("banned by the operator")},
                      ServerCloseCase{"slow_reader", CloseReason::SlowReader, 1008,
                                      QStringLiteral("slow reader")},
                      ServerCloseCase{"flooder", CloseReason::Flooding, 1000, QString()}),
    support::RowName);

}  // namespace
}  // namespace velmira

namespace velmira {
namespace {

using support::InThisThread;
using support::LoopbackClient;
using support::PumpUntil;

// The page over HTTPS, and the chat over wss:// on the same port, with a certificate made for
// the test.
class SecureWebTest : public WebConnectionTest {
 protected:
  void SetUp() override {
    WebConnectionTest::SetUp();
    ASSERT_TRUE(directory.isValid());
    std::string why;
    const support::CertificateFiles files =
        support::MakeCertificate(directory.path().toStdString(), "page", why);
    if (files.certificate.empty()) GTEST_SKIP() << why;
    WebFrontSettings settings;
    settings.certificatePem = support::FileBytes(files.certificate);
    settings.privateKeyPem = support::FileBytes(files.privateKey);
    ServeWeb(settings);
    origin = QStringLiteral("https://127.0.0.1:%1").arg(webPort);
  }
  QTemporaryDir directory;
};

TEST_F(SecureWebTest, PageLoadsOverHttpsAndTheChatRunsOverWss) {
  QSslSocket browser;
  browser.setPeerVerifyMode(QSslSocket::VerifyNone);
  browser.connectToHostEncrypted(QStringLiteral("127.0.0.1"), static_cast<quint16>(webPort));
  ASSERT_TRUE(PumpUntil([&] { return browser.isEncrypted(); })) << "no TLS handshake";
  EXPECT_TRUE(browser.sessionProtocol() == QSsl::TlsV1_2 ||
              browser.sessionProtocol() == QSsl::TlsV1_3);
  browser.write(QByteArray::fromStdString("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  QByteArray answer;
  PumpUntil([&] {
    answer += browser.readAll();
    return answer.contains("</html>");
  });
  EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(200).toStdString();
  EXPECT_TRUE(answer.contains("</html>"));

  PageSocket page(origin);
  QObject::connect(&page.socket, &QWebSocket::sslErrors,
                   [&page] { page.socket.ignoreSslErrors(); });
  const std::size_t before = events.size();
  page.socket.open(QUrl(QStringLiteral("wss://127.0.0.1:%1/chat").arg(webPort)));
  ASSERT_TRUE(PumpUntil([&] { return page.socket.state() == QAbstractSocket::ConnectedState; }))
      << "no wss:// connection";
  ASSERT_TRUE(PumpUntil([&] { return events.size() > before; })) << "no connect event";
  page.socket.sendBinaryMessage(QByteArray("2\xF4hola"));
  ASSERT_TRUE(PumpUntil([&] { return !reads.empty(); }));
  EXPECT_EQ(reads.back().second, "2\xF4hola");
}

// Connections still in their handshake count against the address's bound as any other.
TEST_F(SecureWebTest, HandshakesFromOneAddressAreBounded) {
  std::vector<std::unique_ptr<LoopbackClient>> held;
  for (int i = 0; i < HttpPerAddress; ++i) {
    held.push_back(std::make_unique<LoopbackClient>(webPort, InThisThread()));
  }
  PumpUntil([] { return false; }, std::chrono::milliseconds(100));
  LoopbackClient extra(webPort, InThisThread());
  EXPECT_TRUE(extra.ClosedByPeer(std::chrono::seconds(2)));
  for (auto& client : held) EXPECT_FALSE(client->TakeWaiting() && client->PeerClosed());
}

// Plain HTTP to the secure port fails the handshake: no answer, and the connection goes.
TEST_F(SecureWebTest, PlainHttpToTheSecurePortIsRefused) {
  LoopbackClient plain(webPort, InThisThread());
  plain.Send("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_TRUE(plain.ClosedByPeer(std::chrono::seconds(5)));
  EXPECT_EQ(plain.Received().find("HTTP/1.1"), std::string::npos) << plain.Received();
}

// A client that connects and never finishes the handshake is cut as a slow head is.
TEST_F(SecureWebTest, HandshakeThatNeverEndsIsCutAtTheHeadDeadline) {
  LoopbackClient silent(webPort, InThisThread());
  ASSERT_TRUE(silent.Connected());
  EXPECT_FALSE(silent.ClosedByPeer(std::chrono::milliseconds(500))) << "cut before its time";
  EXPECT_TRUE(silent.ClosedByPeer(HttpHeadLimit + std::chrono::seconds(5)))
      << "a stalled handshake holds its place";
}

}  // namespace
}  // namespace velmira
