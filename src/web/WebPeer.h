// A WebSocket as the connection layer sees it: one binary message is one protocol message, in
// each direction. A text message or an oversized one closes it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QWebSocket>
#include <chrono>

#include "limits/Limits.h"
#include "net/MessagePeer.h"

namespace velmira {

class WebPeer final : public MessagePeer {
 public:
  // Takes the socket over; it stays a child of `owner` until it has closed. `transport` is the
  // TCP connection it came on, watched for what the WebSocket queues by itself.
  WebPeer(QWebSocket* socket, QTcpSocket* transport, QObject* owner);
  ~WebPeer() override;

  void Watch(Events events) override;
  void Send(std::string_view message) override;
  std::size_t BytesWaiting() const override;
  void Close() override;
  const char* Kind() const override { return "web"; }

 private:
  QPointer<QWebSocket> socket_;
  QPointer<QTcpSocket> transport_;
  QObject watcher_;  // the context of the socket's connections: gone when they must be
};

}  // namespace velmira
