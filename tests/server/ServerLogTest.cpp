// The log's line styles: plain, timestamped for a terminal, and with a syslog priority for the
// journal, chosen from what standard error is.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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
    ::testing::Values(
        LineCase{"plain", LogStyle::Plain, QtInfoMsg, "join: slot 0", "join: slot 0\n"},
        LineCase{"terminal_has_the_time", LogStyle::Timestamped, QtWarningMsg, "x",
                 "2026-12-16T14:00:00.000 x\n"},
        LineCase{"journal_information", LogStyle::Journal, QtInfoMsg, "x", "<6>x\n"},
        LineCase{"journal_warning", LogStyle::Journal, QtWarningMsg, "x", "<4>x\n"},
        LineCase{"journal_critical", LogStyle::Journal, QtCriticalMsg, "x", "<3>x\n"},
        LineCase{"journal_debug", LogStyle::Journal, QtDebugMsg, "x", "<7>x\n"},
        LineCase{"a_line_break_never_splits_it", LogStyle::Journal, QtInfoMsg, "a\nb", "<6>a b\n"}),
    testing::RowName);

TEST(LogStyleTest, JournalOnlyWhenJournalStreamNamesStandardError) {
  struct stat status {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &status), 0);
  const std::string own = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  const LogStyle otherwise = ::isatty(STDERR_FILENO) ? LogStyle::Timestamped : LogStyle::Plain;

  ::setenv("JOURNAL_STREAM", own.c_str(), 1);
  EXPECT_EQ(StderrLogStyle(), LogStyle::Journal);
  // Inherited by a program whose standard error went elsewhere: not the journal's stream.
  ::setenv("JOURNAL_STREAM", (own + "1").c_str(), 1);
  EXPECT_EQ(StderrLogStyle(), otherwise);
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(StderrLogStyle(), otherwise);
}

}  // namespace
}  // namespace velmira
