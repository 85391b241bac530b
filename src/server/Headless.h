// The server without a window.
#pragma once

#include <string>

#include "server/Setting.h"

class QCoreApplication;

namespace velmira {

// Activates at once with `portText`, reports failures on stderr, and runs until SIGINT or
// SIGTERM. Returns the process exit code (1 when activation fails).
int RunHeadless(QCoreApplication& app, const std::string& portText, const ServerSettings& settings);

}  // namespace velmira
