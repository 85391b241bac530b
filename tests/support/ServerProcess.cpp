#include "support/ServerProcess.h"

namespace velmira::support {

ServerProcess::ServerProcess(const ServerOptions& options)
    : harness::ServerProcess({.binary = VELMIRA_SERVER_BINARY,
                              .password = options.password,
                              .arguments = options.arguments,
                              .settings = options.settings,
                              .stderrTo = options.stderrTo}) {}

long ServerProcess::ResidentKiB() const {
  const auto sample = harness::SampleProcess(Pid());
  return sample && sample->residentKiB > 0 ? sample->residentKiB : 0;
}

RunResult RunServer(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {VELMIRA_SERVER_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return harness::RunToEnd(argv, limit);
}

}  // namespace velmira::support
