// velmira-client: a terminal chat client for the Velmira chat server.
#include <cstdio>
#include <string>
#include <vector>

#include "client/ClientLoop.h"
#include "client/ClientOptions.h"
#include "posix/InetSocket.h"

// Exit codes are 2 for options that do not parse, 0 after help or version, and otherwise whatever
// RunClient returns.
int main(int argc, char** argv) {
  const auto name = velmira::posix::HostName();
  const std::string host = name ? *name : std::string();

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto parsed = velmira::client::ParseClientOptions(arguments, host);
  // The error is tested before help and version, so a line that sets both an error and help ends
  // with 2.
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "velmira-client: %s\n", parsed.error.c_str());
    return 2;
  }
  if (parsed.options.help) {
    std::fputs(velmira::client::ClientUsage().c_str(), stdout);
    return 0;
  }
  if (parsed.options.version) {
    std::printf("velmira-client %s\n", VELMIRA_VERSION);
    return 0;
  }
  return velmira::client::RunClient(parsed.options);
}
