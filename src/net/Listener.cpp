#include "net/Listener.h"

#include <sys/socket.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <chrono>

#include "net/Retire.h"
#include "net/SocketFailure.h"

namespace velmira {

namespace {

// Pending connections the system holds for the server: more than the connections it keeps.
constexpr int ListenBacklog = 128;

// Most connections accepted per turn of the event loop.
constexpr int AcceptBatch = 32;

// How long listening pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds OutOfDescriptorsPause{100};

}  // namespace

Listener::~Listener() { fd_.Reset(); }

void Listener::Open(std::uint16_t port, QObject* owner, Accepted accepted) {
  // One socket for both families; IPv4 alone where the system has no IPv6.
  int family = AF_INET6;
  auto socket = posix::InetStreamSocket(family);
  if (!socket &&
      (socket.Error().number == EAFNOSUPPORT || socket.Error().number == EPROTONOSUPPORT)) {
    family = AF_INET;
    socket = posix::InetStreamSocket(family);
  }
  if (!socket) throw Failure("Can't create new socket");
  const int fd = (*socket).Get();
  // A restarted server binds its port again at once; a port that another program listens on
  // still fails, since SO_REUSEADDR does not share a listening port on this system.
  posix::SetOptionOn(fd, SOL_SOCKET, SO_REUSEADDR);
  if (auto bound = posix::BindAnyInet(fd, family, port); !bound) {
    throw SocketFailure(bound.Error());
  }
  // Room for a full server's worth of clients connecting at once: with a short backlog the
  // system drops the handshakes of a burst, and those clients wait seconds to be taken.
  if (auto listening = posix::Listen(fd, ListenBacklog); !listening) {
    throw SocketFailure(listening.Error());
  }
  fd_ = std::move(*socket);
  accepted_ = std::move(accepted);
  notifier_ = new QSocketNotifier(fd_.Get(), QSocketNotifier::Read, owner);
  QObject::connect(notifier_, &QSocketNotifier::activated, owner, [this] { OnReady(); });
}

void Listener::Close() {
  Retire(notifier_);
  fd_.Reset();
}

int Listener::BoundPort() const {
  if (!fd_.Valid()) return 0;
  const auto port = posix::LocalPort(fd_.Get());
  return port ? *port : 0;
}

void Listener::OnReady() {
  // The backlog is short: take every connection waiting, up to a batch, before the next turn.
  for (int taken = 0; taken < AcceptBatch && fd_.Valid(); ++taken) {
    auto accepted = posix::AcceptInet(fd_.Get());
    if (!accepted) {
      if (accepted.Error().OutOfResources()) {
        // Out of descriptors: stop listening for a moment instead of spinning on the backlog.
        QSocketNotifier* paused = notifier_;
        paused->setEnabled(false);
        QTimer::singleShot(OutOfDescriptorsPause, paused, [this, paused] {
          if (notifier_ == paused) paused->setEnabled(true);
        });
      }
      if (accepted.Error().number != ECONNABORTED) return;
      continue;
    }
    accepted_(std::move(*accepted));
  }
}

}  // namespace velmira
