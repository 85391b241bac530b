#include "server/ServerLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "posix/UnixSocket.h"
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

LogStyle chosenStyle = LogStyle::Timestamped;

// How the program's error lines start, on standard error as in the log.
const std::string ErrorLinePrefix = "velmira-server: ";

// What may wait for a slow reader of the log before lines are dropped.
constexpr std::size_t LogBacklog = 1 << 20;

// How long the end of the program waits for the log's reader to take what waits.
constexpr std::chrono::seconds FinishLimit{2};

LogStream* stderrStream = nullptr;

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
  const std::string line = LogLine(
      chosenStyle, type, std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
  if (stderrStream != nullptr) {
    stderrStream->Write(line);
  } else {
    // A closed standard error loses the line, never the server (SIGPIPE is ignored).
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

// The stream of standard error for the log, opened anew where it could make a write wait: a pipe
// or a terminal gets a non-blocking description of its own, so that the shell sharing a terminal
// keeps its own blocking one. A socket (the journal's) is sent to without waiting; a file never
// makes a write wait. Nothing when none of this can be had: then the log writes as it always has.
LogStream* OpenStderrStream() {
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0 || S_ISREG(status.st_mode)) return nullptr;
  if (S_ISSOCK(status.st_mode)) {
    return new LogStream(STDERR_FILENO, true, LogBacklog, chosenStyle);
  }
  const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  return new LogStream(fd, false, LogBacklog, chosenStyle);
}

void FinishLog() {
  if (stderrStream != nullptr) stderrStream->Finish(FinishLimit);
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
  return LogStyle::Timestamped;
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

std::string LogTimestamp() {
  const QDateTime now = QDateTime::currentDateTime();
  // A local time alone would be written without its offset.
  return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs).toStdString();
}

std::string LogLine(LogStyle style, QtMsgType type, std::string_view text) {
  const std::string timestamp = style == LogStyle::Timestamped ? LogTimestamp() : std::string();
  return FormatLogLine(style, type, text, timestamp);
}

LogStream::LogStream(int fd, bool isSocket, std::size_t backlog, LogStyle style)
    : fd_(fd), isSocket_(isSocket), backlog_(backlog), style_(style) {}

LogStream::~LogStream() { delete room_; }

long LogStream::Put(std::string_view bytes) {
  const auto taken = isSocket_ ? posix::Send(fd_, bytes) : posix::Write(fd_, bytes);
  if (taken) return static_cast<long>(*taken);
  return taken.Error().WouldBlock() ? 0 : -1;
}

void LogStream::Write(std::string_view line) {
  const std::lock_guard lock(mutex_);
  if (!pending_.empty()) {
    if (pending_.size() + line.size() > backlog_) {
      ++lost_;
    } else {
      pending_ += line;
    }
    return;
  }
  const long taken = Put(line);
  // A stream that is gone (its reader closed it) loses the line, never the program.
  if (taken < 0 || static_cast<std::size_t>(taken) == line.size()) return;
  pending_.assign(line.substr(static_cast<std::size_t>(taken)));
  WatchForRoom();
}

void LogStream::WatchForRoom() {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr || QThread::currentThread() != application->thread()) {
    // Before the event loop exists, or off its thread: nothing can watch, so this waits.
    DrainWaiting(std::nullopt);
    return;
  }
  if (room_ == nullptr) {
    room_ = new QSocketNotifier(fd_, QSocketNotifier::Write, application);
    QObject::connect(room_, &QSocketNotifier::activated, room_, [this] { Flush(); });
  }
  room_->setEnabled(true);
}

void LogStream::Flush() {
  const std::lock_guard lock(mutex_);
  if (DrainNow() && room_ != nullptr) room_->setEnabled(false);
}

bool LogStream::DrainNow() {
  while (!pending_.empty()) {
    const long taken = Put(pending_);
    if (taken == 0) return false;
    if (taken < 0) {
      pending_.clear();  // gone: what waited is lost with it
      return true;
    }
    pending_.erase(0, static_cast<std::size_t>(taken));
    if (pending_.empty() && lost_ > 0) pending_ = LostNotice();
  }
  return true;
}

std::string LogStream::LostNotice() {
  return LogLine(
      style_, QtWarningMsg,
      std::to_string(std::exchange(lost_, 0)) + " log lines lost: the log's reader fell behind");
}

void LogStream::Finish(std::optional<std::chrono::milliseconds> limit) {
  const std::lock_guard lock(mutex_);
  DrainWaiting(limit);
}

void LogStream::DrainWaiting(std::optional<std::chrono::milliseconds> limit) {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(milliseconds{0});
  while (!DrainNow()) {
    // Without a limit, each wait is a second long and the waiting goes on.
    const milliseconds left =
        limit
            ? std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now())
            : milliseconds{1000};
    if (left.count() <= 0 || !posix::WaitFor(fd_, POLLOUT, left)) return;
  }
}

void InstallServerLog(bool quiet) {
  chosenStyle = StderrLogStyle();
  if (stderrStream == nullptr) {
    stderrStream = OpenStderrStream();
    if (stderrStream != nullptr) std::atexit(FinishLog);
  }
  if (quiet) QLoggingCategory::setFilterRules(QStringLiteral("velmira.*.info=false"));
  qInstallMessageHandler(WriteLogLine);
}

void LogFailure(const std::string& failureText, const std::string& advice) {
  qCWarning(LogReports).noquote() << LogText(ErrorLinePrefix +
                                             PrintableFromWindows1252(ReportText(failureText)));
  if (!advice.empty()) qCWarning(LogReports).noquote() << LogText(ErrorLinePrefix + advice);
}

std::string Quoted(std::string_view windows1252) {
  return "\"" + PrintableFromWindows1252(windows1252) + "\"";
}

}  // namespace velmira
