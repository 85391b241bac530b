#include "server/ServerLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <cstdio>
#include <cstdlib>

#include "protocol/Failure.h"
#include "text/Windows1252.h"

namespace velmira {

// Information and up by default: the debug level stays for QT_LOGGING_RULES to open.
Q_LOGGING_CATEGORY(LogServer, "velmira.server", QtInfoMsg)
Q_LOGGING_CATEGORY(LogConnections, "velmira.connections", QtInfoMsg)
Q_LOGGING_CATEGORY(LogChat, "velmira.chat", QtInfoMsg)
Q_LOGGING_CATEGORY(LogModeration, "velmira.moderation", QtInfoMsg)
Q_LOGGING_CATEGORY(LogReports, "velmira.reports", QtInfoMsg)

namespace {

LogStyle chosenStyle = LogStyle::Plain;

// The syslog priority of a Qt message type (sd-daemon(3)).
const char* JournalPrefix(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return "<7>";
    case QtInfoMsg:
      return "<6>";
    case QtWarningMsg:
      return "<4>";
    case QtCriticalMsg:
      return "<3>";
    case QtFatalMsg:
      return "<2>";
  }
  return "<6>";
}

void WriteLogLine(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
  const QByteArray text = message.toUtf8();
  const std::string timestamp =
      chosenStyle == LogStyle::Timestamped
          ? QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString()
          : std::string();
  const std::string line = FormatLogLine(
      chosenStyle, type, std::string_view(text.constData(), static_cast<std::size_t>(text.size())),
      timestamp);
  // A closed standard error loses the line, never the server (SIGPIPE is ignored).
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

LogStyle StderrLogStyle() {
  if (const char* journal = std::getenv("JOURNAL_STREAM"); journal != nullptr && *journal != 0) {
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) == 0) {
      const std::string own = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
      if (own == journal) return LogStyle::Journal;
    }
  }
  return ::isatty(STDERR_FILENO) != 0 ? LogStyle::Timestamped : LogStyle::Plain;
}

std::string FormatLogLine(LogStyle style, QtMsgType type, std::string_view text,
                          std::string_view timestamp) {
  std::string line;
  if (style == LogStyle::Journal) line += JournalPrefix(type);
  if (style == LogStyle::Timestamped) {
    line += timestamp;
    line += ' ';
  }
  // A message never breaks the line it is written on.
  for (const char c : text) line += c == '\n' ? ' ' : c;
  line += '\n';
  return line;
}

void InstallServerLog(bool quiet) {
  chosenStyle = StderrLogStyle();
  if (quiet) QLoggingCategory::setFilterRules(QStringLiteral("velmira.*.info=false"));
  qInstallMessageHandler(WriteLogLine);
}

void LogFailure(const std::string& failureText) {
  qCWarning(LogReports).noquote() << LogText(PrintableFromWindows1252(ReportText(failureText)));
}

std::string Quoted(std::string_view windows1252) {
  return "\"" + PrintableFromWindows1252(windows1252) + "\"";
}

}  // namespace velmira
