// The running binary's two send paths, and its libraries when headless: io_uring where the
// system has it, plain send() when it is turned off (said once on standard error), and no GUI
// library mapped by a server without a window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/LoopbackClient.h"
#include "support/ServerProcess.h"
#include "support/WireMessages.h"

namespace velmira::e2e {
namespace {

using namespace std::chrono_literals;
using support::DefaultPassword;
using support::ExpectReceives;
using support::LoopbackClient;
using support::ServerProcess;
using support::SlotAssign;
using support::Wire;

// Sets an environment variable for the servers started in its scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnvironment() { ::unsetenv(name_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
};

// Whether the process holds an io_uring instance among its descriptors.
bool HoldsARing(int pid) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:[io_uring]") {
      return true;
    }
  }
  return false;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Two connections told their slots, and a public text relayed to both: sends of every kind the
// path carries (one connection's, and a round to all).
void ExpectAChat(const ServerProcess& server) {
  LoopbackClient a(server.Port());
  ExpectReceives(a, SlotAssign(0, DefaultPassword));
  LoopbackClient b(server.Port());
  ExpectReceives(b, SlotAssign(1, DefaultPassword));
  a.Send(Wire("2ôhello"));
  ExpectReceives(a, Wire("3ôhello"));
  ExpectReceives(b, Wire("3ôhello"));
}

const std::string PlainNotice =
    "sending with one send() per message: io_uring turned off (VELMIRA_NO_IO_URING)";

TEST(SendPathTest, TurnedOffTheServerSaysSoOnceAndServesOnPlainSends) {
  const ScopedEnvironment off("VELMIRA_NO_IO_URING", "1");
  ServerProcess server;
  ExpectAChat(server);
  EXPECT_FALSE(HoldsARing(server.Pid()));
  EXPECT_EQ(Occurrences(server.Stderr(), PlainNotice), 1u) << server.Stderr();
}

TEST(SendPathTest, OnTheRingTheServerSaysNothingOfIt) {
  ServerProcess server;
  ExpectAChat(server);
  if (!HoldsARing(server.Pid())) {
    GTEST_SKIP() << "io_uring cannot be set up here: " << server.Stderr();
  }
  EXPECT_EQ(Occurrences(server.Stderr(), "sending with one send()"), 0u);
}

// The headless server is a Qt Core program: Debian's GUI libraries, bound at load time, would
// cost it megabytes of resident memory it never uses, and Qt Network (with the Kerberos libraries
// it brings) about one more; its control channel is a plain local socket.
TEST(HeadlessTest, NeverMapsTheGuiLibraries) {
  ServerProcess server;
  ExpectAChat(server);
  std::ifstream file("/proc/" + std::to_string(server.Pid()) + "/maps");
  std::stringstream maps;
  maps << file.rdbuf();
  ASSERT_NE(maps.str().find("libQt6Core"), std::string::npos) << "not the maps of a Qt program";
  EXPECT_EQ(maps.str().find("libQt6Gui"), std::string::npos);
  EXPECT_EQ(maps.str().find("libQt6Widgets"), std::string::npos);
  EXPECT_EQ(maps.str().find("libQt6Network"), std::string::npos);
}

// Without --headless the program runs the window's program in its place, which reads the
// setting file (the headless program never does in this mode): a missing one stops it with 2.
TEST(HeadlessTest, WindowModeRunsTheWindowProgram) {
  const ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
  const auto result = support::RunServer({"--config", "/nonexistent/velmira-server.ini"});
  EXPECT_EQ(result.exitStatus, 2) << result.err;
  EXPECT_NE(result.err.find("/nonexistent/velmira-server.ini"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace velmira::e2e
