// The real server binary of this build, started headless on a loopback port of the system's
// choosing for one test and stopped with it; and the binary run to its end with given arguments.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "harness/ServerProcess.h"

namespace velmira::support {

using harness::RunResult;
using harness::StderrTo;

// The moderator password of a server that a test starts, unless it is told another.
inline constexpr std::string_view DefaultPassword = "brumal";

// How a test starts the server; by default with DefaultPassword and its standard error kept in a
// file that Stderr() reads.
struct ServerOptions {
  std::string password{DefaultPassword};
  std::vector<std::string> arguments{};  // more command-line arguments
  std::string settings{};                // more setting lines, "JoinTimeoutSeconds=1\n"...
  StderrTo stderrTo = StderrTo::File;
};

class ServerProcess : public harness::ServerProcess {
 public:
  explicit ServerProcess(const ServerOptions& options = {});

  // The server's resident memory in KiB, 0 if unknown.
  long ResidentKiB() const;
};

// The lines of a log that went to a file or a pipe, each without the time it starts with (ISO
// 8601 to the millisecond, with the offset from UTC). A line without that time is kept whole
// behind "<no time> ", so that no comparison takes it for a stamped one.
std::vector<std::string> LogTexts(const std::string& log);

// Runs the server binary with `arguments` to its end (bounded): exit status, stdout and stderr.
RunResult RunServer(const std::vector<std::string>& arguments,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace velmira::support
