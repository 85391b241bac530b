/*
 * Keeps connections registered in one epoll set and picks which ready ones to handle in a turn.
 * Update registers a connection by its address, and TakeReady reads that pointer back, so a
 * connection must not move or be freed while registered.
 */
#include "net/ReadySet.h"

#include <QSocketNotifier>
#include <algorithm>

#include "net/Retire.h"
#include "net/SocketFailure.h"
#include "posix/InetSocket.h"

namespace velmira {

void ReadySet::Open(QObject* owner, std::function<void()> ready) {
  auto made = posix::NewReadySet();
  if (!made) throw SocketFailure(made.Error());
  fd_ = std::move(*made);
  notifier_ = new QSocketNotifier(fd_.Get(), QSocketNotifier::Read, owner);
  QObject::connect(notifier_, &QSocketNotifier::activated, owner, std::move(ready));
}

void ReadySet::Close() {
  // The notifier is disabled before the descriptor closes, so the loop never watches a closed
  // number.
  Retire(notifier_);
  fd_.Reset();
}

void ReadySet::Update(Connection& connection) {
  if (!connection.fd.Valid()) return;
  const int fd = connection.fd.Get();
  const std::uint32_t events =
      (connection.watchRead ? EPOLLIN : 0u) | (connection.watchWrite ? EPOLLOUT : 0u);
  if (events == 0) {
    if (connection.inReadySet) posix::Watch(fd_.Get(), EPOLL_CTL_DEL, fd, 0, nullptr);
    connection.inReadySet = false;
    return;
  }
  const int operation = connection.inReadySet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  // The flag is set only on success, so a failed add is tried as an add again at the next Update.
  if (posix::Watch(fd_.Get(), operation, fd, events, &connection)) connection.inReadySet = true;
}

int ReadySet::TakeReady(Events& ready, const std::function<bool(ConnectionId)>& servedFirst) {
  const auto readyNow = posix::ReadyNow(fd_.Get(), ready.data(), Batch);
  int count = readyNow ? *readyNow : 0;
  if (servedFirst && count > OthersPerTurn) {
    // A crowd of ready connections: those served first go first, and only a few of the others
    // this turn, so that a burst of newcomers cannot hold up everyone else for long.
    const auto others =
        std::stable_partition(ready.begin(), ready.begin() + count, [&](const epoll_event& e) {
          return servedFirst(static_cast<Connection*>(e.data.ptr)->id);
        });
    // With 20 ready and 5 served first, 5 + 8 = 13 are handled and 7 wait; with 15 served first,
    // all 20 are.
    count = std::min(count, static_cast<int>(others - ready.begin()) + OthersPerTurn);
  }
  return count;
}

}  // namespace velmira
