#include "web/WebFront.h"

#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QNetworkInterface>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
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
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "limits/Limits.h"
#include "net/DeadPeer.h"
#include "net/OwnedTimer.h"
#include "protocol/MessageFields.h"
#include "web/RequestWatch.h"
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

// Every answer carries these.
constexpr std::pair<const char*, const char*> PageHeaders[] = {
    {"Content-Security-Policy", ContentSecurityPolicy},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

// The WebSocket's path.
constexpr const char* ChatPath = "/chat";

// HTTP connections that have not become WebSockets are bounded from one address and in all
// (HttpPerAddress, HttpInAll in Limits.h; each for HttpConnectionLimit at most, and HttpHeadLimit
// for each request head). Connections from a trusted proxy count in all only: the proxy speaks for
// everyone.

// The answer to a request for a name the page is not served under.
constexpr std::string_view MisdirectedAnswer =
    "HTTP/1.1 421 Misdirected Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The frames of a connection that asked for the chat's WebSocket, followed from the moment the
// WebSocket takes it over. The WebSocket reads a frame's head as soon as it arrives, and leaves
// its payload unread until it is whole: what is new in a read is what has arrived beyond what it
// left unread after the read before.
struct FrameWatch {
  MaskWatch masks;
  bool following = false;  // the WebSocket has taken the connection over
  qint64 unread = 0;       // what the WebSocket left unread after the last read
};

// The request heads of a plain HTTP connection. The HTTP server takes every byte of a read but
// what follows a whole request, which it leaves for later: what is new in a read is what has
// arrived beyond what it left unread after the read before.
struct HeadWatch {
  qint64 received = 0;
  HeadCutter heads;
  QTimer deadline;
  qint64 unread = 0;
  bool afterServer = false;  // what the HTTP server leaves unread is noted
};

// What the listener knows of one of its connections.
struct HttpConnection {
  QPointer<QTcpSocket> socket;
  bool proxied = false;                    // from the trusted proxy
  std::optional<std::uint32_t> forwarded;  // the address the proxy named for it
  std::shared_ptr<HeadWatch> heads;
  std::shared_ptr<FrameWatch> frames;  // once it has asked for the chat's WebSocket
};

// The listening socket: takes HTTP connections within the limits above, and reads every request
// head before the HTTP server does.
class HttpListener final : public QTcpServer {
 public:
  struct Rules {
    // Tells a connection that has become one of the chat's WebSockets.
    std::function<bool(const QTcpSocket&)> isChat;
    // Closes the chat's WebSocket on this connection as having broken the protocol.
    std::function<void(QTcpSocket&)> brokeProtocol;
    std::optional<std::uint32_t> trustedProxy;
    std::vector<std::string> hosts;  // lower case
    // Set: every connection speaks TLS, from its first byte.
    std::optional<QSslConfiguration> tls;
  };

  HttpListener(Rules rules, QObject* parent) : QTcpServer(parent), rules_(std::move(rules)) {}

  // The address the trusted proxy named for the connection, if it is the proxy's.
  std::optional<std::uint32_t> ForwardedFor(const QTcpSocket* socket) {
    const HttpConnection* open = Find(socket);
    return open ? open->forwarded : std::nullopt;
  }

  // The chat's WebSocket has taken `transport` over: its frames are followed from here on,
  // beginning with what waits unread now. Connected after the WebSocket's own reading, this
  // notes what each read left unread.
  void FollowFrames(QTcpSocket* transport) {
    const HttpConnection* open = Find(transport);
    if (open == nullptr || !open->frames) return;
    const std::shared_ptr<FrameWatch> frames = open->frames;
    frames->following = true;
    frames->unread = transport->bytesAvailable();
    if (!frames->masks.Take(AsView(transport->peek(frames->unread)))) {
      Stop(transport);
      rules_.brokeProtocol(*transport);
      return;
    }
    connect(transport, &QIODevice::readyRead, this,
            [transport, frames] { frames->unread = transport->bytesAvailable(); });
  }

  // Runs after the HTTP server has taken its new connections: connected after its own, these
  // note what it left unread after each read.
  void NoteWhatTheServerLeaves() {
    for (HttpConnection& open : open_) {
      if (open.socket.isNull() || open.heads->afterServer) continue;
      open.heads->afterServer = true;
      connect(open.socket, &QIODevice::readyRead, this,
              [socket = open.socket.data(), watch = open.heads] {
                watch->unread = socket->bytesAvailable();
              });
    }
  }

 protected:
  void incomingConnection(qintptr handle) override {
    QTcpSocket* socket = rules_.tls ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
      delete socket;
      return;
    }
    std::erase_if(open_, [this](const HttpConnection& c) {
      return c.socket.isNull() || rules_.isChat(*c.socket);
    });
    const QHostAddress address = socket->peerAddress();
    bool isIPv4 = false;
    const std::uint32_t peer = address.toIPv4Address(&isIPv4);
    const bool proxied = isIPv4 && rules_.trustedProxy == peer;
    const auto fromThere = std::count_if(open_.begin(), open_.end(), [&](const HttpConnection& c) {
      return !c.proxied && c.socket->peerAddress() == address;
    });
    if (static_cast<int>(open_.size()) >= HttpInAll || (!proxied && fromThere >= HttpPerAddress)) {
      socket->abort();
      socket->deleteLater();
      return;
    }
    open_.push_back({.socket = socket,
                     .proxied = proxied,
                     .forwarded = std::nullopt,
                     .heads = std::make_shared<HeadWatch>(),
                     .frames = nullptr});
    Guard(socket, proxied, open_.back().heads);
    // One that is still plain HTTP when its time is up is closed; a WebSocket by then belongs
    // to the chat, whose own limits hold it.
    StartOwnedTimer(socket, HttpConnectionLimit, [this, socket] {
      if (!rules_.isChat(*socket)) socket->abort();
    });
    // Over TLS the handshake comes first. It runs within the same bounds: the connection counts
    // from now, and a handshake that never ends leaves no request head, which HttpHeadLimit cuts.
    // A client that speaks plain HTTP to the port fails the handshake and is closed.
    if (auto* secure = qobject_cast<QSslSocket*>(socket)) {
      secure->setSslConfiguration(*rules_.tls);
      connect(secure, &QAbstractSocket::errorOccurred, secure, [secure] {
        QMetaObject::invokeMethod(secure, &QAbstractSocket::abort, Qt::QueuedConnection);
      });
      secure->startServerEncryption();
    }
    addPendingConnection(socket);
  }

 private:
  // Sees every read of a connection before the HTTP server does (it is connected first). A plain
  // HTTP connection is cut when it would make the server hold more than the bounds above (the
  // server keeps a request's bytes until it is whole, and answers every request it is given,
  // read or not; browsers send one request at a time), when a request head takes longer than
  // HttpHeadLimit to arrive whole, and it is answered 421 when a head names a host the page is
  // not served under. Once it has asked for the chat's WebSocket, its frames are followed.
  void Guard(QTcpSocket* socket, bool proxied, const std::shared_ptr<HeadWatch>& watch) {
    watch->deadline.setSingleShot(true);
    // The time for the next head runs from when the last answer has gone: a slow link that is
    // still taking one is not cut for it.
    connect(&watch->deadline, &QTimer::timeout, socket,
            [this, socket, deadline = &watch->deadline] {
              if (rules_.isChat(*socket)) return;
              if (socket->bytesToWrite() > 0) {
                deadline->start(HttpHeadLimit);
              } else {
                socket->abort();
              }
            });
    watch->deadline.start(HttpHeadLimit);
    connect(socket, &QIODevice::readyRead, this, [this, socket, proxied, watch] {
      const qint64 waiting = socket->bytesAvailable();
      const qint64 arrived = waiting - watch->unread;
      if (arrived <= 0) return;
      const QByteArray bytes = socket->peek(waiting).right(arrived);
      watch->received += arrived;
      const std::vector<std::string> heads = watch->heads.Take(AsView(bytes));
      if (watch->received > HttpReceiveLimit || socket->bytesToWrite() > HttpWaitingLimit ||
          heads.size() > 1) {
        Cut(socket);
        return;
      }
      if (heads.empty()) return;
      const RequestHead head = ReadRequestHead(heads.front());
      if (!ServedUnder(head.hostName)) {
        Refuse(socket);
        return;
      }
      if (proxied) Forwarded(socket, head.lastForwarded);
      watch->deadline.start(HttpHeadLimit);
      if (head.upgrade && head.target == ChatPath) WatchFrames(socket);
    });
  }

  // The HTTP server lets go of the connection for the WebSocket's handshake, which runs once the
  // event loop is back in control, and which connects the WebSocket's own reading: connected
  // before that, the watch sees each read before the WebSocket does. A frame without a mask
  // stops the read there, unread by anyone.
  void WatchFrames(QTcpSocket* socket) {
    auto frames = std::make_shared<FrameWatch>();
    if (HttpConnection* open = Find(socket)) open->frames = frames;
    QTimer::singleShot(0, socket, [this, socket, frames] {
      connect(socket, &QIODevice::readyRead, this, [this, socket, frames] {
        if (!frames->following) return;
        const qint64 waiting = socket->bytesAvailable();
        const qint64 arrived = waiting - frames->unread;
        if (arrived <= 0) return;
        if (!frames->masks.Take(AsView(socket->peek(waiting).right(arrived)))) {
          Stop(socket);
          rules_.brokeProtocol(*socket);
        }
      });
    });
  }

  HttpConnection* Find(const QTcpSocket* socket) {
    for (HttpConnection& open : open_) {
      if (open.socket == socket) return &open;
    }
    return nullptr;
  }

  static std::string_view AsView(const QByteArray& bytes) {
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
  }

  bool ServedUnder(const std::string& hostName) const {
    return !hostName.empty() &&
           std::find(rules_.hosts.begin(), rules_.hosts.end(), hostName) != rules_.hosts.end();
  }

  void Forwarded(const QTcpSocket* socket, std::string_view address) {
    if (HttpConnection* open = Find(socket)) open->forwarded = ParseIPv4(address);
  }

  // Nothing more of it reaches the HTTP server or the WebSocket, not even this read.
  static void Stop(QTcpSocket* socket) {
    QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    socket->setReadBufferSize(1);
  }

  // Stopped, and gone once the event loop is back in control.
  static void Cut(QTcpSocket* socket) {
    Stop(socket);
    QTimer::singleShot(0, socket, [socket] { socket->abort(); });
  }

  static void Refuse(QTcpSocket* socket) {
    Stop(socket);
    socket->write(MisdirectedAnswer.data(), static_cast<qint64>(MisdirectedAnswer.size()));
    socket->disconnectFromHost();
  }

  Rules rules_;
  std::vector<HttpConnection> open_;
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
      // HEAD: the head GET answers with, and no body (Qt would write it).
      http_.route(file.path, QHttpServerRequest::Method::Head,
                  [file](const QHttpServerRequest&, QHttpServerResponder&& responder) {
                    QFile page(file.resource);
                    if (!page.open(QIODevice::ReadOnly)) {
                      responder.write(QHttpServerResponder::StatusCode::NotFound);
                      return;
                    }
                    responder.writeStatusLine(QHttpServerResponder::StatusCode::Ok);
                    for (const auto& [name, value] : PageHeaders)
                      responder.writeHeader(name, value);
                    responder.writeHeader("Content-Type", file.type);
                    // The length of what GET sends: the page with its marks filled.
                    responder.writeHeader("Content-Length",
                                          QByteArray::number(WithLimits(page.readAll()).size()));
                    responder.writeBody("", 0);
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
      for (const auto& [name, value] : PageHeaders) response.setHeader(name, value);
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

  std::string Listen(int port, const WebFrontSettings& settings) override {
    HttpListener::Rules rules{
        .isChat = [this](const QTcpSocket& s) { return IsChat(s); },
        .brokeProtocol = [this](QTcpSocket& s) { CloseAsBroken(s); },
        .trustedProxy = settings.trustedProxy,
        .hosts = settings.hosts.empty() ? DefaultHosts() : settings.hosts,
        .tls = std::nullopt,
    };
    if (!settings.certificatePem.empty()) {
      std::string why;
      rules.tls = TlsConfiguration(settings, why);
      if (!rules.tls) return why;
    }
    for (std::string& host : rules.hosts) host = HostName(host);
    auto* listener = new HttpListener(std::move(rules), this);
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
    connect(listener, &QTcpServer::newConnection, listener,
            [listener] { listener->NoteWhatTheServerLeaves(); });
    return {};
  }

  int BoundPort() const override { return listener_ ? listener_->serverPort() : 0; }

  // The TLS of every connection: the certificate and its chain, the private key, TLS 1.2 or
  // newer, and no certificate asked of browsers. Nothing, with `why`, when it cannot be set up.
  static std::optional<QSslConfiguration> TlsConfiguration(const WebFrontSettings& settings,
                                                           std::string& why) {
    if (!QSslSocket::supportsSsl()) {
      why = "this system's Qt has no TLS";
      return std::nullopt;
    }
    const QByteArray certificate = QByteArray::fromStdString(settings.certificatePem);
    const QByteArray key = QByteArray::fromStdString(settings.privateKeyPem);
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificate, QSsl::Pem);
    QSslKey privateKey;
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
      privateKey = QSslKey(key, algorithm, QSsl::Pem, QSsl::PrivateKey);
      if (!privateKey.isNull()) break;
    }
    if (chain.isEmpty() || privateKey.isNull()) {
      why = "the certificate or its private key is of a kind TLS here cannot serve";
      return std::nullopt;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(privateKey);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
  }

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

  // The names a browser on this machine or the network may reach it by.
  static std::vector<std::string> DefaultHosts() {
    std::vector<std::string> hosts = {"localhost", "127.0.0.1", "[::1]"};
    hosts.push_back(QHostInfo::localHostName().toStdString());
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
      QHostAddress plain = address;
      plain.setScopeId({});
      const QString text = plain.toString();
      hosts.push_back(plain.protocol() == QAbstractSocket::IPv6Protocol
                          ? "[" + text.toStdString() + "]"
                          : text.toStdString());
    }
    return hosts;
  }

  // The chat's WebSocket on `transport` closes as one that broke the WebSocket protocol; a
  // connection not yet taken in is cut.
  void CloseAsBroken(QTcpSocket& transport) {
    for (QWebSocket* socket : findChildren<QWebSocket*>(Qt::FindDirectChildrenOnly)) {
      if (socket->peerPort() == transport.peerPort() &&
          socket->peerAddress() == transport.peerAddress()) {
        socket->close(QWebSocketProtocol::CloseCodeProtocolError,
                      QStringLiteral("frame not masked"));
        transport.disconnectFromHost();
        return;
      }
    }
    transport.abort();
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
      QTcpSocket* transport = TransportOf(*socket);
      if (listener_ && transport) listener_->FollowFrames(transport);
      auto peer = std::make_unique<WebPeer>(socket, transport, this);
      // Only the page served here may open the chat: a page elsewhere cannot speak for the
      // browser that shows it. A peer dropped here closes its socket.
      if (socket->requestUrl().path() != ChatPath || !FromOwnPage(*socket)) continue;
      // Through the trusted proxy, the user's own address stands for it; where the proxy named
      // none that this server can count by, the proxy's does.
      const auto forwarded = listener_ ? listener_->ForwardedFor(transport) : std::nullopt;
      hooks_.adopt(std::move(peer),
                   forwarded ? IpAddress::V4(*forwarded) : AddressOf(socket->peerAddress()));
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
