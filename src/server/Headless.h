// The server without a window.
#pragma once

#include <optional>
#include <string>

#include "server/Setting.h"

class QCoreApplication;

namespace velmira {

// Activates at once with `portText`, logs on stderr, serves the control channel on
// `controlPath` when one is given, and runs until SIGINT, SIGTERM or a `stop` on the control
// channel. Returns the process exit code (1 when activation or the control channel fails).
int RunHeadless(QCoreApplication& app, const ServerSettings& settings,
                const std::optional<std::string>& controlPath);

}  // namespace velmira
