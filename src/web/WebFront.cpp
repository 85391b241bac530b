#include "web/WebFront.h"

#include <QFile>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "limits/Limits.h"
#include "net/DeadPeer.h"
#include "net/OwnedTimer.h"
#include "protocol/MessageFields.h"
#include "web/WebPeer.h"

namespace velmira {
namespace {

// The page's three files, compiled in.
struct PageFile {
  const char* path;
  const char* resource;
  const char* type;
};
constexpr PageFile PageFiles[] = {
    {"/", ":/velmira/web/index.html", "text/html; charset=utf-8"},
    {"/chat.js", ":/velmira/web/chat.js", "text/javascript; charset=utf-8"},
    {"/chat.css", ":/velmira/web/chat.css", "text/css; charset=utf-8"},
    {"/icon.svg", ":/velmira/web/icon.svg", "image/svg+xml"},
};

// The page runs its own script and style only, and speaks to nothing but its own origin.
constexpr const char* ContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The page with the server's bounds in the places that index.html marks @NAME@, so that the page
// takes its numbers from the server and holds no copy of them.
QByteArray WithLimits(QByteArray page) {
  const std::pair<const char*, std::size_t> numbers[] = {
      {"@MAX_SLOTS@", std::size_t{MaxConnections}},
      {"@MAX_NICK@", MaxNickBytes},
      {"@MAX_TEXT@", MaxTextBytes},
      {"@MAX_SEPARATOR_POSITION@", std::size_t{MaxSeparatorPosition}},
  };
  for (const auto& [name, value] : numbers) page.replace(name, QByteArray::number(value));
  return page;
}

// The WebSocket's path.
constexpr const char* ChatPath = "/chat";

// How many request heads end in `bytes`: each ends with an empty line.
int RequestEnds(const QByteArray& bytes) {
  const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  constexpr std::string_view End = "\r\n\r\n";
  int ends = 0;
  for (std::size_t at = text.find(End); at != std::string_view::npos;
       at = text.find(End, at + End.size())) {
    ++ends;
  }
  return ends;
}

// The listening socket: takes HTTP connections within the limits above.
class HttpListener final : public QTcpServer {
 public:
  // `isChat` tells a connection that has become one of the chat's WebSockets.
  HttpListener(std::function<bool(const QTcpSocket&)> isChat, QObject* parent)
      : QTcpServer(parent), isChat_(std::move(isChat)) {}

 protected:
  void incomingConnection(qintptr handle) override {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
      delete socket;
      return;
    }
    std::erase_if(open_,
                  [this](const QPointer<QTcpSocket>& s) { return s.isNull() || isChat_(*s); });
    const QHostAddress address = socket->peerAddress();
    const auto fromThere = std::count_if(
        open_.begin(), open_.end(), [&](const auto& s) { return s->peerAddress() == address; });
    if (static_cast<int>(open_.size()) >= HttpInAll || fromThere >= HttpPerAddress) {
      socket->abort();
      socket->deleteLater();
      return;
    }
    open_.emplace_back(socket);
    Guard(socket);
    // One that is still plain HTTP when its time is up is closed; a WebSocket by then belongs
    // to the chat, whose own limits hold it.
    StartOwnedTimer(socket, HttpConnectionLimit, [this, socket] {
      if (!isChat_(*socket)) socket->abort();
    });
    addPendingConnection(socket);
  }

 private:
  // Sees every read of a plain HTTP connection before the HTTP server does (it is connected
  // first), and cuts a connection that would make the server hold more than the HTTP bounds
  // (Limits.h): the server keeps a request's bytes until it is whole, and answers every request it
  // is given, read or not. Browsers send one request at a time.
  void Guard(QTcpSocket* socket) {
    auto watch = std::make_shared<QMetaObject::Connection>();
    *watch = connect(
        socket, &QIODevice::readyRead, this, [this, socket, watch, received = qint64{0}]() mutable {
          if (isChat_(*socket)) {
            disconnect(*watch);  // the chat's own limits hold it from here
            return;
          }
          const qint64 arrived = socket->bytesAvailable();
          received += arrived;
          if (received > HttpReceiveLimit || socket->bytesToWrite() > HttpWaitingLimit ||
              RequestEnds(socket->peek(arrived)) > 1) {
            Cut(socket);
          }
        });
  }

  // Nothing more of it reaches the HTTP server, not even this read; it goes once the event loop
  // is back in control.
  static void Cut(QTcpSocket* socket) {
    QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    socket->setReadBufferSize(1);
    QTimer::singleShot(0, socket, [socket] { socket->abort(); });
  }

  std::function<bool(const QTcpSocket&)> isChat_;
  std::vector<QPointer<QTcpSocket>> open_;
};

class ChatWebFront final : public QObject, public WebFront {
 public:
  explicit ChatWebFront(WebFrontHooks hooks) : hooks_(std::move(hooks)) {
    for (const PageFile& file : PageFiles) {
      http_.route(file.path, QHttpServerRequest::Method::Get, [file] {
        QFile page(file.resource);
        if (!page.open(QIODevice::ReadOnly)) {
          return QHttpServerResponse(QHttpServerResponder::StatusCode::NotFound);
        }
        return QHttpServerResponse(file.type, WithLimits(page.readAll()));
      });
    }
    // The WebSocket's path: Qt hands an upgrade on to the WebSocket server only when a route
    // takes it, so this one answers only a request that asks for no WebSocket.
    http_.route(ChatPath, QHttpServerRequest::Method::Get,
                [](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                  if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) != 0) {
                    responder.write(QHttpServerResponder::StatusCode::UpgradeRequired);
                  }
                });
    http_.afterRequest([](QHttpServerResponse&& response) {
      response.setHeader("Content-Security-Policy", ContentSecurityPolicy);
      response.setHeader("X-Content-Type-Options", "nosniff");
      response.setHeader("Referrer-Policy", "no-referrer");
      response.setHeader("Cache-Control", "no-store");
      return std::move(response);
    });
    connect(&http_, &QHttpServer::newWebSocketConnection, this, [this] { TakeWebSockets(); });
  }

  // The WebSockets still open go with it, silently: the connection layer has let go of them
  // first (deactivation closes every connection), and nothing may be reported to it now.
  ~ChatWebFront() override {
    for (QWebSocket* socket : findChildren<QWebSocket*>(Qt::FindDirectChildrenOnly)) {
      socket->disconnect();
    }
  }

  std::string Listen(int port) override {
    auto* listener = new HttpListener([this](const QTcpSocket& s) { return IsChat(s); }, this);
    // Both families on one socket; IPv4 alone where the system has no IPv6.
    if (!listener->listen(QHostAddress::Any, static_cast<quint16>(port)) &&
        !listener->listen(QHostAddress::AnyIPv4, static_cast<quint16>(port))) {
      std::string why = listener->errorString().toStdString();
      delete listener;
      return why;
    }
    // The connections it accepts inherit the keepalive of the listening socket.
    SetDeadPeerOptions(static_cast<int>(listener->socketDescriptor()), hooks_.deadPeerTimeout);
    listener_ = listener;
    http_.bind(listener);
    return {};
  }

  int BoundPort() const override { return listener_ ? listener_->serverPort() : 0; }

 private:
  // Whether the connection is one of the chat's WebSockets: the WebSocket keeps the socket it
  // came on, with its peer's address and port.
  bool IsChat(const QTcpSocket& socket) const {
    const auto chat = findChildren<QWebSocket*>(Qt::FindDirectChildrenOnly);
    return std::any_of(chat.begin(), chat.end(), [&](const QWebSocket* webSocket) {
      return webSocket->peerPort() == socket.peerPort() &&
             webSocket->peerAddress() == socket.peerAddress();
    });
  }

  // The TCP connection that a WebSocket came on: it stays the listener's child.
  QTcpSocket* TransportOf(const QWebSocket& webSocket) const {
    if (!listener_) return nullptr;
    for (QTcpSocket* socket : listener_->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
      if (socket->peerPort() == webSocket.peerPort() &&
          socket->peerAddress() == webSocket.peerAddress()) {
        return socket;
      }
    }
    return nullptr;
  }

  void TakeWebSockets() {
    while (http_.hasPendingWebSocketConnections()) {
      QWebSocket* socket = http_.nextPendingWebSocketConnection().release();
      auto peer = std::make_unique<WebPeer>(socket, TransportOf(*socket), this);
      // Only the page served here may open the chat: a page elsewhere cannot speak for the
      // browser that shows it. A peer dropped here closes its socket.
      if (socket->requestUrl().path() != ChatPath || !FromOwnPage(*socket)) continue;
      hooks_.adopt(std::move(peer), AddressOf(socket->peerAddress()));
    }
  }

  static IpAddress AddressOf(const QHostAddress& address) {
    bool isIPv4 = false;
    const quint32 v4 = address.toIPv4Address(&isIPv4);
    if (isIPv4) return IpAddress::V4(v4);
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    std::array<std::uint8_t, 16> bytes{};
    std::copy(std::begin(v6.c), std::end(v6.c), bytes.begin());
    return IpAddress::V6(bytes);
  }

  // Whether the WebSocket's Origin is the origin of the page served here, as the browser that
  // opened it reached us.
  static bool FromOwnPage(const QWebSocket& socket) {
    const QByteArray host = socket.request().rawHeader("Host");
    const QString origin = socket.origin();
    return !host.isEmpty() && (origin == "http://" + QString::fromLatin1(host) ||
                               origin == "https://" + QString::fromLatin1(host));
  }

  WebFrontHooks hooks_;
  QHttpServer http_;
  QPointer<HttpListener> listener_;
};

}  // namespace
}  // namespace velmira

extern "C" Q_DECL_EXPORT velmira::WebFront* velmira_web_front(const velmira::WebFrontHooks& hooks) {
  return new velmira::ChatWebFront(hooks);
}
