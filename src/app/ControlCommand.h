// `velmira-server control [--socket PATH] COMMAND`: the operator's side of the headless server's
// control channel (server/ControlChannel.h).
#pragma once

#include <string>
#include <vector>

namespace velmira {

// Runs the control command with the arguments after "control"; returns its exit code
// (ControlExit). Passwords are read from the terminal without echo, or from standard input when
// it is not a terminal; never from the command line.
int RunControl(const std::vector<std::string>& arguments);

}  // namespace velmira
