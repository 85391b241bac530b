// The server's settings, read from an INI file that means exactly what it says: each value is the
// text after the first "=" on its line, blanks around it trimmed, nothing unquoted or unescaped.
// Anything the reader would have to guess at stops the program instead.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmira {

struct ServerSettings {
  // The port text, as the operator window's port box takes it (Windows-1252 bytes); --port
  // overrides it.
  std::string port = "200";
  // Windows-1252 bytes, as they go on the wire.
  std::string defaultModeratorPassword = "brumal";
  // A connection that has not joined within this many seconds is closed; 0 turns it off.
  int joinTimeoutSeconds = 30;
  // The most connections open at once from one IPv4 address; 0 means no limit.
  int maxConnectionsPerAddress = 0;
  // The port of the chat page and its WebSocket; 0: no page.
  int webPort = 0;
  // Flood control: the commands a second that one connection's commands are handled at, once a
  // burst of commandBurst has been spent; 0 turns it off.
  int commandsPerSecond = 20;
  int commandBurst = 40;
  // A peer that stops answering (no FIN: a sleeping laptop, a dropped link) is closed after
  // about this many seconds; 0: never.
  int deadPeerSeconds = 90;
  // The page's connections from this IPv4 address (host order) come through a proxy, and count
  // by the last address of their X-Forwarded-For header; none: every connection is its own.
  std::optional<std::uint32_t> webTrustedProxy;
  // The names the page is served under (a bracketed IPv6 address as "[::1]"); empty: the
  // machine's host name and addresses, localhost, 127.0.0.1 and ::1.
  std::vector<std::string> webHosts;
  // How many of the latest public texts a web user who joins receives; 0: none.
  int webScrollback = 50;
  // The page over HTTPS: the paths of its certificate and private key (PEM), both or neither;
  // and, once LoadOptionsSettings has read and checked them, their contents.
  std::string webCertificate;
  std::string webPrivateKey;
  std::string webCertificatePem;
  std::string webPrivateKeyPem;
};

// The keys, and the bounds of the numbers.
inline constexpr std::string_view PortKey = "Port";
inline constexpr std::string_view DefaultModeratorPasswordKey = "DefaultModeratorPassword";
inline constexpr std::string_view JoinTimeoutSecondsKey = "JoinTimeoutSeconds";
inline constexpr std::string_view MaxConnectionsPerAddressKey = "MaxConnectionsPerAddress";
inline constexpr std::string_view WebPortKey = "WebPort";
inline constexpr std::string_view CommandsPerSecondKey = "CommandsPerSecond";
inline constexpr std::string_view CommandBurstKey = "CommandBurst";
inline constexpr std::string_view DeadPeerSecondsKey = "DeadPeerSeconds";
inline constexpr std::string_view WebTrustedProxyKey = "WebTrustedProxy";
inline constexpr std::string_view WebHostsKey = "WebHosts";
inline constexpr std::string_view WebScrollbackKey = "WebScrollback";
inline constexpr std::string_view WebCertificateKey = "WebCertificate";
inline constexpr std::string_view WebPrivateKeyKey = "WebPrivateKey";
inline constexpr int MaxJoinTimeoutSeconds = 86400;
inline constexpr int MaxMaxConnectionsPerAddress = 100;
// The highest TCP port; 0 lets the system choose a free one.
inline constexpr int MaxPort = 65535;
inline constexpr int MaxWebPort = MaxPort;
inline constexpr int MaxCommandsPerSecond = 1000;
inline constexpr int MaxCommandBurst = 1000;
inline constexpr int MaxDeadPeerSeconds = 86400;
inline constexpr int MaxWebScrollback = 500;

// Why the settings cannot be used. The text names the file, and the line when there is one, and
// never holds the password.
class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The per-user setting file: <config home>/Velmira/velmira-server.ini.
QString DefaultSettingPath();

// The settings in the file at `path`. A missing file gives the defaults only when the path is the
// default one (`pathGiven` false); a path given on the command line must name a readable file.
// Throws SettingError.
ServerSettings LoadSettings(const QString& path, bool pathGiven);

// The settings in the bytes of a setting file; `fileName` only names it in errors. The file is
// UTF-8 (an initial byte order mark is skipped); lines end in LF or CR LF. Each line is blank, a
// comment (";" or "#" first), a section header ("[General]"; settings belong before any header
// or under [General]) or key=value. Keys missing from the file keep their defaults. Throws
// SettingError for anything else, for an unknown or repeated key, a value in double quotes, a
// value with a backslash, a password with a character that Windows-1252 cannot hold, a port
// text that the activation would refuse, a number that is not a plain decimal within its
// bounds, a proxy that is not a dotted IPv4 address, and a host list that is not host names and
// addresses separated by commas.
ServerSettings ParseSettings(std::string_view fileBytes, const std::string& fileName);

// `text` as a plain decimal number from 0 to `maximum`: digits only, no sign, blank or prefix.
// Nothing when it is not one. The one parser of our own numbers (the setting file, --web-port,
// the operator's "#slot", the control channel's status); the wire and the port box keep StrToInt.
std::optional<int> PlainNumber(std::string_view text, int maximum);

}  // namespace velmira
