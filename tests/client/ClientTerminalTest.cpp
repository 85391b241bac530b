// The real client on a pseudo-terminal, as a person uses it: keys typed in, the screen read back,
// and what reaches the chat read by a raw client of the real headless server. Every wait is
// bounded; only the processes started here are stopped, by their id.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/ServerProcess.h"
#include "support/LoopbackClient.h"
#include "support/ServerProcess.h"
#include "support/WireMessages.h"

namespace velmira {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using support::ExpectReceives;
using support::JoinAs;
using support::LoopbackClient;
using support::LoopbackListener;
using support::Message;
using support::NickList;
using support::PrivateTextOut;
using support::ServerProcess;
using support::SlotAssign;
using support::UserJoined;
using support::Wire;

constexpr auto ScreenPatience = 5s;

// Keys as a terminal sends them.
constexpr std::string_view Left = "\x1B[D", Right = "\x1B[C", Up = "\x1B[A";
constexpr std::string_view CtrlA = "\x01", CtrlD = "\x04", CtrlE = "\x05", Tab = "\t",
                           Backspace = "\x7F", Enter = "\r";

// velmira-client on a pseudo-terminal of 80 columns, with its own home folder.
class TerminalClient {
 public:
  TerminalClient(int port, const std::string& nick, const std::filesystem::path& home) {
    const std::vector<std::string> argv = {VELMIRA_CLIENT_BINARY, "--port", std::to_string(port),
                                           "--nick", nick};
    const std::vector<std::string> env = {"TERM=xterm", "LC_ALL=C.UTF-8", "HOME=" + home.string(),
                                          "XDG_STATE_HOME=" + (home / "state").string(),
                                          "PATH=/usr/bin:/bin"};
    std::vector<char*> args, vars;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    args.push_back(nullptr);
    vars.push_back(nullptr);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    pid_ = ::forkpty(&terminal_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0) << "forkpty failed";
  }
  TerminalClient(const TerminalClient&) = delete;
  TerminalClient& operator=(const TerminalClient&) = delete;
  ~TerminalClient() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      harness::WaitForExit(pid_, ScreenPatience);
    }
    if (terminal_ >= 0) ::close(terminal_);
  }

  void Type(std::string_view keys) {
    EXPECT_EQ(::write(terminal_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Waits until the screen shows `text` after what the previous wait found; true when it did.
  bool Shows(std::string_view text, std::chrono::milliseconds patience = ScreenPatience) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
      if (const auto at = screen.find(text, seen_); at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (Clock::now() >= deadline || !Pump(deadline)) return false;
    }
  }

  std::optional<int> WaitForExit(std::chrono::milliseconds patience = ScreenPatience) {
    const auto deadline = Clock::now() + patience;
    while (!status_ && Clock::now() < deadline) {
      if (const int status = harness::WaitForExit(pid_, 0ms); status >= 0) {
        status_ = status;
      } else {
        Pump(std::min(deadline, Clock::now() + 50ms));
      }
    }
    return status_;
  }

  std::string screen;  // everything the client wrote to the terminal

 private:
  bool Pump(Clock::time_point deadline) {
    pollfd p{terminal_, POLLIN, 0};
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(wait.count(), 0))) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(terminal_, buffer, sizeof buffer);
    if (n <= 0) return false;
    screen.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int pid_ = -1;
  int terminal_ = -1;
  std::size_t seen_ = 0;
  std::optional<int> status_;
};

// The real server with Ann joined over raw TCP; Bob's client runs on a terminal and joins.
class OnATerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/velmira-terminal-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    home_ = folder;
    ASSERT_TRUE(ann_.Connected());
    ASSERT_TRUE(ExpectReceives(ann_, SlotAssign(0, "brumal")));
    ann_.Send(JoinAs("Ann"));
    ASSERT_TRUE(ExpectReceives(ann_, NickList({"Ann"})));
  }
  void TearDown() override {
    std::filesystem::remove_all(home_);
    EXPECT_GE(server_.StopWith(SIGTERM, ScreenPatience), 0) << "the server did not end";
  }

  std::unique_ptr<TerminalClient> JoinBob() {
    auto bob = std::make_unique<TerminalClient>(server_.Port(), "Bob", home_);
    EXPECT_TRUE(bob->Shows("* En el chat (2): Ann, Bob")) << bob->screen;
    EXPECT_TRUE(bob->Shows("> ")) << bob->screen;
    EXPECT_TRUE(ExpectReceives(ann_, UserJoined("Bob")));
    return bob;
  }

  ServerProcess server_;
  LoopbackClient ann_{server_.Port()};
  std::filesystem::path home_;
};

TEST_F(OnATerminal, EditingKeysStayOffTheWireAndIncomingTextLeavesTheLineIntact) {
  auto bob = JoinBob();
  bob->Type("hal");
  ASSERT_TRUE(bob->Shows("hal")) << bob->screen;

  ann_.Send(Wire("2ôAnn: hi there"));
  ASSERT_TRUE(ExpectReceives(ann_, Wire("3ôAnn: hi there")));
  // Shown above the prompt, and the half-typed line drawn again below it.
  EXPECT_TRUE(bob->Shows("[todos] Ann: hi there\r\n")) << bob->screen;
  EXPECT_TRUE(bob->Shows("> hal")) << bob->screen;

  bob->Type(std::string("lo") + std::string(Left) + std::string(Left) + "X" + std::string(Right) +
            std::string(CtrlA) + "[" + std::string(CtrlE) + "]" + std::string(Enter));
  EXPECT_TRUE(ExpectReceives(ann_, Wire("3ôBob: [halXlo]")));
  // The line is in the history: up and enter say it again.
  bob->Type(std::string(Up) + std::string(Enter));
  EXPECT_TRUE(ExpectReceives(ann_, Wire("3ôBob: [halXlo]")));
}

TEST_F(OnATerminal, HistoryIsKeptAcrossRunsAndCtrlDLeaves) {
  {
    auto bob = JoinBob();
    bob->Type("first words" + std::string(Enter));
    EXPECT_TRUE(ExpectReceives(ann_, Wire("3ôBob: first words")));
    bob->Type(CtrlD);
    EXPECT_EQ(bob->WaitForExit(), std::optional<int>(0)) << bob->screen;
    EXPECT_TRUE(ExpectReceives(ann_, Wire("10ô1§1")));
  }
  const auto history = home_ / "state" / "velmira" / "history";
  struct stat info {};
  ASSERT_EQ(::stat(history.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "private text is kept there";

  auto bob = JoinBob();
  bob->Type(std::string(Up) + std::string(Enter));
  EXPECT_TRUE(ExpectReceives(ann_, Wire("3ôBob: first words")));
}

TEST_F(OnATerminal, RefusedLinesComeBackOrAreExplained) {
  auto bob = JoinBob();
  // Nobody called nadie: nothing goes out.
  bob->Type("/msg nadie hola" + std::string(Enter));
  EXPECT_TRUE(bob->Shows("no hay nadie llamado nadie en el chat")) << bob->screen;

  // Tab completes the nick; the arrow that Windows-1252 lacks sends the line back to the editor.
  bob->Type("/msg a" + std::string(Tab) + "hola \u2192" + std::string(Enter));
  EXPECT_TRUE(bob->Shows("\u201C\u2192\u201D (U+2192) no se puede escribir en Windows-1252"))
      << bob->screen;
  EXPECT_TRUE(bob->Shows("> /msg Ann hola \u2192")) << bob->screen;
  bob->Type(std::string(Backspace) + std::string(Backspace) + "!" + std::string(Enter));
  EXPECT_TRUE(bob->Shows("[privado a Ann, enviado] hola!")) << bob->screen;
  // The first thing Ann receives: the refused lines never reached the wire.
  EXPECT_TRUE(ExpectReceives(ann_, PrivateTextOut("Bob", "hola!")));
}

// A refused command leaves the line empty for the next one, and /nick for a nick that someone
// holds is refused before it goes out.
TEST_F(OnATerminal, RefusedCommandsLeaveTheLineEmpty) {
  auto bob = JoinBob();
  bob->Type("/foo" + std::string(Enter));
  EXPECT_TRUE(bob->Shows("orden desconocida /foo")) << bob->screen;
  bob->Type("/nick ann" + std::string(Enter));
  EXPECT_TRUE(bob->Shows("ann ya est\u00E1 en uso")) << bob->screen;
  bob->Type("/nick Bobby" + std::string(Enter));
  // The first thing Ann receives: neither refused line went out, nor was glued to the next.
  EXPECT_TRUE(ExpectReceives(ann_, Wire("11\u00F4\u00F41\u00A7Bobby")));
  EXPECT_TRUE(bob->Shows("* Ahora te llamas Bobby")) << bob->screen;
}

// What a stand-in server's peer sent first, within `patience`; empty when nothing came.
std::string FirstRead(int fd, std::chrono::milliseconds patience) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return {};
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// A stand-in server's side of a join: slot 0, the client's C1, the nick list with Bob alone.
void JoinBobAtStandIn(int peer, TerminalClient& bob) {
  const std::string slot = SlotAssign(0, "pw");
  ASSERT_EQ(::send(peer, slot.data(), slot.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(slot.size()));
  EXPECT_TRUE(FirstRead(peer, ScreenPatience).starts_with(Wire("1ôBob`"))) << "the join";
  const std::string list = NickList({"Bob"});
  ASSERT_EQ(::send(peer, list.data(), list.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(list.size()));
  EXPECT_TRUE(bob.Shows("* En el chat (1): Bob")) << bob.screen;
}

// On a terminal the editor stays while the client joins again after a lost connection: a line
// typed meanwhile goes out once it is back, and Ctrl-D then leaves the new connection's chat.
TEST(TerminalReconnection, LineTypedWhileJoiningAgainGoesOutOnceBack) {
  char folder[] = "/tmp/velmira-terminal-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::filesystem::path home = folder;
  {
    LoopbackListener listener;
    ASSERT_TRUE(listener.Listening());
    TerminalClient bob(listener.Port(), "Bob", home);
    int peer = listener.Accept(ScreenPatience);
    ASSERT_GE(peer, 0);
    JoinBobAtStandIn(peer, bob);
    ::close(peer);
    EXPECT_TRUE(bob.Shows("se vuelve a conectar en 1 s")) << bob.screen;
    bob.Type("hola" + std::string(Enter));

    peer = listener.Accept(ScreenPatience);
    ASSERT_GE(peer, 0);
    JoinBobAtStandIn(peer, bob);
    EXPECT_EQ(FirstRead(peer, ScreenPatience), Wire("2ôBob: hola"));
    bob.Type(CtrlD);
    EXPECT_EQ(FirstRead(peer, ScreenPatience), Wire("5ô0"));
    EXPECT_EQ(bob.WaitForExit(), std::optional<int>(0)) << bob.screen;
    ::close(peer);
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace velmira
