#include "WidgetTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <cstring>

namespace velmira::testing {

ModalBoxWatcher::ModalBoxWatcher(std::function<void()> whileFirstOpen, int limitMs)
    : whileFirstOpen_(std::move(whileFirstOpen)),
      deadlineMs_(QDateTime::currentMSecsSinceEpoch() + limitMs) {
  // With context_ as receiver, a pending timer dies with the watcher and cannot call into a
  // destroyed object.
  QTimer::singleShot(5, &context_, [this] { Poll(); });
}

void ModalBoxWatcher::Poll() {
  if (QDateTime::currentMSecsSinceEpoch() > deadlineMs_) return;
  // The next look is booked first: a box opened from `whileFirstOpen_` runs its own loop before
  // this call returns, and must be found there.
  QTimer::singleShot(5, &context_, [this] { Poll(); });

  QPointer<QMessageBox> box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (box.isNull() || box->property("velmiraSeen").toBool()) return;
  // The mark keeps a box that is still open at a later poll from being recorded twice.
  box->setProperty("velmiraSeen", true);
  const QList<QAbstractButton*> buttons = box->buttons();
  boxes.push_back({box->windowTitle(), box->text(), box->icon(), box->textFormat(),
                   buttons.size() == 1 && box->button(QMessageBox::Ok) != nullptr,
                   box->windowModality() == Qt::ApplicationModal});
  if (boxes.size() == 1 && whileFirstOpen_) whileFirstOpen_();
  // The callback may have destroyed the box, in which case the QPointer is null.
  if (box.isNull()) return;
  if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
    ok->click();
  } else {
    box->reject();
  }
}

LoopbackClient::LoopbackClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0) ::close(fd_);
}

void LoopbackClient::Send(std::string_view bytes) {
  if (fd_ < 0) return;
  [[maybe_unused]] const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void LoopbackClient::Pump() {
  if (fd_ < 0) return;
  char chunk[4096];
  while (true) {
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got > 0) {
      received.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closedByServer = true;
    }
    return;
  }
}

bool WaitUntil(const std::function<bool()>& condition, int limitMs) {
  return QTest::qWaitFor(condition, limitMs);
}

void Settle(int ms) { QTest::qWait(ms); }

std::string HostName() {
  // The spare zeroed byte keeps a 256-byte name terminated.
  char name[257] = {};
  if (::gethostname(name, 256) != 0) return {};
  return std::string(name, ::strnlen(name, 256));
}

}  // namespace velmira::testing
