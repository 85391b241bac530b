// velmira-server: the operator window, or the same server headless.
#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "console/Setting.h"
#include "console/Startup.h"

namespace {

// The defaults "200" and "brumal" are written out by hand here, so a change to Options::portText
// or DefaultModeratorPasswordValue must be repeated in this text.
constexpr const char* Usage = R"(Usage: velmira-server [--headless] [--port TEXT] [--config FILE]

Velmira chat server. Without options it opens the operator window "Velmira Servidor de Chat",
where the operator types a port and activates the server.

Options:
  --headless      Run without any window: listen at once on the port given by --port, print
                  "Velmira: listening on port N" on standard output, and write every failure
                  report as one line on standard error.
  --port TEXT     The port text for --headless (default "200"): decimal, or hexadecimal with a
                  "$", "x" or "0x" prefix; 0 lets the system choose a free port.
  --config FILE   The setting file to read instead of the per-user one.
  --help          Show this text and exit.
  --version       Show the version and exit.

Setting:
  DefaultModeratorPassword (default "brumal") is the moderator password that every activation
  restores. It is read from an INI file, by default ~/.config/Velmira/velmira-server.ini:
      [General]
      DefaultModeratorPassword=brumal
  A missing file gives the default; a file that cannot be read or parsed is an error.

Ports below 1024 (the default 200 included) need privileges on Linux: run as root, grant the
program cap_net_bind_service, or use a port of 1024 or more.

Signals (headless): SIGINT and SIGTERM close every connection silently and end the program.

Exit status: 0 on a normal end; 1 when the headless activation fails (the failure text is on
standard error, e.g. a port already in use); 2 for a bad command line or an unreadable setting.
)";

// The port stays text because it is converted only on activation, where a bad one is reported as a
// failure. An empty configPath stands for the per-user file.
struct Options {
  bool headless = false;
  bool help = false;
  bool version = false;
  std::string portText = "200";
  std::string configPath;
};

// Returns false with a message on stderr when the command line is wrong.
bool ParseOptions(int argc, char** argv, Options& options) {
  // Options apply from left to right, so the last of two --port values wins. The first error stops
  // the loop and leaves the options half filled, which is why main uses them only after success.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the value of an option in either form. It captures i by reference so that the
    // two-argument form can step the loop past the value.
    auto value = [&](std::string_view name, std::string& out) {
      if (arg == name) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "velmira-server: %s needs a value\n", argv[i]);
          return false;
        }
        // The next argument is taken whatever it looks like: "--port --help" makes "--help" the
        // port text.
        out = argv[++i];
        return true;
      }
      // For "--port=8080" the name has 6 characters, so the cut at 7 leaves "8080"; "--port="
      // leaves an empty text. The callers have already matched the "=", so the cut stays within
      // the argument.
      out = std::string(arg.substr(name.size() + 1));  // --name=value
      return true;
    };
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--port" || arg.starts_with("--port=")) {
      if (!value("--port", options.portText)) return false;
    } else if (arg == "--config" || arg.starts_with("--config=")) {
      if (!value("--config", options.configPath)) return false;
    } else {
      std::fprintf(stderr, "velmira-server: unknown option '%s' (see --help)\n", argv[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // A wrong command line wins over --help, and both end before any Qt object exists, so neither
  // needs a display.
  if (!ParseOptions(argc, argv, options)) return 2;
  if (options.help) {
    std::fputs(Usage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("velmira-server %s\n", VELMIRA_VERSION);
    return 0;
  }

  // Headless mode makes the plain core application, which needs no display. Qt keeps references to
  // argc and argv, so they must outlive this object, as main's own parameters do.
  std::unique_ptr<QCoreApplication> app;
  if (options.headless) {
    app = std::make_unique<QCoreApplication>(argc, argv);
  } else {
    app = std::make_unique<QApplication>(argc, argv);
  }
  QCoreApplication::setApplicationName(QStringLiteral("velmira-server"));
  QCoreApplication::setApplicationVersion(QStringLiteral(VELMIRA_VERSION));

  std::string defaultModeratorPassword;
  try {
    // "--config=" with nothing after it also selects the per-user file.
    const QString path = options.configPath.empty() ? velmira::DefaultSettingPath()
                                                    : QString::fromStdString(options.configPath);
    defaultModeratorPassword = velmira::LoadDefaultModeratorPassword(path);
  } catch (const velmira::SettingError& error) {
    std::fprintf(stderr, "velmira-server: %s\n", error.what());
    return 2;
  }

  if (options.headless) {
    return velmira::RunHeadless(*app, options.portText, defaultModeratorPassword);
  }
  // The cast holds because the object was made as a QApplication exactly when headless is false;
  // the two tests must stay in step.
  return velmira::RunWindowed(static_cast<QApplication&>(*app), defaultModeratorPassword);
}
