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
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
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
  Timestamped,  // a terminal, a file or a pipe: the local time first, in ISO 8601
  Journal,      // systemd's journal: a syslog priority first ("<6>"), no time (it keeps its own)
};

// The style for standard error: Journal when JOURNAL_STREAM names the very stream that standard
// error is (device:inode), Timestamped otherwise.
LogStyle StderrLogStyle();

// One line of the log, with its newline. `timestamp` is used by the Timestamped style only.
std::string FormatLogLine(LogStyle style, QtMsgType type, std::string_view text,
                          std::string_view timestamp);

// The time now as the log writes it: ISO 8601 local time to the millisecond, with its offset
// from UTC ("2027-01-02T15:30:00.123+01:00"), so that lines from machines or seasons apart
// still compare.
std::string LogTimestamp();

// One line of the log as FormatLogLine writes it, with the time now for the Timestamped style.
std::string LogLine(LogStyle style, QtMsgType type, std::string_view text);

// Writes whole lines to a stream without ever waiting for its reader. What the stream cannot
// take now waits in memory, up to `backlog` bytes, and goes as the stream takes more (watched on
// the event loop); lines beyond that are dropped, and once the stream has caught up a line in
// `style` says how many. `fd` is non-blocking, or a socket (sent to without waiting); it is not
// closed here.
class LogStream {
 public:
  LogStream(int fd, bool isSocket, std::size_t backlog, LogStyle style);
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  void Write(std::string_view line);
  // Bytes waiting for the stream.
  std::size_t Waiting() const { return pending_.size(); }
  // Writes what waits, waiting at most `limit` for the stream (without one, as long as it
  // takes): for where nothing can watch the stream, and for the end of the program.
  void Finish(std::optional<std::chrono::milliseconds> limit);

 private:
  // What the stream took of `bytes` now: 0 when it would have to wait, -1 when it is gone.
  long Put(std::string_view bytes);
  // Called on the event loop when the stream has room again.
  void Flush();
  void WatchForRoom();
  // Writes what waits, and the notice of lost lines after it, as far as the stream takes them
  // now; false when it is full.
  bool DrainNow();
  // DrainNow, waiting for room as Finish does.
  void DrainWaiting(std::optional<std::chrono::milliseconds> limit);
  // The line that tells how many lines were lost, which it resets.
  std::string LostNotice();

  int fd_;
  bool isSocket_;
  std::size_t backlog_;
  LogStyle style_;
  std::string pending_;  // always the end of a line, then whole lines
  std::size_t lost_ = 0;
  QPointer<QSocketNotifier> room_;
  // Qt may log from a thread of its own, and may warn from inside WatchForRoom.
  std::recursive_mutex mutex_;
};

// Installs the handler that writes every Qt message (the server's categories and Qt's own) as
// one line on standard error. `quiet` keeps warnings and worse only; QT_LOGGING_RULES still
// overrides it.
void InstallServerLog(bool quiet);

// Client bytes (Windows-1252) for a log line: in double quotes, control bytes as \xNN.
std::string Quoted(std::string_view windows1252);

// A failure report as its warning line, which starts as the program's other error lines do
// ("velmira-server: "): the report's full-stop rule, control bytes escaped. The advice, when
// there is one, follows as a line of its own.
void LogFailure(const std::string& failureText, const std::string& advice = {});

// UTF-8 text for a logging call.
inline QString LogText(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace velmira
