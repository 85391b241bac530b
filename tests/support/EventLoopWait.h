// For a LoopbackClient whose server runs in the test's own thread: while the client waits, the
// Qt event loop runs, so that the server can accept, read and write meanwhile.
#pragma once

#include <poll.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>

#include "support/LoopbackClient.h"

namespace velmira::support {

// Runs the pending events, then sleeps on the socket for at most a millisecond.
inline void RunEventLoopWhileWaiting(int fd, short events, std::chrono::milliseconds atMost) {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  pollfd waiting{fd, events, 0};
  ::poll(&waiting, 1, static_cast<int>(std::min(atMost, std::chrono::milliseconds(1)).count()));
}

// The options of a client of a server in this thread.
inline LoopbackOptions InThisThread(int receiveBuffer = 0) {
  return {.receiveBuffer = receiveBuffer, .wait = RunEventLoopWhileWaiting};
}

}  // namespace velmira::support
