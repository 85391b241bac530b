// The two ways the program runs: with the operator window, or headless.
#pragma once

#include <string>

#include "console/Setting.h"

class QApplication;
class QCoreApplication;

namespace velmira {

// Window mode: creates formMenuPrincipal, then formContrasenaModerador, then formModerador (the
// two moderation windows hidden), shows the main window and runs the event loop until the
// program ends. Returns the process exit code.
int RunWindowed(QApplication& app, const ServerSettings& settings);

// Headless mode: activates at once with `portText`, reports failures on stderr, and runs until
// SIGINT or SIGTERM. Returns the process exit code (1 when activation fails).
int RunHeadless(QCoreApplication& app, const std::string& portText, const ServerSettings& settings);

}  // namespace velmira
