// velmira-server: the operator window, or the same server headless.
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "server/Setting.h"
#include "app/Startup.h"
#include "server/Headless.h"

namespace {

constexpr const char* Usage = R"(Usage: velmira-server [--headless] [--port TEXT] [--config FILE]

Velmira chat server. Without options it opens the operator window "Velmira Servidor de Chat",
where the operator types a port and activates the server.

Options:
  --headless      Run without any window: listen at once on the port given by --port, print
                  "Velmira: listening on port N" on standard output, and write every failure
                  report as one line on standard error.
  --port TEXT     The port text for --headless (default "200"): decimal, or hexadecimal with a
                  "$", "x" or "0x" prefix; 0 lets the system choose a free port.
  --config FILE   The setting file to read instead of the per-user one; it must exist.
  --help          Show this text and exit.
  --version       Show the version and exit.

Settings:
  Read at start from an INI file: the per-user ~/.config/Velmira/velmira-server.ini, which may
  be missing (then every setting has its default), or the file given with --config, which must
  exist.
      [General]
      DefaultModeratorPassword=brumal
      JoinTimeoutSeconds=30
      MaxConnectionsPerAddress=0
  DefaultModeratorPassword  default "brumal": the moderator password that every activation
                            restores. UTF-8 in the file, Windows-1252 on the wire.
  JoinTimeoutSeconds        default 30, 0 to 86400: a connection that has not joined within
                            this many seconds is closed. 0 turns the limit off.
  MaxConnectionsPerAddress  default 0 (no limit), 0 to 100: while an address has this many
                            connections open, its further connections are accepted and closed
                            at once, as the 101st connection is.
  A value is exactly the text after the first "=" on its line, with the blanks around it
  trimmed: ";", "#", "=" and "@" in it are kept, and nothing is unquoted or unescaped. Lines
  whose first non-blank character is ";" or "#" are comments; settings go under [General] or
  before any section header. The program stops at start, naming the file and the line, on a
  line that is not UTF-8, a password character that Windows-1252 cannot hold (e.g. U+1F600), a
  value wholly in double quotes (the quotes would be kept), a value with a backslash (escapes
  are not interpreted), a number that is not a plain decimal within its bounds, an unknown or
  repeated key, another section, or a line that is none of these. The password is never
  printed.

Ports below 1024 (the default 200 included) need privileges on Linux: run as root, grant the
program cap_net_bind_service, or use a port of 1024 or more.

Signals (headless): SIGINT and SIGTERM close every connection silently and end the program.

Writing to a closed standard output or error loses only what was written: the server goes on.

Exit status: 0 on a normal end; 1 when the headless activation fails (the failure text is on
standard error, e.g. a port already in use); 2 for a bad command line, or a setting file that
is missing (--config), unreadable or wrong.
)";

struct Options {
  bool headless = false;
  bool help = false;
  bool version = false;
  std::string portText = "200";
  std::string configPath;
  bool configGiven = false;
};

// Returns false with a message on stderr when the command line is wrong.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view name, std::string& out) {
      if (arg == name) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "velmira-server: %s needs a value\n", argv[i]);
          return false;
        }
        out = argv[++i];
        return true;
      }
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
      options.configGiven = true;
    } else {
      std::fprintf(stderr, "velmira-server: unknown option '%s' (see --help)\n", argv[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A report written to a closed standard error (a terminal gone, a pipe whose reader ended)
  // must cost only that report, never the server: the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  if (options.help) {
    std::fputs(Usage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("velmira-server %s\n", VELMIRA_VERSION);
    return 0;
  }

  std::unique_ptr<QCoreApplication> app;
  if (options.headless) {
    app = std::make_unique<QCoreApplication>(argc, argv);
  } else {
    app = std::make_unique<QApplication>(argc, argv);
  }
  QCoreApplication::setApplicationName(QStringLiteral("velmira-server"));
  QCoreApplication::setApplicationVersion(QStringLiteral(VELMIRA_VERSION));

  velmira::ServerSettings settings;
  try {
    const QString path = options.configGiven ? QFile::decodeName(options.configPath.c_str())
                                             : velmira::DefaultSettingPath();
    settings = velmira::LoadSettings(path, options.configGiven);
  } catch (const velmira::SettingError& error) {
    std::fprintf(stderr, "velmira-server: %s\n", error.what());
    return 2;
  }

  if (options.headless) {
    return velmira::RunHeadless(*app, options.portText, settings);
  }
  return velmira::RunWindowed(static_cast<QApplication&>(*app), settings);
}
