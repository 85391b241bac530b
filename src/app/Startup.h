// Window mode of start-up; the headless mode is the server's own (server/Headless.h).
#pragma once

#include "server/Setting.h"

class QApplication;

namespace velmira {

// Creates the operator's three windows (the two moderation windows hidden), shows the main
// window and runs the event loop until the program ends. Returns the process exit code.
int RunWindowed(QApplication& app, const ServerSettings& settings);

}  // namespace velmira
