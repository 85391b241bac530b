#include "web/WebPeer.h"

#include <QTimer>
#include <chrono>
#include <string_view>
#include <utility>

#include "net/OwnedTimer.h"

namespace velmira {

namespace {

// How long a closing WebSocket may take to finish its closing handshake before it is cut.
constexpr std::chrono::seconds ClosingLimit{5};

// Why a WebSocket closed that the server did not close.
CloseReason ReasonOf(const QWebSocket& socket) {
  switch (socket.closeCode()) {
    case QWebSocketProtocol::CloseCodeTooMuchData:
    case QWebSocketProtocol::CloseCodeProtocolError:
    case QWebSocketProtocol::CloseCodeDatatypeNotSupported:
      return CloseReason::BadFrame;
    default:
      break;
  }
  switch (socket.error()) {
    case QAbstractSocket::UnknownSocketError:
    case QAbstractSocket::RemoteHostClosedError:
      return CloseReason::PeerClosed;
    case QAbstractSocket::NetworkError:
      return CloseReason::Reset;
    case QAbstractSocket::SocketTimeoutError:
      return CloseReason::PeerVanished;
    default:
      return CloseReason::ReceiveFailed;
  }
}

}  // namespace

WebPeer::WebPeer(QWebSocket* socket, QTcpSocket* transport, QObject* owner)
    : socket_(socket), transport_(transport) {
  socket->setParent(owner);
  socket->setMaxAllowedIncomingFrameSize(LargestMessage);
  socket->setMaxAllowedIncomingMessageSize(LargestMessage);
}

WebPeer::~WebPeer() { Close(std::nullopt); }

QByteArray WebPeer::CloseFrame(std::optional<CloseReason> reason) {
  const auto words = [&]() -> std::pair<quint16, std::string_view> {
    // Deactivation, or a connection turned away at the limits: the page may come back later.
    if (!reason) return {QWebSocketProtocol::CloseCodeGoingAway, ""};
    switch (*reason) {
      case CloseReason::Removed:
        return {RemovedCloseCode, "removed by the operator"};
      case CloseReason::Banned:
        return {BannedCloseCode, "banned by the operator"};
      case CloseReason::BadFrame:
        return {QWebSocketProtocol::CloseCodeProtocolError, "broke the WebSocket rules"};
      case CloseReason::SlowReader:
        return {QWebSocketProtocol::CloseCodePolicyViolated, "slow reader"};
      case CloseReason::JoinTimeout:
        return {QWebSocketProtocol::CloseCodePolicyViolated, "no join"};
      default:
        return {QWebSocketProtocol::CloseCodeNormal, ""};
    }
  }();
  // A final close frame, unmasked as a server's are, its payload the code and the text.
  QByteArray frame;
  frame.append(static_cast<char>(0x88));
  frame.append(static_cast<char>(2 + words.second.size()));
  frame.append(static_cast<char>(words.first >> 8));
  frame.append(static_cast<char>(words.first & 0xFF));
  frame.append(words.second.data(), static_cast<qsizetype>(words.second.size()));
  return frame;
}

void WebPeer::Watch(Events events) {
  if (!socket_) return;
  // Each connection holds its own copy of what it calls: the peer may be destroyed from inside
  // one of these calls, and the copy lives until the call has returned.
  QObject::connect(
      socket_, &QWebSocket::binaryMessageReceived, &watcher_,
      [message = events.message](const QByteArray& bytes) {
        message(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
      });
  // The page speaks bytes only; text would have to be guessed into them.
  QObject::connect(socket_, &QWebSocket::textMessageReceived, &watcher_,
                   [closed = events.closed] { closed(CloseReason::BadFrame); });
  QObject::connect(socket_, &QWebSocket::disconnected, &watcher_,
                   [closed = events.closed, socket = socket_] {
                     closed(socket ? ReasonOf(*socket) : CloseReason::PeerClosed);
                   });
  // The WebSocket answers every ping it reads with a pong: a page that pings and never reads
  // would make them pile up. Each read of its connection has the bound checked.
  if (transport_) {
    QObject::connect(transport_, &QIODevice::readyRead, &watcher_,
                     [queued = events.queuedByTransport, socket = socket_] {
                       if (socket && socket->bytesToWrite() > 0) queued();
                     });
  }
}

void WebPeer::Send(std::string_view message) {
  if (!socket_) return;
  socket_->sendBinaryMessage(QByteArray(message.data(), static_cast<qsizetype>(message.size())));
}

void WebPeer::SendText(std::string_view utf8) {
  if (!socket_) return;
  socket_->sendTextMessage(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

std::size_t WebPeer::BytesWaiting() const {
  return socket_ ? static_cast<std::size_t>(socket_->bytesToWrite()) : 0;
}

void WebPeer::Close(std::optional<CloseReason> reason) {
  if (!socket_) return;
  QWebSocket* socket = socket_;
  socket_.clear();
  QObject::disconnect(socket, nullptr, &watcher_, nullptr);
  // Closed once the event loop is back in control: this may run inside one of the socket's own
  // signals, which Qt's WebSocket code goes on with after its handlers return.
  QTimer::singleShot(0, socket, [socket, transport = transport_, frame = CloseFrame(reason)] {
    // The closing handshake goes on without us; a peer that does not answer it is cut.
    if (socket->state() == QAbstractSocket::UnconnectedState) {
      socket->deleteLater();
      return;
    }
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    StartOwnedTimer(socket, ClosingLimit, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    // Qt's WebSocket closes with the codes of the standard only: the frame goes on its
    // connection, after everything sent before it, and the connection ends once it is out.
    if (transport) {
      transport->write(frame);
      transport->disconnectFromHost();
    } else {
      socket->close(QWebSocketProtocol::CloseCodeNormal);
    }
  });
}

}  // namespace velmira
