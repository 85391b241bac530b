#include "client/ClientOptions.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "client/TypedCommands.h"
#include "options/CommandLine.h"

namespace velmira::client {
namespace {

constexpr const char* Description =
    R"(A terminal chat client for the Velmira chat server. It connects, joins with NICK and shows what
the chat says; every line typed is sent: plain text to everyone, or a /command (/help lists them).
On a terminal the line can be edited (arrow keys, Ctrl-A, Ctrl-E, Ctrl-W, Tab completes commands
and nicks), the history is kept in $XDG_STATE_HOME/velmira/history (~/.local/state/velmira/history
by default) and Ctrl-D leaves like /quit. Standard input may be a pipe: one line per command; after
the last one the client waits for a second of quiet, leaves the chat and ends. When the server
closes the connection unexpectedly, the client connects and joins again with its current nick,
after 1, 2, 4 ... up to 30 seconds; with piped input only while lines are left to send. The
client's own texts are Spanish.)";

constexpr const char* Footer =
    R"x(Public text goes out as "NICK: text", because the server does not say who sent it. Any client
can write any label, so the nick in front of public text is a courtesy, not a proof of who wrote
it. The other messages name their sender as the server knows it, where they name one at all.

Addressed commands (/msg, /whois...) go only to nicks in the list that /who shows; the server gives
no receipt, so a line shown as sent has gone out, not necessarily arrived.

Text is UTF-8 on the terminal and Windows-1252 on the wire: a line with a character that
Windows-1252 cannot write is not sent; on a terminal it comes back to be fixed, while a refused
command leaves the line empty. What is cut from behind a user's text in one read may be text made
to look like a message: it is shown marked "(sin verificar)" and changes nothing.

Exit status: 0 after leaving the chat; 1 when the server cannot be reached, sends nothing or
closes the connection (with --no-reconnect, or piped input that has ended); 2 for a bad command
line.)x";

// The values as typed (UTF-8), checked once the whole command line is read.
struct Texts {
  std::string port, nick, name, pc;
};

void AddOptions(CLI::App& app, ClientOptions& o, Texts& texts) {
  options::Configure(
      app,
      R"(velmira-client [--host H] [--port P] --nick NICK [--name "FULL NAME"] [--pc PCNAME] [-v] [--no-reconnect])",
      19);
  app.description(Description);
  app.footer(Footer);
  app.add_option("--host", o.host, "the server's address (default 127.0.0.1)")->option_text("H");
  app.add_option("--port", texts.port, "the server's TCP port (default 200)")->option_text("P");
  app.add_option("--nick", texts.nick,
                 "the nick to join with (required; no blanks and none of ` ! §)")
      ->option_text("NICK");
  app.add_option("--name", texts.name, "the full name that /whois shows (default empty; no !)")
      ->option_text("TEXT");
  app.add_option("--pc", texts.pc,
                 "the PC name that /whois shows (default this machine's host name)")
      ->option_text("TEXT");
  app.add_flag("-v,--verbose", o.verbose,
               "also show notices about the client's workings (slot renumbering...)");
  app.add_flag_function(
      "--no-reconnect", [&o](std::int64_t) { o.reconnect = false; },
      "end with status 1 when the server closes the connection; do not join again");
  app.add_flag("-h,--help", o.help, "show this text and exit");
  app.add_flag("--version", o.version, "show the version and exit");
}

// Accepts plain decimal digits only, so a sign, a blank or an empty text gives nothing. The limit
// of five characters keeps the sum within int: "99999" is the most it can reach. Leading zeros
// pass, so "00200" gives 200, while "70000" has only digits but fails the range check.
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

// Nothing is parsed here; the two locals exist because the options need something to bind to.
std::string ClientUsage() {
  CLI::App app("", "velmira-client");
  ClientOptions unused;
  Texts texts;
  AddOptions(app, unused, texts);
  return app.help();
}

ParsedOptions ParseClientOptions(const std::vector<std::string>& arguments,
                                 const std::string& hostName) {
  ParsedOptions parsed;
  ClientOptions& o = parsed.options;
  CLI::App app("", "velmira-client");
  Texts texts;
  texts.pc = hostName;  // when --pc is not given
  AddOptions(app, o, texts);
  if (auto error = options::Parse(app, arguments)) {
    parsed.error = std::move(*error);
    return parsed;
  }
  if (o.help || o.version) return parsed;

  if (app.count("--port") > 0) {
    const auto port = PortOf(texts.port);
    if (!port) {
      parsed.error = "--port needs a number from 1 to 65535, not '" + texts.port + "'";
      return parsed;
    }
    o.port = *port;
  }
  if (o.host.empty()) {
    parsed.error = "--host cannot be empty";
    return parsed;
  }
  if (app.count("--nick") == 0) {
    parsed.error = "--nick is required (see --help)";
    return parsed;
  }
  const WireText nick = ToWireText(texts.nick);
  const WireText fullName = ToWireText(texts.name);
  const WireText pcName = ToWireText(texts.pc);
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
