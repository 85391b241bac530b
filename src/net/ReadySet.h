// The ready set of the connection layer: one epoll set holding every listed TCP connection,
// itself watched by the event loop through one notifier, so that a turn of the loop costs the
// same with 1 or 100 connections open. It owns the set's descriptor, not the connections'.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <functional>

#include "net/Connection.h"
#include "posix/UniqueFd.h"

class QObject;
class QSocketNotifier;

namespace velmira {

class ReadySet {
 public:
  // Most connection events taken from the kernel per turn of the event loop: more than the
  // connections the server keeps, so that every ready one is seen.
  static constexpr int Batch = 128;
  // Most events of connections that are not served first handled per turn of the event loop;
  // the rest stay ready and come back on the next turn.
  static constexpr int OthersPerTurn = 8;
  using Events = std::array<epoll_event, Batch>;

  ReadySet() = default;
  ReadySet(const ReadySet&) = delete;
  ReadySet& operator=(const ReadySet&) = delete;

  // Makes the set; `ready` runs when members are ready (the notifier is a child of `owner`).
  // Throws the socket failure of epoll_create1.
  void Open(QObject* owner, std::function<void()> ready);
  // Closes the set. May run inside the notifier's own event: the notifier goes once the loop is
  // back in control.
  void Close();

  // Registers what the connection waits for (readable, writable), or takes it out of the set
  // when it waits for nothing: epoll reports hang-ups and errors whatever is asked.
  void Update(Connection& connection);

  // The members ready now, into `ready`; how many to handle. When `servedFirst` names some of
  // them and more are ready than OthersPerTurn, those go first and only OthersPerTurn others.
  int TakeReady(Events& ready, const std::function<bool(ConnectionId)>& servedFirst);

 private:
  UniqueFd fd_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace velmira
