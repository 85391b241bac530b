// The command line of velmira-server, shared by its two programs: velmira-server itself (Qt
// Core only: headless mode and the control command) and velmira-server-window (the operator
// window), which velmira-server runs in its own place when a window is wanted.
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "server/Setting.h"

namespace velmira {

struct Options {
  bool headless = false;
  bool quiet = false;
  std::optional<std::string> controlPath;
  bool help = false;
  bool version = false;
  std::optional<std::string> portText;        // none: the setting file's Port
  std::optional<QString> configPath;          // none: the per-user file
  std::optional<int> webPort;                 // none: the setting file's WebPort
  std::optional<std::string> webCertificate;  // none: the setting file's WebCertificate
  std::optional<std::string> webPrivateKey;   // none: the setting file's WebPrivateKey
};

// The text of --help.
extern const char* const ServerUsage;

// Reads the command line and does what ends the program before any server exists: a bad
// command line (2), --help and --version (0), the window mode without a display (1). Returns
// that exit status, or nothing when the program goes on.
std::optional<int> ReadCommandLine(int argc, char** argv, Options& options);

// The setting file the options name, or the per-user one; nothing when it is missing or wrong,
// which has been said on standard error (exit status 2).
std::optional<ServerSettings> LoadOptionsSettings(const Options& options);

// Gives the application object, once it exists, the program's name and version.
void NameApplication();
// Memory the server frees after a flood goes back to the system (see the definition).
void GiveFreedMemoryBack();

}  // namespace velmira
