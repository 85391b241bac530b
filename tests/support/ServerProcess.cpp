#include "support/ServerProcess.h"

#include <regex>
#include <sstream>

namespace velmira::testing {

ServerProcess::ServerProcess(const ServerOptions& options)
    : bench::ServerProcess({.binary = VELMIRA_SERVER_BINARY,
                            .password = options.password,
                            .arguments = options.arguments,
                            .settings = options.settings,
                            .stderrTo = options.stderrTo}) {}

long ServerProcess::ResidentKiB() const {
  const auto sample = bench::SampleProcess(Pid());
  return sample && sample->residentKiB > 0 ? sample->residentKiB : 0;
}

std::vector<std::string> LogTexts(const std::string& log) {
  static const std::regex stamped(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) (.*)$)");
  std::vector<std::string> texts;
  std::istringstream stream(log);
  for (std::string line; std::getline(stream, line);) {
    std::smatch parts;
    texts.push_back(std::regex_match(line, parts, stamped) ? parts[2].str() : "<no time> " + line);
  }
  return texts;
}

RunResult RunServer(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {VELMIRA_SERVER_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return bench::RunToEnd(argv, limit);
}

}  // namespace velmira::testing
