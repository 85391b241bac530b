// The failure text of a socket call, as the window's error box shows it.
#pragma once

#include <string>

#include "posix/UnixSocket.h"
#include "protocol/Failure.h"

namespace velmira {

inline Failure SocketFailure(const posix::SystemError& error) {
  return Failure("Windows socket error: " + error.Reason() + " (" + std::to_string(error.number) +
                 "), on API '" + error.call + "'");
}

}  // namespace velmira
