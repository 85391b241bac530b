#include "client/ClientOptions.h"

#include <string_view>

#include "client/TypedCommands.h"

namespace velmira::client {
namespace {

std::optional<int> PortOf(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

const char* ClientUsage() {
  return R"(Usage: velmira-client [--host H] [--port P] --nick NICK [--name "FULL NAME"] [--pc PCNAME]

A terminal chat client for the Velmira chat server. It connects, joins with NICK and shows what
the chat says; every line typed is sent: plain text to everyone, or a /command (/help lists them).
Standard input may be a pipe: one line per command; after the last one the client waits for a
second of quiet, leaves the chat and ends.

Options:
  --host H       the server's address (default 127.0.0.1)
  --port P       the server's TCP port (default 200)
  --nick NICK    the nick to join with (required; no blanks and none of ` ! §)
  --name TEXT    the full name that /whois shows (default empty; no !)
  --pc TEXT      the PC name that /whois shows (default this machine's host name)
  --help         show this text and exit
  --version      show the version and exit

Text is UTF-8 on the terminal and Windows-1252 on the wire: a character that Windows-1252 cannot
write is refused, and the line is not sent.

Exit status: 0 after leaving the chat; 1 when the server cannot be reached, sends nothing or
closes the connection; 2 for a bad command line.
)";
}

ParsedOptions ParseClientOptions(const std::vector<std::string>& arguments,
                                 const std::string& hostName) {
  ParsedOptions parsed;
  ClientOptions& o = parsed.options;
  std::string nickText, nameText, pcText = hostName, portText;
  bool haveNick = false, havePort = false;

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view arg = arguments[i];
    const auto eq = arg.find('=');
    const std::string_view name = arg.starts_with("--") ? arg.substr(0, eq) : arg;
    if (name == "--help" || name == "-h") {
      o.help = true;
      continue;
    }
    if (name == "--version") {
      o.version = true;
      continue;
    }
    std::string* target = name == "--host"   ? &o.host
                          : name == "--port" ? &portText
                          : name == "--nick" ? &nickText
                          : name == "--name" ? &nameText
                          : name == "--pc"   ? &pcText
                                             : nullptr;
    if (target == nullptr) {
      parsed.error = "unknown option '" + std::string(arg) + "' (see --help)";
      return parsed;
    }
    if (eq != std::string_view::npos && arg.starts_with("--")) {
      *target = arg.substr(eq + 1);
    } else if (i + 1 < arguments.size()) {
      *target = arguments[++i];
    } else {
      parsed.error = std::string(name) + " needs a value";
      return parsed;
    }
    haveNick = haveNick || name == "--nick";
    havePort = havePort || name == "--port";
  }
  if (o.help || o.version) return parsed;

  if (havePort) {
    const auto port = PortOf(portText);
    if (!port) {
      parsed.error = "--port needs a number from 1 to 65535, not '" + portText + "'";
      return parsed;
    }
    o.port = *port;
  }
  if (o.host.empty()) {
    parsed.error = "--host cannot be empty";
    return parsed;
  }
  if (!haveNick) {
    parsed.error = "--nick is required (see --help)";
    return parsed;
  }
  const WireText nick = ToWireText(nickText);
  const WireText fullName = ToWireText(nameText);
  const WireText pcName = ToWireText(pcText);
  for (const auto* field : {&nick, &fullName, &pcName}) {
    if (!field->error.empty()) {
      parsed.error = (field == &nick       ? "--nick: "
                      : field == &fullName ? "--name: "
                                           : "--pc: ") +
                     field->error.substr(0, field->error.find(';'));
      return parsed;
    }
  }
  if (auto error = CheckJoinFields(nick.bytes, fullName.bytes, pcName.bytes)) {
    parsed.error = *error;
    return parsed;
  }
  o.nick = nick.bytes;
  o.fullName = fullName.bytes;
  o.pcName = pcName.bytes;
  return parsed;
}

}  // namespace velmira::client
