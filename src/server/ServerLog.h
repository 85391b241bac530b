// The server's log: one line per event an operator cares about, on standard error, through Qt's
// logging categories so that QT_LOGGING_RULES can quiet or widen each of them. Never message
// text: the log is not a transcript. Bytes from clients are shown with control bytes escaped.
//
//   velmira.server       activation, deactivation, the control channel, the end
//   velmira.connections  connections accepted, refused and closed
//   velmira.chat         joins, nick changes, leaves
//   velmira.moderation   moderation on and off, the password changed (never the password)
//   velmira.reports      the failure reports of the handlers (warnings)
#pragma once

#include <QLoggingCategory>
#include <QString>
#include <string>
#include <string_view>

namespace velmira {

Q_DECLARE_LOGGING_CATEGORY(LogServer)
Q_DECLARE_LOGGING_CATEGORY(LogConnections)
Q_DECLARE_LOGGING_CATEGORY(LogChat)
Q_DECLARE_LOGGING_CATEGORY(LogModeration)
Q_DECLARE_LOGGING_CATEGORY(LogReports)

// How a line is written for the reader of standard error.
enum class LogStyle {
  Plain,        // a file or a pipe: the text alone
  Timestamped,  // a terminal: local time first
  Journal,      // systemd's journal: a syslog priority first ("<6>"), no time (it keeps its own)
};

// The style for standard error: Journal when JOURNAL_STREAM names the very stream that standard
// error is (device:inode), Timestamped on a terminal, Plain otherwise.
LogStyle StderrLogStyle();

// One line of the log, with its newline. `timestamp` is used by the Timestamped style only.
std::string FormatLogLine(LogStyle style, QtMsgType type, std::string_view text,
                          std::string_view timestamp);

// Installs the handler that writes every Qt message (the server's categories and Qt's own) as
// one line on standard error. `quiet` keeps warnings and worse only; QT_LOGGING_RULES still
// overrides it.
void InstallServerLog(bool quiet);

// Client bytes (Windows-1252) for a log line: in double quotes, control bytes as \xNN.
std::string Quoted(std::string_view windows1252);

// A failure report as its warning line: the report's full-stop rule, control bytes escaped.
void LogFailure(const std::string& failureText);

// UTF-8 text for a logging call.
inline QString LogText(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace velmira
