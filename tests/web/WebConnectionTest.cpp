// The chat page's WebSocket is a connection like any other: it stands in the same list, under
// the same cap, address limit and send bound, and each of its binary messages is one message.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QNetworkRequest>
#include <QWebSocket>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/ConnectionLayer.h"
#include "support/EventLoopWait.h"
#include "support/LayerRecording.h"
#include "support/LoopbackClient.h"
#include "web/WebFront.h"
#include "web/WebPeer.h"

extern "C" velmira::WebFront* velmira_web_front(const velmira::WebFrontHooks& hooks);

namespace velmira {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::InThisThread;
using support::LoopbackClient;
using support::PumpUntil;

QByteArray Bytes(std::string_view text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// A page's WebSocket in this thread, keeping every message it receives.
struct PageSocket {
  explicit PageSocket(const QString& origin) : socket(origin) {
    QObject::connect(
        &socket, &QWebSocket::binaryMessageReceived,
        [this](const QByteArray& message) { messages.push_back(message.toStdString()); });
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
    web.reset(velmira_web_front(
        {.adopt = [this](std::unique_ptr<MessagePeer> peer, const IpAddress& address) {
          return socket.Adopt(std::move(peer), address);
        }}));
    ASSERT_EQ(web->Listen(0), "");
    webPort = web->BoundPort();
    origin = QStringLiteral("http://127.0.0.1:%1").arg(webPort);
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

// Either side may close: the disconnect event runs once, and the connection leaves the list.
TEST_F(WebConnectionTest, ClosesRunTheDisconnectOnce) {
  auto first = Join();
  auto second = Join();
  socket.Close(1, CloseReason::Removed);
  EXPECT_EQ(events.back(), "disconnect 1 at 0 of 2");
  EXPECT_EQ(socket.Count(), 1);
  ASSERT_TRUE(PumpUntil([&] { return first->closed; }));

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

// A plain HTTP connection is closed when its time is up; a WebSocket, which came on one, is not:
// the chat's own limits hold it from then on.
TEST_F(WebConnectionTest, OnlyPlainHttpConnectionsAreClosedAtTheirTimeLimit) {
  LoopbackClient idleHttp(webPort, InThisThread());
  auto page = Join();
  PumpUntil([] { return false; }, HttpConnectionLimit + 1s);
  EXPECT_TRUE(idleHttp.ClosedByPeer(0ms));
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
  page.Send("GET /chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(webPort) +
            "\r\nOrigin: " + origin.toStdString() +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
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
    const std::string reply = get("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 40);
    EXPECT_NE(reply.find("Content-Security-Policy: default-src 'none'; script-src 'self'; "
                         "style-src 'self'; connect-src 'self';"),
              std::string::npos);
  }
  EXPECT_TRUE(get("GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(get("GET /chat HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 426"));
  EXPECT_FALSE(
      get("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n").starts_with("HTTP/1.1 200"));
}

// The page takes the server's bounds from the page itself: every mark is filled with the number
// the server keeps, and the script holds no number of its own for them.
TEST_F(WebConnectionTest, ThePageCarriesTheServersBounds) {
  LoopbackClient client(webPort, InThisThread());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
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
  const std::string request = "GET /chat.js HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> breaches = {
      {"endless_header", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(128 * 1024, 'a')},
      {"body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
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
    client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n" + after);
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

}  // namespace
}  // namespace velmira
