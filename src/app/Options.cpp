/*
 * Handles what the server needs to know before it starts: command line, settings, application name
 * and one allocator setting. ReadCommandLine fills an Options through ParseOptions and returns an
 * exit status if the program should end there, or nothing if it should go on. LoadOptionsSettings
 * then takes that Options, reads the setting file and lays the command line's values over it. Both
 * print their own errors on standard error, so a caller only has to stop. NameApplication and
 * GiveFreedMemoryBack depend on neither.
 */
#include "app/Options.h"

#include <malloc.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "server/Tls.h"

namespace velmira {

// Printed as it stands by --help, through fputs, so a percent sign needs no doubling. The text
// repeats facts that code decides, such as the bounds of --web-port and the exit statuses 1 and 2
// of ReadCommandLine, and has to change along with them. The raw string ends at the first closing
// parenthesis followed directly by a double quote, so that pair cannot appear in the text.
const char* const ServerUsage =
    R"(Usage: velmira-server [--headless] [--port TEXT] [--web-port N] [--config FILE]
                      [--web-certificate FILE --web-private-key FILE] [--control PATH]
                      [--quiet]
       velmira-server control [--socket PATH] COMMAND

Velmira chat server. Without options it opens the operator window "Velmira Servidor de Chat",
where the operator types a port and activates the server.

Options:
  --headless      Run without any window: listen at once on the port given by --port (or Port)
                  and print "Velmira: listening on port N" on standard output.
  --port TEXT     The port text, in place of the setting file's Port (default "200"): decimal,
                  or hexadecimal with a "$", "x" or "0x" prefix; 1 to 65535, or 0 to let the
                  system choose a free port. Headless, the port listened on; with the window,
                  the text its port box starts with.
  --web-port N    Serve the chat page on port N (0 to 65535; 0: no page), in place of the
                  setting file's WebPort: http://SERVER:N/ lets anyone with a browser join the
                  chat, with no program to install.
  --web-certificate FILE, --web-private-key FILE
                  Serve the chat page over HTTPS (and the chat over wss://) with this
                  certificate and unencrypted private key, both PEM, in place of the setting
                  file's WebCertificate and WebPrivateKey: both or neither. They are checked at
                  start: a file missing, unreadable or not PEM, or a key that does not belong to
                  the certificate, stops the program with status 2.
  --config FILE   The setting file to read instead of the per-user one; it must exist.
  --control PATH  Headless: serve the control channel on the Unix socket PATH (see Control).
                  Under systemd, $RUNTIME_DIRECTORY/control is used instead.
  --quiet         Log warnings and worse only.
  --help          Show this text and exit.
  --version       Show the version and exit.

Log:
  One line per event on standard error, in both modes: activation and deactivation, connections
  accepted, refused and closed (and how: left the chat, closed or reset by the peer, cut off as
  a slow reader or as a flooder, peer stopped answering, removed or banned by the operator),
  bans, joins, nick changes, moderation switched, the password changed (never the password),
  and the failure reports, which start with "velmira-server: " and are followed by what to do
  where the failure tells (a port below 1024, a port in use); at most five a second from one
  connection, then one line counts the rest. Never message text. A connection keeps one number ("connection 7") from its
  accept to its close, whatever its slot. Each line starts with the local time in ISO 8601
  (2027-01-02T15:30:00.123+01:00), on a terminal as in a file or a pipe; under systemd
  (JOURNAL_STREAM) with a syslog priority ("<6>" information, "<4>" warning) instead, so that
  journalctl -p warning works. The categories
  velmira.server, velmira.connections, velmira.chat, velmira.moderation and velmira.reports can
  be quieted or widened with QT_LOGGING_RULES (e.g. "velmira.chat.info=false"), which overrides
  --quiet.

Control:
  velmira-server control [--socket PATH] status | moderation on|off | password |
                         remove NICK|#SLOT | ban NICK|#SLOT|ADDRESS [DURATION] |
                         unban ADDRESS | bans | scrollback clear | stop
  talks to a headless server's control socket (default $RUNTIME_DIRECTORY/control, else
  /run/velmira-server/control). The socket has mode 0600 and the server serves only root and its
  own user. "password" reads the old password, the new one and its repetition from the terminal
  without echo, or as three lines from standard input when it is not a terminal.
  "ban" keeps an address out for DURATION (30s, 10m, 2h or 1d, up to 365d; default 1h) and
  closes every connection from it; a user's ban bans the address of its connection. Bans live
  in memory and end by themselves.
  Exit status: 0 done; 1 refused by the server (a wrong old password, a mismatch, an unban of
  an address not banned); 2 a bad command line; 3 no server answers on the socket; 4 this user
  may not use the socket; 5 no user has that nick or slot (or, for ban, no user or address).

Settings:
  Read at start from an INI file: the per-user ~/.config/Velmira/velmira-server.ini, which may
  be missing (then every setting has its default), or the file given with --config, which must
  exist.
      [General]
      Port=200
      DefaultModeratorPassword=brumal
      JoinTimeoutSeconds=30
      MaxConnectionsPerAddress=0
      WebPort=0
      CommandsPerSecond=20
      CommandBurst=40
      DeadPeerSeconds=90
      WebScrollback=50
  Port                      default "200": the port text, read as --port reads it, which
                            overrides it; a text that is no port from 0 to 65535 stops the
                            program at start.
  DefaultModeratorPassword  default "brumal": the moderator password that every activation
                            restores. UTF-8 in the file, Windows-1252 on the wire.
  JoinTimeoutSeconds        default 30, 0 to 86400: a connection that has not joined within
                            this many seconds is closed. 0 turns the limit off.
  MaxConnectionsPerAddress  default 0 (no limit), 0 to 100: while an address has this many
                            connections open, its further connections are accepted and closed
                            at once, as the 101st connection is.
  WebPort                   default 0 (no page), 0 to 65535: the port of the chat page. A
                            browser that opens http://SERVER:PORT/ joins the same chat over a
                            WebSocket, under the same limits as any other connection; the log
                            writes "web" after their addresses.
  DeadPeerSeconds           default 90, 0 to 86400 (0: never): a connection whose peer stops
                            answering (no close ever comes) is closed after about this long;
                            TCP keepalive and a user timeout on every accepted connection.
  CommandsPerSecond         default 20, 0 to 1000 (0: no limit), and
  CommandBurst              default 40, 1 to 1000: flood control. Each connection's commands
                            are handled at once up to the burst, then at the rate; the others
                            wait in order in that connection's queue. More than 100 commands
                            or 64 KiB waiting cuts the connection off as a flooder.
  WebTrustedProxy           default none: the IPv4 address of the TLS proxy in front of the
                            page (e.g. 127.0.0.1). Its connections count by the last address of
                            their X-Forwarded-For header, for MaxConnectionsPerAddress and the
                            log, instead of all sharing the proxy's.
  WebHosts                  default the machine's host name and addresses, localhost,
                            127.0.0.1 and ::1: the names the page is served under, separated by
                            commas, without ports, IPv6 addresses in brackets
                            (chat.example.org,192.168.1.10,[::1]). A request or WebSocket whose
                            Host names anything else is answered 421.
  WebScrollback             default 50, 0 to 500 (0: none): how many of the latest public texts
                            a web user receives on joining, shown above the live chat as said
                            before they came. Kept in memory only, never a private text;
                            deactivation and "control scrollback clear" forget them.
  WebCertificate            default none: the page's certificate (PEM, its chain after it),
  WebPrivateKey             and its unencrypted private key (PEM); both or neither. With them
                            the web port speaks TLS 1.2 or newer: https:// for the page, wss://
                            for the chat.
  A value is exactly the text after the first "=" on its line, with the blanks around it
  trimmed: ";", "#", "=" and "@" in it are kept, and nothing is unquoted or unescaped. Lines
  whose first non-blank character is ";" or "#" are comments; settings go under [General] or
  before any section header. The program stops at start, naming the file and the line, on a
  line that is not UTF-8, a password character that Windows-1252 cannot hold (e.g. U+1F600), a
  value wholly in double quotes (the quotes would be kept), a value with a backslash (escapes
  are not interpreted), a number that is not a plain decimal within its bounds, a proxy that is
  not a dotted IPv4 address, a host list that is not names separated by commas, an unknown or
  repeated key, another section, or a line that is none of these. The password is never
  printed.

Ports below 1024 (the default 200 included) need privileges on Linux: run as root, grant the
program cap_net_bind_service, or use a port of 1024 or more.

Signals (headless): SIGINT and SIGTERM close every connection silently and end the program, as
"control stop" does.

Writing to a closed standard output or error loses only what was written: the server goes on.

Exit status: 0 on a normal end; 1 when the headless activation fails (the failure text is on
standard error, e.g. a port already in use or out of range), the control socket cannot be made,
or the window mode finds no display; 2 for a bad command line, or a setting file that is missing
(--config), unreadable or wrong.
)";

namespace {

// Reads the command line before any application object exists: which one to create depends on
// it. Returns the reason when the command line is wrong.
std::optional<std::string> ParseOptions(int argc, char** argv, Options& options) {
  // Each byte of an argument is one Latin-1 character here and back again, so the port text
  // reaches the server byte for byte and a file name is decoded the way the system names files.
  QStringList arguments;
  // The program's name at index 0 is kept, because the parser skips the first entry. As an example
  // of the round trip, the UTF-8 bytes C3 A9 in a port text become two characters here, and
  // toLatin1 turns them into C3 A9 again.
  for (int i = 0; i < argc; ++i) arguments << QString::fromLatin1(argv[i]);

  // The options are described in ServerUsage, which --help prints: the parser's own help text has
  // no room for the setting file, the signals and the exit status.
  const QCommandLineOption headless(QStringLiteral("headless"));
  // A value name such as TEXT is what makes an option take a value; the options declared without
  // one are plain flags. The empty string is the description, which is never shown.
  const QCommandLineOption port(QStringLiteral("port"), QString(), QStringLiteral("TEXT"));
  const QCommandLineOption config(QStringLiteral("config"), QString(), QStringLiteral("FILE"));
  // An ordinary flag as far as the parser goes: parsing only records it, and ReadCommandLine
  // prints the text and chooses the status.
  const QCommandLineOption help(QStringList{QStringLiteral("help"), QStringLiteral("h")});
  const QCommandLineOption version(QStringLiteral("version"));
  const QCommandLineOption quiet(QStringLiteral("quiet"));
  const QCommandLineOption control(QStringLiteral("control"), QString(), QStringLiteral("PATH"));
  const QCommandLineOption webPort(QStringLiteral("web-port"), QString(), QStringLiteral("N"));
  const QCommandLineOption webCertificate(QStringLiteral("web-certificate"), QString(),
                                          QStringLiteral("FILE"));
  const QCommandLineOption webPrivateKey(QStringLiteral("web-private-key"), QString(),
                                         QStringLiteral("FILE"));
  QCommandLineParser parser;
  parser.addOptions({headless, port, config, help, version, quiet, control, webPort, webCertificate,
                     webPrivateKey});

  // parse reports failure by its result and neither prints nor exits, which leaves the message and
  // the status to ReadCommandLine.
  if (!parser.parse(arguments)) {
    const QStringList unknown = parser.unknownOptionNames();
    // No unknown name means another kind of mistake, such as --port as the last word without its
    // value; the parser's own text then describes it.
    if (unknown.isEmpty()) return parser.errorText().toLatin1().toStdString();
    return "unknown option '" + unknown.first().toLatin1().toStdString() + "' (see --help)";
  }
  // No bare words are taken: "velmira-server 200" is an error, not a port. The word "control"
  // would be refused here as well, so that command has to be recognised before these arguments are
  // parsed.
  if (const QStringList extra = parser.positionalArguments(); !extra.isEmpty()) {
    return "unexpected argument '" + extra.first().toLatin1().toStdString() + "' (see --help)";
  }
  // Nothing is written to `options` until the parser has accepted the line and no bare word is
  // left. A bad --web-port further down can still return an error after some members are set, so
  // `options` is of use only when no reason is returned.
  options.headless = parser.isSet(headless);
  options.help = parser.isSet(help);
  options.version = parser.isSet(version);
  options.quiet = parser.isSet(quiet);
  // The members with a value are set only if their option was given. LoadOptionsSettings can thus
  // tell an option left out, which keeps the file's setting, from one given with an empty value,
  // which replaces it.
  if (parser.isSet(control)) options.controlPath = parser.value(control).toLatin1().toStdString();
  // Passed on as text without a check, since it may be decimal or have one of the hexadecimal
  // prefixes.
  if (parser.isSet(port)) options.portText = parser.value(port).toLatin1().toStdString();
  // toLatin1 gives back the bytes of the argument, and decodeName reads them in the encoding the
  // system uses for file names.
  if (parser.isSet(config)) options.configPath = QFile::decodeName(parser.value(config).toLatin1());
  if (parser.isSet(webPort)) {
    const std::string text = parser.value(webPort).toLatin1().toStdString();
    // Unlike --port, this one is a plain decimal and is checked at once: "0x50" or "70000" gives
    // the message below and ends the program with status 2.
    const auto value = PlainNumber(text, MaxWebPort);
    if (!value) return "--web-port takes a port from 0 to 65535, not '" + text + "'";
    options.webPort = *value;
  }
  if (parser.isSet(webCertificate)) {
    options.webCertificate = QFile::encodeName(parser.value(webCertificate)).toStdString();
  }
  if (parser.isSet(webPrivateKey)) {
    options.webPrivateKey = QFile::encodeName(parser.value(webPrivateKey)).toStdString();
  }
  // No reason means that the command line was well formed. Whether the setting file can be read,
  // or the certificate fits its key, is found out later, in LoadOptionsSettings.
  return std::nullopt;
}

// Whether the window mode has a display to open on: Qt would abort without one. A platform
// chosen with QT_QPA_PLATFORM (offscreen, vnc...) needs none.
bool HasDisplay() {
  // One of the three is enough. Only the environment is looked at; no display is opened, so a name
  // that leads nowhere still counts.
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable set to nothing, as with DISPLAY= in front of the command, counts as unset.
    if (value != nullptr && *value != 0) return true;
  }
  return false;
}

}  // namespace

// The order of the checks decides the outcome. A wrong command line gives 2 even with --help in
// it; --help wins over --version; and both come before the display check, so they work on a
// machine without one.
std::optional<int> ReadCommandLine(int argc, char** argv, Options& options) {
  if (const auto error = ParseOptions(argc, argv, options)) {
    // The message can hold text the user typed. It is passed as an argument and not as the format,
    // so a percent sign in it is printed like any other character.
    std::fprintf(stderr, "velmira-server: %s\n", error->c_str());
    return 2;
  }
  if (options.help) {
    // Help that was asked for goes to standard output with status 0, so it can be piped; the
    // errors go to standard error.
    std::fputs(ServerUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("velmira-server %s\n", VELMIRA_VERSION);
    return 0;
  }
  // Only the window mode needs a display, so --headless skips the check.
  if (!options.headless && !HasDisplay()) {
    std::fputs(
        "velmira-server: no display for the operator window (DISPLAY and WAYLAND_DISPLAY are "
        "unset); run it as velmira-server --headless to serve without a window\n",
        stderr);
    // Status 1 and not 2: the command line was right, but this environment cannot show the window.
    return 1;
  }
  return std::nullopt;
}

std::optional<ServerSettings> LoadOptionsSettings(const Options& options) {
  try {
    // The second argument tells LoadSettings whether the file was named with --config. A named
    // file must exist, while the per-user one may be missing.
    ServerSettings settings = LoadSettings(options.configPath.value_or(DefaultSettingPath()),
                                           options.configPath.has_value());
    // The overrides come after the load, so the command line wins. The file is still read in full:
    // a mistake in it stops the program even if the setting concerned is replaced here.
    if (options.portText) settings.port = *options.portText;
    // The test is whether the option was given, not whether its value is nonzero. With
    // WebPort=8080 in the file, --web-port 0 therefore switches the page off.
    if (options.webPort) settings.webPort = *options.webPort;
    if (options.webCertificate) settings.webCertificate = *options.webCertificate;
    if (options.webPrivateKey) settings.webPrivateKey = *options.webPrivateKey;
    // Compares the merged values, so the certificate may come from the file and the key from the
    // command line. If only one is set, say a certificate and no key, the two sides are false and
    // true, they differ, and the start is refused.
    if (settings.webCertificate.empty() != settings.webPrivateKey.empty()) {
      // Thrown to the handler at the end of this function, so this mistake is reported in the same
      // form as one found in the file.
      throw SettingError(
          "WebCertificate and WebPrivateKey (or --web-certificate and --web-private-key) go "
          "together: set both to serve the page over HTTPS, or neither");
    }
    // Testing the certificate alone is enough, because the check above has made sure that both are
    // set or neither is.
    if (!settings.webCertificate.empty()) {
      TlsFiles files = LoadTlsFiles(settings.webCertificate, settings.webPrivateKey);
      // From here on the settings carry the PEM texts themselves besides the two paths. `files` is
      // not used again, so its strings are moved and not copied.
      settings.webCertificatePem = std::move(files.certificatePem);
      settings.webPrivateKeyPem = std::move(files.privateKeyPem);
    }
    return settings;
  } catch (const SettingError& error) {
    // Only a SettingError becomes a message and an empty result; any other exception passes
    // through to the caller.
    std::fprintf(stderr, "velmira-server: %s\n", error.what());
    return std::nullopt;
  }
}

// Both setters are static and may be called before an application object exists. VELMIRA_VERSION
// has to be a string literal, since QStringLiteral needs one; --version prints the same macro, so
// the two agree.
void NameApplication() {
  QCoreApplication::setApplicationName(QStringLiteral("velmira-server"));
  QCoreApplication::setApplicationVersion(QStringLiteral(VELMIRA_VERSION));
}

// Setting the threshold at all is what counts, even to the value it starts with: glibc stops
// adjusting it once mallopt has fixed it. It applies to blocks allocated after the call, so the
// call belongs early in the program. From 131072 bytes up, a block then normally gets its own
// mapping, at the price of system calls when it is allocated and freed.
void GiveFreedMemoryBack() {
  // A slow reader's send queue grows to a MiB and goes again. glibc maps such blocks on their
  // own, but raises its threshold to the size of each one freed, so the next ones come from the
  // heap, where what is freed stays with the process. A fixed threshold (glibc's default) keeps
  // them mapped on their own, and freed, they go back to the system.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace velmira
