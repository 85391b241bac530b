// The server's spine as a client sees it: slot assignment on connect, the departure notice, the
// connection limit, start-up failures and the end on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "ServerHarness.h"

namespace velmira::e2e {
namespace {

const std::string S5Slot0 = "5\xF4" "0\xA7" "brumal";

std::string SlotAssign(int slot) { return "5\xF4" + std::to_string(slot) + "\xA7" "brumal"; }

TEST(SpineTest, EachConnectionIsToldItsSlotAndThePassword) {
  ServerProcess server;
  RawClient first(server.Port());
  EXPECT_EQ(Hex(first.ReadExpected(S5Slot0)), Hex(S5Slot0));
  RawClient second(server.Port());
  const std::string s5Slot1 = "5\xF4" "1\xA7" "brumal";
  EXPECT_EQ(Hex(second.ReadExpected(s5Slot1)), Hex(s5Slot1));
  EXPECT_EQ(first.ReadFor(100ms), "") << "a connect tells nobody else";
}

TEST(SpineTest, PasswordComesFromTheSettingFile) {
  ServerProcess server("s3cr\xC3\xA9t");  // UTF-8 in the file, Windows-1252 on the wire
  RawClient client(server.Port());
  const std::string expected = "5\xF4" "0\xA7" "s3cr\xE9t";
  EXPECT_EQ(Hex(client.ReadExpected(expected)), Hex(expected));
}

TEST(SpineTest, ClosingConnectionIsAnnouncedToEveryRemainingOne) {
  ServerProcess server;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_EQ(clients.back()->ReadExpected(SlotAssign(i)), SlotAssign(i));
  }
  clients[1]->Close();
  // No C5 was ever handled: the left slot is 0; two connections remain.
  const std::string s10 = "10\xF4" "0\xA7" "2";
  EXPECT_EQ(Hex(clients[0]->ReadExpected(s10)), Hex(s10));
  EXPECT_EQ(Hex(clients[2]->ReadExpected(s10)), Hex(s10));
}

TEST(SpineTest, ConnectionBeyondTheHundredthIsClosedUnseen) {
  ServerProcess server;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    const std::string s5 = "5\xF4" + std::to_string(i) + "\xA7" "brumal";
    ASSERT_EQ(Hex(clients.back()->ReadExpected(s5)), Hex(s5)) << "connection " << i;
  }
  RawClient extra(server.Port());
  EXPECT_TRUE(extra.ClosedByPeer());
  EXPECT_EQ(extra.ReadFor(50ms), "") << "the refused connection receives nothing";

  // It was never counted: the next departure leaves 99.
  clients[99]->Close();
  const std::string s10 = "10\xF4" "0\xA7" "99";
  EXPECT_EQ(Hex(clients[0]->ReadExpected(s10)), Hex(s10));

  // And a place is free again.
  RawClient late(server.Port());
  const std::string s5 = "5\xF4" "99\xA7" "brumal";
  EXPECT_EQ(Hex(late.ReadExpected(s5)), Hex(s5));
}

TEST(SpineTest, MalformedCodeIsReportedAndTheServerGoesOn) {
  ServerProcess server;
  RawClient a(server.Port());
  RawClient b(server.Port());
  ASSERT_EQ(a.ReadExpected(SlotAssign(0)), SlotAssign(0));
  ASSERT_EQ(b.ReadExpected(SlotAssign(1)), SlotAssign(1));
  a.Send("abc\xF4whatever");
  b.Send(std::string("\xF4") + "\x1B[2J");  // empty code text, then terminal control bytes
  b.ReadFor(100ms);
  a.Send("2\xF4still here");
  const std::string s3 = "3\xF4still here";
  EXPECT_EQ(Hex(b.ReadExpected(s3)), Hex(s3));
  const std::string err = server.Stderr();
  EXPECT_NE(err.find("'abc' is not a valid integer value.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("'' is not a valid integer value.\n"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1B'), std::string::npos) << "control bytes must not reach the terminal";
}

TEST(SpineTest, ReportToAClosedStderrIsLostAndTheServerGoesOn) {
  ServerProcess server("brumal", {}, StderrTo::ClosedPipe);
  RawClient a(server.Port());
  ASSERT_EQ(a.ReadExpected(SlotAssign(0)), SlotAssign(0));
  a.Send("x\xF4");  // "x" is no integer: a failure report, written to a pipe nobody reads
  EXPECT_EQ(a.ReadFor(200ms), "");

  RawClient b(server.Port());
  EXPECT_EQ(Hex(b.ReadExpected(SlotAssign(1))), Hex(SlotAssign(1)));
  a.Send("2\xF4still here");  // handled after the report: same connection, in order
  const std::string s3 = "3\xF4still here";
  EXPECT_EQ(Hex(b.ReadExpected(s3)), Hex(s3));
  // Alive to the end: killed by SIGPIPE it would show 141 (128 + 13) here.
  EXPECT_EQ(server.StopWith(SIGTERM), 0);
}

TEST(SpineTest, TermSignalClosesEveryConnectionAndExitsZero) {
  ServerProcess server;
  RawClient a(server.Port());
  RawClient b(server.Port());
  ASSERT_EQ(a.ReadExpected(SlotAssign(0)), SlotAssign(0));
  ASSERT_EQ(b.ReadExpected(SlotAssign(1)), SlotAssign(1));
  EXPECT_EQ(server.StopWith(SIGTERM), 0);
  EXPECT_TRUE(a.ClosedByPeer());
  EXPECT_TRUE(b.ClosedByPeer());
}

TEST(SpineTest, PortInUseFailsWithTheSocketErrorText) {
  ServerProcess first;
  const auto result = RunServer({"--headless", "--port", std::to_string(first.Port())});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Windows socket error: Address already in use (98), on API 'bind'\n");
}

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
    ::testing::Values(
        StartFailureCase{"port_text_not_a_number", {"--headless", "--port", "abc"}, 1,
                         "'abc' is not a valid integer value.\n"},
        StartFailureCase{"port_text_trailing_blank", {"--headless", "--port", "200 "}, 1,
                         "'200 ' is not a valid integer value.\n"},
        StartFailureCase{"empty_port_text", {"--headless", "--port", ""}, 1,
                         "'' is not a valid integer value.\n"},
        StartFailureCase{"unknown_option", {"--bogus"}, 2, "unknown option"},
        StartFailureCase{"setting_file_is_a_directory",
                         {"--headless", "--port", "0", "--config", "/tmp"}, 2,
                         "cannot read the setting file /tmp"},
        StartFailureCase{"given_setting_file_missing",
                         {"--headless", "--port", "0", "--config", "/nonexistent.ini"}, 2,
                         "the setting file /nonexistent.ini does not exist\n"}),
    [](const auto& info) { return std::string(info.param.description); });

TEST(SpineTest, HelpDescribesTheHeadlessModeAndTheSetting) {
  const auto result = RunServer({"--help"});
  EXPECT_EQ(result.exitStatus, 0);
  for (const char* word : {"--headless", "--port", "--config", "DefaultModeratorPassword",
                           "JoinTimeoutSeconds", "MaxConnectionsPerAddress",
                           "cap_net_bind_service", "SIGTERM"}) {
    EXPECT_NE(result.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace velmira::e2e
