// The log's line styles: plain, timestamped for a terminal, and with a syslog priority for the
// journal, chosen from what standard error is; and the stream that never makes the log wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "server/ServerLog.h"
#include "support/Printing.h"

namespace velmira {
namespace {

struct LineCase {
  const char* description;
  LogStyle style;
  QtMsgType type;
  std::string text;
  std::string line;
};

class LogLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLineTest, IsOneLineInItsStyle) {
  const LineCase& row = GetParam();
  EXPECT_EQ(FormatLogLine(row.style, row.type, row.text, "2026-12-16T14:00:00.000"), row.line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogLineTest,
    ::testing::Values(LineCase{"terminal_file_or_pipe_has_the_time", LogStyle::Timestamped,
                               QtWarningMsg, "x", "2026-12-16T14:00:00.000 x\n"},
                      LineCase{"journal_information", LogStyle::Journal, QtInfoMsg, "x", "<6>x\n"},
                      LineCase{"journal_warning", LogStyle::Journal, QtWarningMsg, "x", "<4>x\n"},
                      LineCase{"journal_critical", LogStyle::Journal, QtCriticalMsg, "x", "<3>x\n"},
                      LineCase{"journal_debug", LogStyle::Journal, QtDebugMsg, "x", "<7>x\n"},
                      LineCase{"a_line_break_never_splits_it", LogStyle::Journal, QtInfoMsg, "a\nb",
                               "<6>a b\n"}),
    support::RowName);

TEST(LogStyleTest, JournalOnlyWhenJournalStreamNamesStandardError) {
  struct stat status {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &status), 0);
  const std::string own = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  // A terminal, a file or a pipe: each line carries its time.
  const LogStyle otherwise = LogStyle::Timestamped;

  ::setenv("JOURNAL_STREAM", own.c_str(), 1);
  EXPECT_EQ(StderrLogStyle(), LogStyle::Journal);
  // Inherited by a program whose standard error went elsewhere: not the journal's stream.
  ::setenv("JOURNAL_STREAM", (own + "1").c_str(), 1);
  EXPECT_EQ(StderrLogStyle(), otherwise);
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(StderrLogStyle(), otherwise);
}

// The time of a line is ISO 8601 with its offset from UTC, to the millisecond, and it is now.
TEST(LogTimestampTest, IsIso8601WithItsOffsetAndIsNow) {
  const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
  const std::string line = LogLine(LogStyle::Timestamped, QtInfoMsg, "x");
  const QDateTime after = QDateTime::currentDateTime().addMSecs(1);
  const std::regex shape(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)) x\n$)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(line, parts, shape)) << line;
  const QDateTime stamped =
      QDateTime::fromString(QString::fromStdString(parts[1].str()), Qt::ISODateWithMs);
  ASSERT_TRUE(stamped.isValid()) << line;
  EXPECT_LE(before, stamped);
  EXPECT_LE(stamped, after);
}

std::string NumberedLine(int i) {
  return "line " + std::to_string(i) + std::string(90, '.') + "\n";
}

// Reads the pipe, running the event loop meanwhile, until `done` holds for what was read (at
// most 5 s).
std::string ReadWhileRunning(int fd, const std::function<bool(const std::string&)>& done) {
  std::string read;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done(read) && std::chrono::steady_clock::now() < deadline) {
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) read.append(chunk, static_cast<std::size_t>(n));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return read;
}

class LogStreamTest : public ::testing::Test {
 protected:
  LogStreamTest() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    reader = ends[0];
    writer = ends[1];
  }
  ~LogStreamTest() override {
    if (reader >= 0) ::close(reader);
    ::close(writer);
  }
  int reader = -1;
  int writer = -1;
};

// A reader that falls behind never makes the writer wait. What the pipe cannot take waits, up to
// the backlog; the lines past it are dropped, and once the reader has caught up one line says
// how many. What arrives is whole lines, in order.
TEST_F(LogStreamTest, ReaderThatFallsBehindLosesLinesNeverTheWriter) {
  LogStream stream(writer, false, 8 * 1024, LogStyle::Journal);
  constexpr int Written = 2000;  // about 200 KB: the pipe's 64 KiB and the backlog, and more
  for (int i = 0; i < Written; ++i) stream.Write(NumberedLine(i));
  EXPECT_GT(stream.Waiting(), 0u);
  EXPECT_LE(stream.Waiting(), 8u * 1024);

  const std::string notice = "log lines lost: the log's reader fell behind\n";
  const std::string read =
      ReadWhileRunning(reader, [&](const std::string& r) { return r.ends_with(notice); });
  std::vector<std::string> lines;
  std::istringstream in(read);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  ASSERT_GE(lines.size(), 2u) << read.substr(0, 200);
  const int kept = static_cast<int>(lines.size()) - 1;
  for (int i = 0; i < kept; ++i) ASSERT_EQ(lines[static_cast<std::size_t>(i)], NumberedLine(i));
  EXPECT_EQ(lines.back(), "<4>" + std::to_string(Written - kept) + " " + notice);
  EXPECT_EQ(stream.Waiting(), 0u);

  stream.Write("after\n");
  EXPECT_EQ(ReadWhileRunning(reader, [](const std::string& r) { return !r.empty(); }), "after\n");
}

// A reader that keeps up gets every line and no notice; one that is gone costs the lines only.
TEST_F(LogStreamTest, ReaderThatKeepsUpGetsEveryLineAndOneGoneCostsNothing) {
  LogStream stream(writer, false, 8 * 1024, LogStyle::Journal);
  for (int i = 0; i < 100; ++i) {
    stream.Write(NumberedLine(i));
    if (i % 10 == 9) {
      EXPECT_EQ(
          ReadWhileRunning(
              reader, [&](const std::string& r) { return r.size() >= 10 * NumberedLine(i).size(); })
              .size(),
          10 * NumberedLine(i).size());
    }
  }
  EXPECT_EQ(stream.Waiting(), 0u);

  // As in the server, a write to a pipe nobody reads fails instead of ending the program.
  ::signal(SIGPIPE, SIG_IGN);
  ::close(reader);
  reader = -1;
  for (int i = 0; i < 2000; ++i) stream.Write(NumberedLine(i));
  EXPECT_EQ(stream.Waiting(), 0u);
}

}  // namespace
}  // namespace velmira
