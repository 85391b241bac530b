// The server's spine as a client sees it: slot assignment on connect, the departure notice, the
// connection limit, start-up failures and the end on a signal.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/LoopbackClient.h"
#include "support/Printing.h"
#include "support/ServerProcess.h"
#include "support/WireMessages.h"

namespace velmira::e2e {
namespace {

using namespace std::chrono_literals;
using support::DefaultPassword;
using support::ExpectReceives;
using support::LogTexts;
using support::LoopbackClient;
using support::PrintTo;
using support::Receives;
using support::RunServer;
using support::ServerProcess;
using support::SlotAssign;
using support::StderrTo;
using support::UserLeft;
using support::Wire;

TEST(SpineTest, EachConnectionIsToldItsSlotAndThePassword) {
  ServerProcess server;
  LoopbackClient first(server.Port());
  ExpectReceives(first, Wire("5ô0§brumal"));
  LoopbackClient second(server.Port());
  ExpectReceives(second, SlotAssign(1, DefaultPassword));
  EXPECT_EQ(first.ReadFor(100ms), "") << "a connect tells nobody else";
}

TEST(SpineTest, PasswordComesFromTheSettingFile) {
  ServerProcess server({.password = "s3crét"});  // UTF-8 in the file, Windows-1252 on the wire
  LoopbackClient client(server.Port());
  ExpectReceives(client, Wire("5ô0§s3crét"));
}

TEST(SpineTest, ClosingConnectionIsAnnouncedToEveryRemainingOne) {
  ServerProcess server;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>(server.Port()));
    ASSERT_TRUE(Receives(*clients.back(), SlotAssign(i, DefaultPassword)));
  }
  clients[1]->Close();
  // No C5 was ever handled: the left slot is 0; two connections remain.
  ExpectReceives(*clients[0], UserLeft(0, 2));
  ExpectReceives(*clients[2], UserLeft(0, 2));
}

TEST(SpineTest, ConnectionBeyondTheHundredthIsClosedUnseen) {
  ServerProcess server;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>(server.Port()));
    ASSERT_TRUE(Receives(*clients.back(), SlotAssign(i, DefaultPassword))) << "connection " << i;
  }
  LoopbackClient extra(server.Port());
  EXPECT_TRUE(extra.ClosedByPeer());
  EXPECT_EQ(extra.ReadFor(50ms), "") << "the refused connection receives nothing";

  // It was never counted: the next departure leaves 99.
  clients[99]->Close();
  ExpectReceives(*clients[0], UserLeft(0, 99));

  // And a place is free again.
  LoopbackClient late(server.Port());
  ExpectReceives(late, SlotAssign(99, DefaultPassword));
}

TEST(SpineTest, MalformedCodeIsReportedAndTheServerGoesOn) {
  ServerProcess server;
  LoopbackClient a(server.Port());
  LoopbackClient b(server.Port());
  ASSERT_TRUE(Receives(a, SlotAssign(0, DefaultPassword)));
  ASSERT_TRUE(Receives(b, SlotAssign(1, DefaultPassword)));
  a.Send(Wire("abcôwhatever"));
  b.Send(Wire("ô\x1B[2J"));  // empty code text, then terminal control bytes
  b.ReadFor(100ms);
  a.Send(Wire("2ôstill here"));
  ExpectReceives(b, Wire("3ôstill here"));
  const std::string err = server.Stderr();
  const std::vector<std::string> lines = LogTexts(err);
  for (const char* report : {"velmira-server: 'abc' is not a valid integer value.",
                             "velmira-server: '' is not a valid integer value."}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), report), lines.end()) << err;
  }
  EXPECT_EQ(err.find('\x1B'), std::string::npos) << "control bytes must not reach the terminal";
}

TEST(SpineTest, ReportToAClosedStderrIsLostAndTheServerGoesOn) {
  ServerProcess server({.stderrTo = StderrTo::ClosedPipe});
  LoopbackClient a(server.Port());
  ASSERT_TRUE(Receives(a, SlotAssign(0, DefaultPassword)));
  a.Send(Wire("xô"));  // "x" is no integer: a failure report, written to a pipe nobody reads
  EXPECT_EQ(a.ReadFor(200ms), "");

  LoopbackClient b(server.Port());
  ExpectReceives(b, SlotAssign(1, DefaultPassword));
  a.Send(Wire("2ôstill here"));  // handled after the report: same connection, in order
  ExpectReceives(b, Wire("3ôstill here"));
  // Alive to the end: killed by SIGPIPE it would show 141 (128 + 13) here.
  EXPECT_EQ(server.StopWith(SIGTERM), 0);
}

// A log whose reader falls behind never holds up the chat: a burst of connections that each
// write their lines finds standard error's pipe full, and the chat is served all the same. Once
// the reader reads, every line arrives: what waited stayed within the bound.
TEST(SpineTest, ALogReaderThatFallsBehindNeverHoldsUpTheChat) {
  ServerProcess server({.stderrTo = StderrTo::HeldPipe});
  LoopbackClient a(server.Port());
  ASSERT_TRUE(Receives(a, SlotAssign(0, DefaultPassword)));
  constexpr int Burst = 1500;  // two lines each: more than twice what a pipe holds
  for (int i = 0; i < Burst; ++i) {
    LoopbackClient passing(server.Port());
    ASSERT_TRUE(passing.Connected()) << "connection " << i << " was not taken";
  }
  // Each passing connection's close is told to `a` (S10): the text's echo comes among them.
  a.Send(Wire("2ôstill served"));
  const std::string echo = Wire("3ôstill served");
  std::string seen;
  for (int wait = 0; wait < 500 && seen.find(echo) == std::string::npos; ++wait) {
    seen += a.ReadFor(10ms);
  }
  EXPECT_NE(seen.find(echo), std::string::npos) << "the chat was held up";

  // The first connection, and each passing one accepted and closed.
  const auto connectionLines = [](const std::string& log) {
    const std::vector<std::string> lines = LogTexts(log);
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.starts_with("connection "); });
  };
  const std::string log = server.ReadHeldStderr(
      [&](const std::string& read) { return connectionLines(read) >= 1 + 2 * Burst; }, 10s);
  EXPECT_EQ(connectionLines(log), 1 + 2 * Burst)
      << log.substr(log.size() - std::min<std::size_t>(log.size(), 300));
  EXPECT_TRUE(LogTexts(log).front().starts_with("activated: listening on port "))
      << log.substr(0, 100);
  EXPECT_EQ(log.find(" log lines lost"), std::string::npos) << "none lost within the bound";
}

TEST(SpineTest, TermSignalClosesEveryConnectionAndExitsZero) {
  ServerProcess server;
  LoopbackClient a(server.Port());
  LoopbackClient b(server.Port());
  ASSERT_TRUE(Receives(a, SlotAssign(0, DefaultPassword)));
  ASSERT_TRUE(Receives(b, SlotAssign(1, DefaultPassword)));
  EXPECT_EQ(server.StopWith(SIGTERM), 0);
  EXPECT_TRUE(a.ClosedByPeer());
  EXPECT_TRUE(b.ClosedByPeer());
}

// A first start that fails says what failed and what to do about it, as error lines that start
// as the program's others do, each with its time; as a user without privileges, as most first
// starts are.
struct FirstStartCase {
  const char* description;
  bool portInUse;                  // else the default port, below 1024
  std::vector<std::string> lines;  // without their times; PORT stands for the port in use
};

class FirstStartTest : public ::testing::TestWithParam<FirstStartCase> {};

// A copy of the server program that any user may run: the build tree may stand in a directory
// that only its owner can enter (a fresh clone in a private temporary directory). It goes with
// the object.
class ProgramForAnyone {
 public:
  ProgramForAnyone()
      : directory_(std::filesystem::temp_directory_path() /
                   ("velmira-first-start-" + std::to_string(::getpid()))) {
    namespace fs = std::filesystem;
    fs::create_directories(directory_);
    fs::permissions(directory_, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    fs::copy_file(VELMIRA_SERVER_BINARY, Path(), fs::copy_options::overwrite_existing);
    fs::permissions(Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  ~ProgramForAnyone() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  std::string Path() const { return (directory_ / "velmira-server").string(); }

 private:
  std::filesystem::path directory_;
};

TEST_P(FirstStartTest, FailureSaysWhatToDo) {
  const FirstStartCase& c = GetParam();
  // Not root: this is such a user already, and binding a low port may even succeed for it
  // (a granted capability), so only the port in use can be checked.
  const bool root = ::geteuid() == 0;
  if (!root && !c.portInUse) GTEST_SKIP() << "starting as a user without privileges needs root";
  if (root && ::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  std::optional<ServerProcess> first;
  std::optional<ProgramForAnyone> program;
  std::vector<std::string> arguments;
  if (root) {
    program.emplace();
    arguments = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                 // No setting file of root's: the defaults, as for a new user.
                 "/usr/bin/env", "XDG_CONFIG_HOME=/nonexistent"};
  }
  arguments.insert(arguments.end(),
                   {program ? program->Path() : std::string(VELMIRA_SERVER_BINARY), "--headless"});
  std::string port;
  if (c.portInUse) {
    first.emplace();
    port = std::to_string(first->Port());
    arguments.insert(arguments.end(), {"--port", port});
  }
  const auto result = harness::RunToEnd(arguments, 5s);
  if (result.exitStatus == 127 || result.err.find("setpriv:") != std::string::npos) {
    GTEST_SKIP() << "setpriv cannot run here: " << result.err;
  }
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  std::vector<std::string> expected;
  for (std::string line : c.lines) {
    if (const auto at = line.find("PORT"); at != std::string::npos) line.replace(at, 4, port);
    expected.push_back(line);
  }
  EXPECT_EQ(LogTexts(result.err), expected) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirstStartTest,
    ::testing::Values(
        FirstStartCase{"default_port_needs_privileges",
                       false,
                       {"velmira-server: Windows socket error: Permission denied (13), on API "
                        "'bind'",
                        "velmira-server: ports below 1024 need root or CAP_NET_BIND_SERVICE (see "
                        "velmira-server --help); try --port 2000"}},
        FirstStartCase{"port_held_by_another_program",
                       true,
                       {"velmira-server: Windows socket error: Address already in use (98), on "
                        "API 'bind'",
                        "velmira-server: port PORT is held by another program: stop it, or "
                        "choose another port with --port"}}),
    support::RowName);

struct StartFailureCase {
  const char* description;
  std::vector<std::string> args;
  int exitStatus;
  std::string err;
};

class StartFailureTest : public ::testing::TestWithParam<StartFailureCase> {};

TEST_P(StartFailureTest, FailsClearly) {
  const auto& c = GetParam();
  const auto result = RunServer(c.args);
  EXPECT_EQ(result.exitStatus, c.exitStatus);
  EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartFailureTest,
    ::testing::Values(StartFailureCase{"port_text_not_a_number",
                                       {"--headless", "--port", "abc"},
                                       1,
                                       "'abc' is not a valid integer value.\n"},
                      StartFailureCase{"port_text_trailing_blank",
                                       {"--headless", "--port", "200 "},
                                       1,
                                       "'200 ' is not a valid integer value.\n"},
                      StartFailureCase{"empty_port_text",
                                       {"--headless", "--port", ""},
                                       1,
                                       "'' is not a valid integer value.\n"},
                      StartFailureCase{"port_above_65535",
                                       {"--headless", "--port", "70000"},
                                       1,
                                       "Port 70000 is out of range: use 1 to 65535, or 0 for a "
                                       "free port of the system's choice.\n"},
                      StartFailureCase{"negative_port",
                                       {"--headless", "--port", "-1"},
                                       1,
                                       "Port -1 is out of range: use 1 to 65535, or 0 for a free "
                                       "port of the system's choice.\n"},
                      StartFailureCase{"unknown_option", {"--bogus"}, 2, "unknown option"},
                      StartFailureCase{"setting_file_is_a_directory",
                                       {"--headless", "--port", "0", "--config", "/tmp"},
                                       2,
                                       "cannot read the setting file /tmp"},
                      StartFailureCase{
                          "given_setting_file_missing",
                          {"--headless", "--port", "0", "--config", "/nonexistent.ini"},
                          2,
                          "the setting file /nonexistent.ini does not exist\n"}),
    support::RowName);

TEST(SpineTest, HelpDescribesTheHeadlessModeAndTheSetting) {
  const auto result = RunServer({"--help"});
  EXPECT_EQ(result.exitStatus, 0);
  for (const char* word :
       {"--headless", "--port", "--config", "DefaultModeratorPassword", "JoinTimeoutSeconds",
        "MaxConnectionsPerAddress", "cap_net_bind_service", "SIGTERM"}) {
    EXPECT_NE(result.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace velmira::e2e
