// The server without a window: the same server object and handlers, a list view that draws
// nothing, and failure reports as lines on stderr.
#include "server/Headless.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>

#include "posix/Process.h"
#include "posix/UnixSocket.h"
#include "protocol/Failure.h"
#include "server/ChatServer.h"
#include "server/ControlChannel.h"
#include "server/ServerLog.h"

namespace velmira {
namespace {

// Activates a ChatServer, then brings both ways of ending it, a termination signal and a control
// request, to one `stop` lambda that deactivates the server and ends the event loop. A signal
// crosses a socket pair as one byte, so the shutdown runs on the loop and not inside the handler.
// Failing to activate, create the pair or listen for control returns 1 before the loop starts.
class NullUserListView : public UserListView {
 public:
  void ClearColumn(UserColumn) override {}
  void AppendToColumn(UserColumn, std::string_view) override {}
  void ShowConnectionCount(std::string_view) override {}
};

// The server logs every report itself; headless, that line is the whole report.
class LogOnlyFailureReporter : public FailureReporter {
 public:
  void Report(const std::string&, const FailureAdvice&) override {}
};

int signalPipe[2] = {-1, -1};

// The one raw call left outside posix::: a signal handler may not allocate, as a wrapped call's
// failure would.
void OnTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

int RunHeadless(QCoreApplication& app, const ServerSettings& settings,
                const std::optional<std::string>& controlPath) {
  NullUserListView lists;
  LogOnlyFailureReporter reporter;
  ChatServer server(lists, reporter, settings.defaultModeratorPassword);
  server.ApplySettings(settings);
  // As the window's activation: a failure is reported, with its advice, by the event.
  server.RunOperatorAction([&] { server.Activate(settings.port); });
  if (!server.ServerSocket1().Active()) return 1;

  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
    std::perror("velmira-server: socketpair");
    return 1;
  }
  posix::OnTermination(OnTerminationSignal, /*restart=*/true);
  const auto stop = [&] {
    server.Deactivate();
    app.exit(0);
  };
  QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
    char byte;
    posix::Read(signalPipe[0], &byte, 1);
    stop();
  });

  ControlChannel control(server, stop);
  if (controlPath) {
    if (const auto failure = control.Listen(*controlPath)) {
      qCCritical(LogServer).noquote() << LogText("control channel: " + *failure);
      server.Deactivate();
      return 1;
    }
  }

  std::printf("Velmira: listening on port %d\n", server.ServerSocket1().BoundPort());
  std::fflush(stdout);
  return app.exec();
}

}  // namespace velmira
