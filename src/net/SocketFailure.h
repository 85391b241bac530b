// A socket call that failed, as the window's error box shows it: "Windows socket error: <text>
// (<errno>), on API '<call>'". The error number and the call are kept for whoever can say what
// to do about it (a port below 1024, a port in use).
#pragma once

#include <string>
#include <utility>

#include "posix/UnixSocket.h"
#include "protocol/Failure.h"

namespace velmira {

class SocketFailure : public Failure {
 public:
  explicit SocketFailure(const posix::SystemError& error)
      : Failure("Windows socket error: " + error.Reason() + " (" + std::to_string(error.number) +
                "), on API '" + error.call + "'"),
        error_(error.number),
        api_(error.call) {}
  SocketFailure(int error, std::string api)
      : SocketFailure(posix::SystemError{std::move(api), error}) {}

  int Error() const { return error_; }
  const std::string& Api() const { return api_; }

 private:
  int error_;
  std::string api_;
};

}  // namespace velmira
