#include "support/ServerProcess.h"

#include <sstream>
#include <string_view>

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

namespace {

// Whether `text` starts with `shape`, where each 'd' stands for a digit.
bool StartsWithShape(std::string_view text, std::string_view shape) {
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// The length of the log's time and its blank at the start of `text` ("2027-01-02T15:30:00.123Z "
// or "...00.123+01:00 "), or 0. Read by hand: a report may hold a client's whole message, too
// long a line for a recursive regular expression.
std::size_t TimeLength(std::string_view text) {
  constexpr std::string_view Time = "dddd-dd-ddTdd:dd:dd.ddd";
  if (!StartsWithShape(text, Time)) return 0;
  for (const std::string_view zone : {"Z ", "+dd:dd ", "-dd:dd "}) {
    if (StartsWithShape(text.substr(Time.size()), zone)) return Time.size() + zone.size();
  }
  return 0;
}

}  // namespace

std::vector<std::string> LogTexts(const std::string& log) {
  std::vector<std::string> texts;
  std::istringstream stream(log);
  for (std::string line; std::getline(stream, line);) {
    const std::size_t time = TimeLength(line);
    texts.push_back(time != 0 ? line.substr(time) : "<no time> " + line);
  }
  return texts;
}

RunResult RunServer(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {VELMIRA_SERVER_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return harness::RunToEnd(argv, limit);
}

}  // namespace velmira::support
