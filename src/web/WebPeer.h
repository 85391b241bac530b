// A WebSocket as the connection layer sees it: one binary message is one protocol message, in
// each direction. A text message or an oversized one closes it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QWebSocket>
#include <chrono>
#include <optional>

#include "limits/Limits.h"
#include "net/MessagePeer.h"

namespace velmira {

// Close codes of the application's own (4000 to 4999). From 4001 to 4099 the operator keeps the
// user out: the page says so and does not connect again by itself.
inline constexpr quint16 RemovedCloseCode = 4001;
inline constexpr quint16 BannedCloseCode = 4002;

class WebPeer final : public MessagePeer {
 public:
  // Takes the socket over; it stays a child of `owner` until it has closed. `transport` is the
  // TCP connection it came on, watched for what the WebSocket queues by itself.
  WebPeer(QWebSocket* socket, QTcpSocket* transport, QObject* owner);
  ~WebPeer() override;

  // The close frame that a WebSocket closed by the server ends with, its code and text chosen
  // by why it closed: the page tells its user from them whether to connect again.
  static QByteArray CloseFrame(std::optional<CloseReason> reason);

  void Watch(Events events) override;
  void Send(std::string_view message) override;
  // A text frame, which the page reads as the server's own, never as a protocol message.
  void SendText(std::string_view utf8) override;
  std::size_t BytesWaiting() const override;
  void Close(std::optional<CloseReason> reason) override;
  const char* Kind() const override { return "web"; }

 private:
  QPointer<QWebSocket> socket_;
  QPointer<QTcpSocket> transport_;
  QObject watcher_;  // the context of the socket's connections: gone when they must be
};

}  // namespace velmira
