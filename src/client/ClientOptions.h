// The command line of velmira-client.
#pragma once

#include <string>
#include <vector>

namespace velmira::client {

struct ClientOptions {
  std::string host = "127.0.0.1";
  int port = 200;
  // Windows-1252, checked for a join.
  std::string nick;
  std::string fullName;
  std::string pcName;
  bool verbose = false;   // also show renumbering and other notices about the client's workings
  bool reconnect = true;  // after an unexpected close, connect and join again
  bool help = false;
  bool version = false;
};

struct ParsedOptions {
  ClientOptions options;
  std::string error;  // UTF-8; empty when the command line is good
};

// Reads the arguments after the program name. `hostName` is the PC name when --pc is not given.
ParsedOptions ParseClientOptions(const std::vector<std::string>& arguments,
                                 const std::string& hostName);

// The --help text.
std::string ClientUsage();

}  // namespace velmira::client
