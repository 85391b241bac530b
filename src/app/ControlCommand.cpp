/*
 * Turns a control command line into one request, sends it over a Unix socket, and makes output and
 * an exit code of the reply. RunControl checks the words before it asks for a password or
 * connects, converts nicks and passwords to Windows-1252 and joins the fields. Exchange makes one
 * connection for each request and returns an Outcome, filled either from the server's reply or
 * from a local failure. The text of a successful reply goes to standard output, that of a failure
 * to standard error.
 */
#include "app/ControlCommand.h"

#include <termios.h>
#include <unistd.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>

#include "posix/Process.h"
#include "posix/UnixSocket.h"
#include "server/ControlChannel.h"
#include "server/OperatorTexts.h"
#include "server/Setting.h"
#include "text/Windows1252.h"

namespace velmira {
namespace {

using Clock = std::chrono::steady_clock;

// Where a packaged server's socket is when no other is given.
constexpr const char* DefaultSocket = "/run/velmira-server/control";
// Serves both as the send timeout, which bounds the connect, and as the deadline for the exchange
// as a whole.
constexpr auto ReplyLimit = std::chrono::seconds(10);

// Returns `code`, so a caller can report and leave in one statement.
int Fail(int code, const std::string& text) {
  std::cerr << "velmira-server control: " << text << "\n";
  return code;
}

// One line of standard input without its newline; nothing at its end. On a terminal the prompt
// goes to standard error and the typing is not echoed.
std::optional<std::string> ReadSecretLine(const char* prompt) {
  const bool terminal = posix::IsTerminal(STDIN_FILENO);
  termios saved{};
  if (terminal) {
    std::cerr << prompt << std::flush;
    if (const auto mode = posix::TerminalMode(STDIN_FILENO)) saved = *mode;
    termios silent = saved;
    // Only the echo is switched off; the terminal's line editing goes on working. The saved mode
    // is put back after the read, also when the input has ended.
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    posix::SetTerminalMode(STDIN_FILENO, silent);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    posix::SetTerminalMode(STDIN_FILENO, saved);
    // The Enter that was typed is not echoed, so the prompt's line is ended here.
    std::cerr << "\n";
  }
  if (!got) return std::nullopt;
  // Input with CRLF line ends would otherwise make the carriage return part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// `code` becomes the exit status. `text` is what followed the status line in a reply, or a local
// message without a final newline; RunControl tells them apart by that newline.
struct Outcome {
  int code;
  std::string text;
};

// Zero or negative once the deadline has passed, so callers test for that before they wait.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Sends the request and reads the whole reply, each bounded by the reply's time limit: a server
// that does not take the request or does not answer in time is taken for no server.
Outcome Exchange(const std::string& path, const std::string& request) {
  const auto address = posix::UnixAddress(path);
  if (!address) return {ControlExit::Usage, "the socket path is too long: " + path};
  // Blocking for the connect alone, which the send timeout bounds: a local connect to a server
  // whose queue of pending connections is full waits, where a non-blocking one would fail.
  auto socket = posix::UnixStreamSocket(false);
  if (!socket) return {ControlExit::NoServer, socket.Error().Text()};
  const int fd = (*socket).Get();
  // Counted from before the connect: if that takes 4 of the 10 seconds, 6 remain for the request
  // and the reply.
  const auto deadline = Clock::now() + ReplyLimit;
  if (const auto bounded = posix::SetSendTimeout(fd, ReplyLimit); !bounded) {
    return {ControlExit::NoServer, bounded.Error().Text()};
  }
  if (const auto connected = posix::Connect(fd, *address); !connected) {
    const int error = connected.Error().number;
    const std::string why =
        "cannot reach the server at " + path + ": " + connected.Error().Reason();
    // A server may well be running behind a socket this user cannot open, so this gets its own
    // exit code and advice.
    if (error == EACCES || error == EPERM) {
      return {ControlExit::Refused, why + " (run it as root or as the server's user)"};
    }
    return {ControlExit::NoServer,
            why + " (is the server running headless with a control socket?)"};
  }
  const Outcome late{ControlExit::NoServer, "the server did not answer in time"};
  for (std::size_t sent = 0; sent < request.size();) {
    const auto n = posix::Send(fd, std::string_view(request).substr(sent));
    if (n) {
      // A send may take only part of the request; the next round goes on from `sent`.
      sent += *n;
      continue;
    }
    if (!n.Error().WouldBlock()) break;  // a refusing server closes at once: its reply says why
    if (Left(deadline).count() <= 0) return late;
    if (!posix::WaitFor(fd, POLLOUT, Left(deadline))) break;
  }
  std::string reply;
  for (;;) {
    const auto left = Left(deadline);
    if (left.count() <= 0) return late;
    const auto ready = posix::WaitFor(fd, POLLIN, left);
    if (!ready) break;
    // The wait ran out or ended early; the deadline check at the top decides what follows.
    if (!*ready) continue;
    char chunk[4096];
    const auto got = posix::Receive(fd, chunk, sizeof chunk);
    if (got && *got > 0) {
      reply.append(chunk, *got);
    } else if (!got && got.Error().WouldBlock()) {
      continue;
    } else {
      break;  // the end of the reply, or a reset after it
    }
  }
  // The first line of the reply is the exit code and the rest is text: "5\nno such nick\n" gives
  // code 5 and "no such nick\n". A reply cut off before its first newline, or one whose first line
  // is not a plain number, counts as no answer.
  const std::size_t end = reply.find('\n');
  const auto status = end == std::string::npos ? std::nullopt
                                               : PlainNumber(std::string_view(reply).substr(0, end),
                                                             std::numeric_limits<int>::max());
  if (!status) return {ControlExit::NoServer, "the server gave no answer"};
  return {*status, reply.substr(end + 1)};
}

constexpr const char* Usage = R"(Usage: velmira-server control [--socket PATH] COMMAND

Commands:
  status             port, moderation, connection count and one row per user
  moderation on|off  switch moderation (S13 or S17 to every connection)
  password           change the moderator password (asked for, never on the command line)
  remove NICK|#SLOT  close that user's connection
  ban TARGET [DURATION]
                     keep an address out for DURATION (30s, 10m, 2h, 1d; default 1h): TARGET
                     is a user (NICK or #SLOT), whose address is banned, or an IPv4 or IPv6
                     address; every connection from it is closed at once
  unban ADDRESS      lift a ban
  bans               the bans in force, with the time each has left
  scrollback clear   forget the recent public texts that web users who join receive
  stop               end the server, as SIGTERM does
)";

}  // namespace

int RunControl(const std::vector<std::string>& arguments) {
  // The parser skips the first entry as the program's name, so one is put in front of the
  // arguments.
  QStringList list{QStringLiteral("velmira-server control")};
  for (const std::string& argument : arguments) list << QString::fromLocal8Bit(argument);
  const QCommandLineOption socket(QStringLiteral("socket"), QString(), QStringLiteral("PATH"));
  const QCommandLineOption help(QStringList{QStringLiteral("help"), QStringLiteral("h")});
  QCommandLineParser parser;
  parser.addOptions({socket, help});
  if (!parser.parse(list)) return Fail(ControlExit::Usage, parser.errorText().toStdString());
  if (parser.isSet(help)) {
    std::fputs(Usage, stdout);
    return ControlExit::Ok;
  }
  std::vector<std::string> words;
  for (const QString& word : parser.positionalArguments()) words.push_back(word.toStdString());
  if (words.empty()) return Fail(ControlExit::Usage, "no command (see --help)");
  // A ban's duration may be left out.
  if (words.front() == "ban" && words.size() == 2) words.emplace_back("1h");
  const auto count = ControlFieldCount(words.front());
  const bool asksPassword = words.front() == "password";
  // For "password" the command word must stand alone: the three passwords join the fields later,
  // from the prompts, and a password given as an argument is refused.
  if (!count || (asksPassword ? words.size() != 1 : words.size() != *count)) {
    return Fail(ControlExit::Usage, "unknown command or wrong arguments (see --help)");
  }
  // `fields` goes on the wire while `words` keeps the text as typed for the messages.
  std::vector<std::string> fields = words;
  if (words.front() == "remove" || words.front() == "ban") {
    // Nicks are Windows-1252 on the wire.
    const auto nick = Utf8ToWindows1252(words[1]);
    if (!nick) return Fail(ControlExit::UnknownUser, "no user can have the nick " + words[1]);
    fields[1] = *nick;
  }
  if (asksPassword) {
    // The order old, new, repetition is the order of the fields in the request. The two new ones
    // are not compared here.
    for (const char* prompt :
         {"Contraseña anterior: ", "Contraseña nueva: ", "Reintroduzca contraseña nueva: "}) {
      const auto typed = ReadSecretLine(prompt);
      if (!typed) return Fail(ControlExit::Usage, "three lines are needed: old, new, repeat");
      const auto bytes = Utf8ToWindows1252(*typed);
      if (!bytes) return Fail(ControlExit::Failed, std::string(PasswordNotWindows1252));
      fields.push_back(*bytes);
    }
  }
  std::string request;
  for (const std::string& field : fields) {
    // A terminator inside a field would split it in two and shift all the fields after it, so the
    // request is refused before any connection is made.
    if (field.find(ControlFieldEnd) != std::string::npos) {
      return Fail(ControlExit::Usage, "an argument holds a line break");
    }
    request += field + ControlFieldEnd;
  }

  std::string path = DefaultSocket;
  // --socket comes first, then the path that ControlSocketPath finds, then the packaged default.
  if (parser.isSet(socket)) {
    path = parser.value(socket).toStdString();
  } else if (const auto runtime = ControlSocketPath(std::nullopt)) {
    path = *runtime;
  }
  const Outcome outcome = Exchange(path, request);
  if (outcome.code == ControlExit::Ok) {
    std::fputs(outcome.text.c_str(), stdout);
  } else if (outcome.text.empty() || outcome.text.back() == '\n') {
    std::cerr << "velmira-server control: " << outcome.text;
  } else {
    return Fail(outcome.code, outcome.text);
  }
  return outcome.code;
}

}  // namespace velmira
