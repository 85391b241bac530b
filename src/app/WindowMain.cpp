// velmira-server-window: the operator window, run by velmira-server in its own place when a
// window is wanted (with the same arguments). Headless mode and the control command are
// velmira-server's alone.
#include <QApplication>
#include <csignal>
#include <cstdio>

#include "app/Options.h"
#include "app/Startup.h"
#include "server/ServerLog.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);

  velmira::Options options;
  if (const auto status = velmira::ReadCommandLine(argc, argv, options)) return *status;
  if (options.headless) {
    std::fputs("velmira-server: the headless server is velmira-server --headless\n", stderr);
    return 2;
  }

  velmira::InstallServerLog(options.quiet);
  QApplication app(argc, argv);
  velmira::NameApplication();
  velmira::GiveFreedMemoryBack();
  const auto settings = velmira::LoadOptionsSettings(options);
  if (!settings) return 2;
  return velmira::RunWindowed(app, *settings);
}
