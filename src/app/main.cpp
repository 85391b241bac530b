// velmira-server: the server headless, the control command, or, when a window is wanted, the
// operator window's program in its place. This program links Qt Core only (its control channel
// is a plain local socket), so a headless server never loads the GUI or network libraries.
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/ControlCommand.h"
#include "app/Options.h"
#include "server/ControlChannel.h"
#include "server/Headless.h"
#include "server/ServerLog.h"
#include "server/WebLibrary.h"

namespace {

// The operator window's program: beside this one (the build tree), else where it is installed.
std::string WindowProgram() {
  return velmira::ServerFile("velmira-server-window", VELMIRA_WINDOW_PROGRAM);
}

}  // namespace

int main(int argc, char** argv) {
  // A report written to a closed standard error (a terminal gone, a pipe whose reader ended)
  // must cost only that report, never the server: the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc > 1 && std::string_view(argv[1]) == "control") {
    return velmira::RunControl(std::vector<std::string>(argv + 2, argv + argc));
  }

  velmira::Options options;
  if (const auto status = velmira::ReadCommandLine(argc, argv, options)) return *status;

  if (!options.headless) {
    // The same arguments, and the same process: the window's program takes over from here.
    const std::string program = WindowProgram();
    ::execv(program.c_str(), argv);
    std::fprintf(stderr, "velmira-server: cannot run the operator window's program %s: %s\n",
                 program.c_str(), std::strerror(errno));
    return 1;
  }

  velmira::InstallServerLog(options.quiet);
  QCoreApplication app(argc, argv);
  velmira::NameApplication();
  velmira::GiveFreedMemoryBack();
  const auto settings = velmira::LoadOptionsSettings(options);
  if (!settings) return 2;
  return velmira::RunHeadless(app, *settings, velmira::ControlSocketPath(options.controlPath));
}
