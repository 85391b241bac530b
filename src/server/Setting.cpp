#include "server/Setting.h"

#include <arpa/inet.h>

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <optional>

#include "protocol/IntegerConversion.h"
#include "text/Windows1252.h"

namespace velmira {
namespace {

// A setting file is a few lines; anything this large is the wrong file.
constexpr qint64 MaxSettingFileBytes = 1 << 20;

constexpr std::string_view Blanks = " \t";
constexpr std::string_view Utf8ByteOrderMark = "\xEF\xBB\xBF";

// The result is a view into `text` and lives no longer than the bytes behind it.
std::string_view TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(Blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(Blanks);
  return text.substr(first, last - first + 1);
}

// A key or section name as it may be shown: only when it looks like one, so that a line that
// was meant to be something else (a password on a line of its own, say) is never repeated.
std::string Shown(std::string_view name) {
  const bool looksLikeAName =
      !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
      });
  return looksLikeAName ? "\"" + std::string(name) + "\"" : "(not shown)";
}

std::string CodePointName(char32_t codePoint) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(codePoint));
  return name;
}

// Reads one file's lines and turns each into settings; every error carries "file:line: ".
// Every key the file may set, in the order an unknown key's message names them.
constexpr std::array<std::string_view, 13> SettingKeys = {PortKey,
                                                          DefaultModeratorPasswordKey,
                                                          JoinTimeoutSecondsKey,
                                                          MaxConnectionsPerAddressKey,
                                                          WebPortKey,
                                                          CommandsPerSecondKey,
                                                          CommandBurstKey,
                                                          DeadPeerSecondsKey,
                                                          WebTrustedProxyKey,
                                                          WebHostsKey,
                                                          WebScrollbackKey,
                                                          WebCertificateKey,
                                                          WebPrivateKeyKey};

class SettingFileReader {
 public:
  // Good for one Read: the line counter and the record of keys seen are never reset.
  explicit SettingFileReader(const std::string& fileName) : fileName_(fileName) {}

  ServerSettings Read(std::string_view bytes) {
    // Dropped before the first line is cut, or the mark would become part of its key or header.
    if (bytes.starts_with(Utf8ByteOrderMark)) bytes.remove_prefix(Utf8ByteOrderMark.size());
    while (!bytes.empty()) {
      ++lineNumber_;
      const auto end = bytes.find('\n');
      std::string_view line = bytes.substr(0, end);
      // A last line without a line feed is still read, and a line feed at the very end yields no
      // extra empty line.
      bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      ReadLine(line);
    }
    return settings_;
  }

 private:
  [[noreturn]] void Fail(const std::string& reason) const {
    throw SettingError(fileName_ + ":" + std::to_string(lineNumber_) + ": " + reason);
  }

  void ReadLine(std::string_view line) {
    // Comes first, so even a comment must be UTF-8, and the steps below can cut at ASCII
    // characters without splitting a sequence.
    if (!IsUtf8(line)) {
      Fail("the line is not UTF-8 text; save the file as UTF-8");
    }
    const std::string_view content = TrimBlanks(line);
    if (content.empty() || content.front() == ';' || content.front() == '#') return;
    // Blanks inside the brackets are trimmed, so `[ General ]` passes. The two different brackets
    // mean at least two characters, which keeps the subtraction below from wrapping.
    if (content.front() == '[' && content.back() == ']') {
      const std::string_view section = TrimBlanks(content.substr(1, content.size() - 2));
      if (section != "General") {
        Fail("unknown section " + Shown(section) + "; the settings belong under [General]");
      }
      return;
    }
    // Only the first `=` splits, so a value may hold more of them. A comment cannot follow a
    // value: `WebPort=80 # page` gives the value `80 # page`, which Number refuses.
    const auto equals = content.find('=');
    if (equals == std::string_view::npos) {
      Fail("the line is neither a comment, a [section] header nor key=value");
    }
    ReadSetting(TrimBlanks(content.substr(0, equals)), TrimBlanks(content.substr(equals + 1)));
  }

  void ReadSetting(std::string_view key, std::string_view value) {
    if (key.empty()) Fail("the line has no key before \"=\"");
    const auto known = std::find(SettingKeys.begin(), SettingKeys.end(), key);
    if (known == SettingKeys.end()) {
      std::string keys;
      for (std::size_t i = 0; i < SettingKeys.size(); ++i) {
        if (i > 0) keys += i + 1 == SettingKeys.size() ? " and " : ", ";
        keys += SettingKeys[i];
      }
      Fail("unknown setting " + Shown(key) + "; the settings are " + keys);
    }
    int* seenAt = &seenAt_[static_cast<std::size_t>(known - SettingKeys.begin())];
    const std::string name(key);
    if (*seenAt != 0) Fail(name + " is set again; it was set on line " + std::to_string(*seenAt));
    *seenAt = lineNumber_;

    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      const std::string_view what = key == DefaultModeratorPasswordKey ? "password" : "value";
      Fail("the value of " + name + " is enclosed in double quotes; quotes are not removed, " +
           "they would be kept as part of the " + std::string(what) + ": write it without them");
    }
    if (value.find('\\') != std::string_view::npos) {
      Fail("the value of " + name +
           " contains a backslash; escapes are not interpreted and a backslash is not allowed "
           "in a value");
    }
    if (key == PortKey) {
      settings_.port = PortText(value);
    } else if (key == DefaultModeratorPasswordKey) {
      settings_.defaultModeratorPassword = TextBytes(name, value);
    } else if (key == JoinTimeoutSecondsKey) {
      settings_.joinTimeoutSeconds = Number(name, value, MaxJoinTimeoutSeconds);
    } else if (key == MaxConnectionsPerAddressKey) {
      settings_.maxConnectionsPerAddress = Number(name, value, MaxMaxConnectionsPerAddress);
    } else if (key == WebPortKey) {
      settings_.webPort = Number(name, value, MaxWebPort);
    } else if (key == CommandsPerSecondKey) {
      settings_.commandsPerSecond = Number(name, value, MaxCommandsPerSecond);
    } else if (key == CommandBurstKey) {
      settings_.commandBurst = Number(name, value, MaxCommandBurst, 1);
    } else if (key == DeadPeerSecondsKey) {
      settings_.deadPeerSeconds = Number(name, value, MaxDeadPeerSeconds);
    } else if (key == WebTrustedProxyKey) {
      settings_.webTrustedProxy = IPv4Address(name, value);
    } else if (key == WebScrollbackKey) {
      settings_.webScrollback = Number(name, value, MaxWebScrollback);
    } else if (key == WebCertificateKey) {
      settings_.webCertificate = FilePath(name, value);
    } else if (key == WebPrivateKeyKey) {
      settings_.webPrivateKey = FilePath(name, value);
    } else {
      settings_.webHosts = HostList(name, value);
    }
  }

  // A file's path, as written (UTF-8, as the system takes it); never empty.
  std::string FilePath(const std::string& name, std::string_view text) const {
    if (text.empty()) Fail("the value of " + name + " must be the path of a file");
    return std::string(text);
  }

  std::uint32_t IPv4Address(const std::string& name, std::string_view text) const {
    in_addr address{};
    if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) {
      Fail("the value of " + name + " must be an IPv4 address in dotted form, such as 127.0.0.1");
    }
    return ntohl(address.s_addr);
  }

  // Names separated by commas, blanks around each trimmed: host names, IPv4 addresses and IPv6
  // addresses in brackets.
  std::vector<std::string> HostList(const std::string& name, std::string_view text) const {
    std::vector<std::string> hosts;
    while (true) {
      const auto comma = text.find(',');
      const std::string_view host = TrimBlanks(text.substr(0, comma));
      const bool bracketed =
          host.size() > 2 && host.front() == '[' && host.back() == ']' &&
          host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") ==
              std::string_view::npos;
      const bool plain = !host.empty() &&
                         host.find_first_not_of(
                             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") ==
                             std::string_view::npos;
      if (!bracketed && !plain) {
        Fail("the value of " + name +
             " must be host names or addresses separated by commas, such as "
             "chat.example.org,192.168.1.10,[::1] (no ports)");
      }
      hosts.emplace_back(host);
      if (comma == std::string_view::npos) return hosts;
      text.remove_prefix(comma + 1);
    }
  }

  // The UTF-8 text as Windows-1252 bytes; a failure names the character that cannot be held.
  std::string TextBytes(const std::string& name, std::string_view utf8) const {
    const auto fault = FirstUnconvertible(utf8);
    if (!fault) return *Utf8ToWindows1252(utf8);
    if (!fault->codePoint) Fail("the line is not UTF-8 text; save the file as UTF-8");
    Fail("the value of " + name + " holds " + CodePointName(*fault->codePoint) +
         ", a character that Windows-1252 cannot hold");
  }

  // A port text that activation takes; refused here, where the line can be named, rather than
  // at every start of a service that would then be started again and again.
  std::string PortText(std::string_view utf8) const {
    const std::string text = TextBytes(std::string(PortKey), utf8);
    if (const auto port = TryStrToInt(text); port && *port >= 0 && *port <= MaxPort) return text;
    Fail("the value of " + std::string(PortKey) +
         " must be a port from 0 to 65535, in decimal or in hexadecimal after \"$\", \"x\" or "
         "\"0x\"");
  }

  int Number(const std::string& name, std::string_view text, int maximum, int minimum = 0) const {
    const auto number = PlainNumber(text, maximum);
    if (!number || *number < minimum) {
      Fail("the value of " + name + " must be a whole number from " + std::to_string(minimum) +
           " to " + std::to_string(maximum));
    }
    return *number;
  }

  const std::string fileName_;
  int lineNumber_ = 0;
  // The line each setting was read on, in the order of SettingKeys; 0 for none yet.
  std::array<int, SettingKeys.size()> seenAt_{};
  ServerSettings settings_;
};

}  // namespace

QString DefaultSettingPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Velmira/velmira-server.ini");
}

ServerSettings ParseSettings(std::string_view fileBytes, const std::string& fileName) {
  return SettingFileReader(fileName).Read(fileBytes);
}

ServerSettings LoadSettings(const QString& path, bool pathGiven) {
  const std::string name = QFile::encodeName(path).toStdString();
  if (path.isEmpty()) throw SettingError("the setting file name is empty");
  const QFileInfo info(path);
  // QFileInfo::exists follows links, so a dangling one reports false as well. isSymLink tells it
  // apart: the defaults are only for a path with nothing there, and a broken link is an error even
  // at the default path.
  if (!info.exists() && !info.isSymLink()) {
    if (!pathGiven) return ServerSettings{};
    throw SettingError("the setting file " + name + " does not exist");
  }
  if (!info.exists()) {
    throw SettingError("cannot read the setting file " + name + ": a link to a missing file");
  }
  if (!info.isFile()) {
    throw SettingError("cannot read the setting file " + name + ": not a regular file");
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw SettingError("cannot read the setting file " + name + ": " +
                       file.errorString().toStdString());
  }
  // Asks for one byte more than allowed, so a file of exactly the limit passes and a larger one is
  // noticed without being read whole.
  const QByteArray bytes = file.read(MaxSettingFileBytes + 1);
  if (bytes.size() > MaxSettingFileBytes) {
    throw SettingError("cannot read the setting file " + name + ": larger than 1 MiB");
  }
  // A failed read can return few or no bytes, which would otherwise be parsed as a shorter file
  // and quietly yield defaults.
  if (file.error() != QFileDevice::NoError) {
    throw SettingError("cannot read the setting file " + name + ": " +
                       file.errorString().toStdString());
  }
  return ParseSettings(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                       name);
}

std::optional<int> PlainNumber(std::string_view text, int maximum) {
  // from_chars alone would accept a minus sign and stop at the first character that is not a
  // digit, so `-5` and `80x` are ruled out here. Leading zeros are allowed: `007` is 7.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int number = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // A number too large for int comes back as an error, not as a wrapped value. With a maximum of
  // 65535, `65535` passes and `65536` does not.
  if (error != std::errc() || end != text.data() + text.size() || number > maximum) {
    return std::nullopt;
  }
  return number;
}

}  // namespace velmira
