// What the operator of a headless server sees and does: the log on standard error and the
// control command on the server's control socket.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "posix/UnixSocket.h"
#include "support/LoopbackClient.h"
#include "support/Printing.h"
#include "support/ServerProcess.h"
#include "support/WireMessages.h"

namespace velmira::e2e {
namespace {

using namespace std::chrono_literals;
using support::ExpectReceives;
using support::JoinAs;
using support::LeaveCommand;
using support::LogTexts;
using support::LoopbackClient;
using support::LoopbackOptions;
using support::Receives;
using support::ServerProcess;
using support::SlotAssign;
using support::Wire;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A private directory for the control socket, removed with the test.
class ControlDirectory {
 public:
  ControlDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmira-ctl-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ControlDirectory() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }
  std::string Socket() const { return path_ + "/control"; }

 private:
  std::string path_;
};

// A client of a control socket that speaks it byte by byte, for what the control command never
// sends: a stalled request, one past the size limit, one in pieces.
class RawControlClient {
 public:
  explicit RawControlClient(const std::string& socket) {
    auto made = posix::UnixStreamSocket(false);
    if (!made) throw std::runtime_error(made.Error().Text());
    fd_ = std::move(*made);
    const auto connected = posix::Connect(fd_.Get(), posix::UnixAddress(socket).value());
    if (!connected) throw std::runtime_error(connected.Error().Text());
  }

  // Sends `bytes` in pieces of `piece` bytes, a little apart so that they arrive apart (all at
  // once when 0); a server that has closed early ends the sending.
  void Send(std::string_view bytes, std::size_t piece = 0) {
    if (piece == 0) piece = bytes.size();
    for (std::size_t sent = 0; sent < bytes.size();) {
      if (sent != 0) ::usleep(2'000);
      const auto writable = posix::WaitFor(fd_.Get(), POLLOUT, std::chrono::seconds(5));
      if (!writable || !*writable) return;
      const auto n = posix::Send(fd_.Get(), bytes.substr(sent, piece));
      if (!n && !n.Error().WouldBlock()) return;
      if (n) sent += *n;
    }
  }

  void EndSending() { ::shutdown(fd_.Get(), SHUT_WR); }

  // What the server sends up to closing the connection; nothing when it has not closed it
  // within `limit`.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const auto ready = posix::WaitFor(fd_.Get(), POLLIN, std::max(left, 0ms));
      if (ready && *ready) {
        char chunk[4096];
        const auto got = posix::Receive(fd_.Get(), chunk, sizeof chunk);
        if (got && *got > 0) {
          read_.append(chunk, *got);
          continue;
        }
        if (got || !got.Error().WouldBlock()) return read_;
      }
      if (left <= 0ms) return std::nullopt;
    }
  }

 private:
  UniqueFd fd_;
  std::string read_;
};

// A server with a control socket, and the control command run against it.
class OperatorTest : public ::testing::Test {
 protected:
  ControlDirectory directory;
  ServerProcess server{{.arguments = {"--control", directory.Socket()}}};

  // Runs `velmira-server control --socket <socket> <arguments>` with `input` on standard input,
  // as another user when `prefix` names one (setpriv...).
  harness::RunResult Control(const std::vector<std::string>& arguments,
                             const std::string& input = "",
                             const std::vector<std::string>& prefix = {}) {
    const std::string in = directory.Path() + "/in", out = directory.Path() + "/out",
                      err = directory.Path() + "/err";
    std::ofstream(in, std::ios::binary) << input;
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {VELMIRA_SERVER_BINARY, "control", "--socket", directory.Socket()});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const int pid = harness::Spawn(argv, {.path = in}, {.path = out}, {.path = err});
    const int status = harness::WaitForExit(pid, 10s);
    if (status < 0) ::kill(pid, SIGKILL), harness::WaitForExit(pid, 5s);
    return {status, ReadFile(out), ReadFile(err)};
  }

  // Waits (bounded) until the server's log holds `line` as a whole line.
  bool LogHas(const std::string& line, std::chrono::milliseconds limit = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      for (const std::string& logged : LogTexts(server.Stderr())) {
        if (logged == line) return true;
      }
      ::usleep(10'000);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // A client that joined as `nick` (UTF-8 here, Windows-1252 on the wire) at `slot` and has been
  // told every nick; it connects from the loopback address `from`. The server's connections are
  // numbered from 1 as they are accepted; each of these tests' clients joins as soon as it
  // connects, so slot N is connection N + 1.
  std::unique_ptr<LoopbackClient> Join(const std::string& nick, int slot,
                                       const char* from = "127.0.0.1") {
    auto client = std::make_unique<LoopbackClient>(server.Port(), LoopbackOptions{.from = from});
    EXPECT_TRUE(Receives(*client, SlotAssign(slot, "brumal")));
    client->Send(JoinAs(Wire(nick)));
    EXPECT_TRUE(LogHas("join: slot " + std::to_string(slot) + ", nick \"" + nick + "\", name \"" +
                       nick + " Full Name\", PC \"" + nick + "-pc\", connection " +
                       std::to_string(slot + 1) + " from " + from));
    client->ReadFor(150ms);  // the nick list after the join's pause, and what others caused
    return client;
  }
};

TEST_F(OperatorTest, LogTellsEachJoinNickChangeLeaveCrashAndRemoval) {
  auto ana = Join("Ana", 0);
  auto bob = Join("Bob", 1);
  auto cid = Join("Cid", 2);
  bob->Send(Wire("6ô1§Bea\x1B[2J"));  // control bytes reach the log escaped
  ASSERT_TRUE(LogHas("nick change: slot 1, \"Bob\" -> \"Bea\\x1B[2J\", connection 2"));
  cid->Send(LeaveCommand(2));
  ASSERT_TRUE(LogHas("leave: slot 2, nick \"Cid\", connection 3 (left the chat)"));
  cid->ReadFor(50ms);  // a close with bytes unread would be a reset
  cid->Close();
  ASSERT_TRUE(LogHas("connection 3 closed from 127.0.0.1 (closed by the peer)"));
  ana->ReadFor(50ms);
  ana->Close();  // a crash: no C5
  ASSERT_TRUE(LogHas("leave: slot 0, nick \"Ana\", connection 1 (closed by the peer)"));
  // Bea moved down to slot 0 and is removed there: still connection 2.
  EXPECT_EQ(Control({"remove", "Bea\x1B[2J"}).exitStatus, 0);
  ASSERT_TRUE(
      LogHas("leave: slot 0, nick \"Bea\\x1B[2J\", connection 2 (removed by the operator)"));
  EXPECT_TRUE(bob->ClosedByPeer());
  const auto password = Control({"password"}, "brumal\nn3w-secr3t\nn3w-secr3t\n");
  EXPECT_EQ(password.exitStatus, 0) << password.err;
  ASSERT_TRUE(LogHas("moderator password changed; moderation on"));
  EXPECT_EQ(server.StopWith(SIGTERM), 0);

  const std::string port = std::to_string(server.Port());
  const std::vector<std::string> expected = {
      "activated: listening on port " + port,
      "control socket " + directory.Socket(),
      "connection 1 accepted from 127.0.0.1",
      "join: slot 0, nick \"Ana\", name \"Ana Full Name\", PC \"Ana-pc\", connection 1 from "
      "127.0.0.1",
      "connection 2 accepted from 127.0.0.1",
      "join: slot 1, nick \"Bob\", name \"Bob Full Name\", PC \"Bob-pc\", connection 2 from "
      "127.0.0.1",
      "connection 3 accepted from 127.0.0.1",
      "join: slot 2, nick \"Cid\", name \"Cid Full Name\", PC \"Cid-pc\", connection 3 from "
      "127.0.0.1",
      "nick change: slot 1, \"Bob\" -> \"Bea\\x1B[2J\", connection 2",
      "leave: slot 2, nick \"Cid\", connection 3 (left the chat)",
      "connection 3 closed from 127.0.0.1 (closed by the peer)",
      "leave: slot 0, nick \"Ana\", connection 1 (closed by the peer)",
      "leave: slot 0, nick \"Bea\\x1B[2J\", connection 2 (removed by the operator)",
      "moderator password changed; moderation on",
      "deactivated: port " + port + " closed, every connection dropped",
  };
  const std::string log = server.Stderr();
  // Every line to a file carries its time (LogTexts takes it off).
  EXPECT_EQ(LogTexts(log), expected);
  EXPECT_EQ(log.find("brumal"), std::string::npos) << "no password in the log";
  EXPECT_EQ(log.find("n3w"), std::string::npos) << "no password in the log";
}

TEST_F(OperatorTest, QuietKeepsWarningsOnly) {
  ServerProcess quiet({.arguments = {"--quiet"}});
  LoopbackClient client(quiet.Port());
  ASSERT_TRUE(Receives(client, SlotAssign(0, "brumal")));
  client.Send(Wire("xô"));
  client.ReadFor(100ms);
  EXPECT_EQ(quiet.StopWith(SIGTERM), 0);
  EXPECT_EQ(LogTexts(quiet.Stderr()),
            std::vector<std::string>{"velmira-server: 'x' is not a valid integer value."});
}

TEST_F(OperatorTest, StatusListsEveryUser) {
  struct stat socketStatus {};
  ASSERT_EQ(::stat(directory.Socket().c_str(), &socketStatus), 0);
  EXPECT_EQ(socketStatus.st_mode & 0777, 0600u);

  auto ana = Join("Ana", 0);
  auto bob = Join("Ñoño", 1);
  LoopbackClient idle(server.Port());
  ASSERT_TRUE(Receives(idle, SlotAssign(2, "brumal")));
  const auto status = Control({"status"});
  ASSERT_EQ(status.exitStatus, 0) << status.err;
  const std::vector<std::string> lines = Lines(status.out);
  ASSERT_EQ(lines.size(), 7u) << status.out;
  EXPECT_EQ(lines[0], "port " + std::to_string(server.Port()));
  EXPECT_EQ(lines[1], "moderation off");
  EXPECT_EQ(lines[2], "connections 3");
  EXPECT_EQ(lines[3], "bans 0");
  EXPECT_EQ(lines[4], "slot\tnick\tname\tPC\taddress\tconnected since");
  EXPECT_TRUE(lines[5].starts_with("0\tAna\tAna Full Name\tAna-pc\t127.0.0.1\t20")) << lines[5];
  EXPECT_TRUE(lines[6].starts_with("1\tÑoño\tÑoño Full Name\tÑoño-pc\t127.0.0.1\t20")) << lines[6];
}

TEST_F(OperatorTest, ModerationAndPasswordReachEveryClient) {
  auto ana = Join("Ana", 0);
  LoopbackClient idle(server.Port());
  ASSERT_TRUE(Receives(idle, SlotAssign(1, "brumal")));

  EXPECT_EQ(Control({"moderation", "on"}).exitStatus, 0);
  ExpectReceives(*ana, Wire("13ôbrumal"));
  ExpectReceives(idle, Wire("13ôbrumal"));
  EXPECT_EQ(Control({"moderation", "off"}).exitStatus, 0);
  ExpectReceives(*ana, Wire("17ô"));
  ExpectReceives(idle, Wire("17ô"));
  EXPECT_TRUE(Lines(Control({"status"}).out).at(1) == "moderation off");

  const auto changed = Control({"password"}, "brumal\nclavé\nclavé\n");
  EXPECT_EQ(changed.exitStatus, 0) << changed.err;
  ExpectReceives(*ana, Wire("13ôclavé"));  // Windows-1252 on the wire
  ExpectReceives(idle, Wire("13ôclavé"));
  EXPECT_TRUE(Lines(Control({"status"}).out).at(1) == "moderation on");
  LoopbackClient late(server.Port());
  ExpectReceives(late, SlotAssign(2, Wire("clavé")));
}

struct RefusalCase {
  const char* description;
  std::vector<std::string> arguments;
  std::string input;
  int exitStatus;
  std::string err;
};

class ControlRefusalTest : public OperatorTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ControlRefusalTest, FailsClearlyAndChangesNothing) {
  auto ana = Join("Ana", 0);
  const auto& row = GetParam();
  const auto result = Control(row.arguments, row.input);
  EXPECT_EQ(result.exitStatus, row.exitStatus) << result.err;
  EXPECT_EQ(result.err, row.err);
  EXPECT_EQ(ana->ReadFor(100ms), "") << "nothing is sent";
  EXPECT_EQ(Lines(Control({"status"}).out).size(), 6u) << "Ana is still there";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControlRefusalTest,
    ::testing::Values(
        RefusalCase{"unknown_nick",
                    {"remove", "Zed"},
                    "",
                    5,
                    "velmira-server control: no user is \"Zed\"\n"},
        RefusalCase{
            "unknown_slot", {"remove", "#1"}, "", 5, "velmira-server control: no user is \"#1\"\n"},
        RefusalCase{"minus_one_is_a_nick_nobody_has",
                    {"remove", "#-1"},
                    "",
                    5,
                    "velmira-server control: no user is \"#-1\"\n"},
        RefusalCase{"six_digits_are_a_nick_nobody_has",
                    {"remove", "#000000"},
                    "",
                    5,
                    "velmira-server control: no user is \"#000000\"\n"},
        RefusalCase{"wrong_old_password",
                    {"password"},
                    "brumaL\nx\nx\n",
                    1,
                    "velmira-server control: Contraseña anterior incorrecta.\n"},
        RefusalCase{"repetition_differs",
                    {"password"},
                    "brumal\nx\ny\n",
                    1,
                    "velmira-server control: Las contraseñas no coinciden.\n"},
        RefusalCase{"password_without_windows_1252",
                    {"password"},
                    "brumal\n→\n→\n",
                    1,
                    "velmira-server control: La contraseña contiene caracteres no válidos.\n"},
        RefusalCase{"password_on_the_command_line",
                    {"password", "x"},
                    "",
                    2,
                    "velmira-server control: unknown command or wrong arguments (see --help)\n"},
        RefusalCase{"moderation_needs_on_or_off",
                    {"moderation", "maybe"},
                    "",
                    2,
                    "velmira-server control: moderation takes on or off\n"},
        RefusalCase{"ban_of_nobody",
                    {"ban", "Zed"},
                    "",
                    5,
                    "velmira-server control: no user or address is \"Zed\"\n"},
        RefusalCase{"ban_with_a_duration_in_weeks",
                    {"ban", "Ana", "2w"},
                    "",
                    2,
                    "velmira-server control: a ban lasts a whole number of s, m, h or d (30s, "
                    "10m, 2h, 1d), up to 365d\n"},
        RefusalCase{"unban_of_an_address_not_banned",
                    {"unban", "127.0.0.9"},
                    "",
                    1,
                    "velmira-server control: \"127.0.0.9\" is not banned\n"},
        RefusalCase{"unknown_command",
                    {"reboot"},
                    "",
                    2,
                    "velmira-server control: unknown command or wrong arguments (see --help)\n"}),
    support::RowName);

TEST_F(OperatorTest, RemovingBySlotClosesThatUserOnly) {
  auto ana = Join("Ana", 0);
  auto bob = Join("Bob", 1);
  const auto removed = Control({"remove", "#0"});
  EXPECT_EQ(removed.exitStatus, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed \"#0\" from slot 0\n");
  EXPECT_TRUE(ana->ClosedByPeer());
  // The registry heals as for a crash: Bob is renumbered and told who left.
  ExpectReceives(*bob, SlotAssign(0, "brumal"));
  ExpectReceives(*bob, support::UserLeft(0, 1));
}

// "#" and digits name a slot; "#-1" is no slot but a nick, which a user may have.
TEST_F(OperatorTest, HashMinusOneNamesTheUserWithThatNick) {
  auto ana = Join("Ana", 0);
  auto odd = Join("#-1", 1);
  const auto removed = Control({"remove", "#-1"});
  EXPECT_EQ(removed.exitStatus, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed \"#-1\" from slot 1\n");
  EXPECT_TRUE(odd->ClosedByPeer());
  EXPECT_EQ(Lines(Control({"status"}).out).size(), 6u) << "Ana alone is left";
}

// Ana and Bob connect from addresses of their own: a ban of Ana keeps her address out, and only
// hers, until it is lifted.
TEST_F(OperatorTest, BanKeepsAnAddressOutUntilItIsLifted) {
  auto ana = Join("Ana", 0, "127.0.0.2");
  auto bob = Join("Bob", 1, "127.0.0.3");
  const auto banned = Control({"ban", "ana"});
  EXPECT_EQ(banned.exitStatus, 0) << banned.err;
  EXPECT_EQ(banned.out, "banned 127.0.0.2 for 1h; 1 connection closed\n");
  EXPECT_TRUE(ana->ClosedByPeer());
  ExpectReceives(*bob, SlotAssign(0, "brumal"));
  ExpectReceives(*bob, support::UserLeft(0, 1));
  EXPECT_TRUE(LogHas("leave: slot 0, nick \"Ana\", connection 1 (banned by the operator)"));

  LoopbackClient again(server.Port(), {.from = "127.0.0.2"});
  EXPECT_TRUE(again.ClosedByPeer());
  EXPECT_EQ(again.ReadFor(0ms), "") << "turned away unseen";
  EXPECT_TRUE(LogHas("connection refused from 127.0.0.2: the address is banned"));
  LoopbackClient neighbour(server.Port(), {.from = "127.0.0.4"});
  EXPECT_TRUE(Receives(neighbour, SlotAssign(1, "brumal")));

  const auto bans = Control({"bans"});
  EXPECT_EQ(bans.exitStatus, 0) << bans.err;
  EXPECT_TRUE(bans.out.starts_with("127.0.0.2\t") && bans.out.ends_with(" left\n")) << bans.out;
  EXPECT_EQ(Lines(Control({"status"}).out).at(3), "bans 1");
  const auto lifted = Control({"unban", "127.0.0.2"});
  EXPECT_EQ(lifted.exitStatus, 0) << lifted.err;
  EXPECT_EQ(Control({"bans"}).out, "no bans\n");
  LoopbackClient back(server.Port(), {.from = "127.0.0.2"});
  EXPECT_TRUE(Receives(back, SlotAssign(2, "brumal")));
}

// A slot or an address names the target as well as a nick; a short ban ends by itself.
TEST_F(OperatorTest, BanBySlotOrAddressAndBanThatEndsByItself) {
  auto ana = Join("Ana", 0, "127.0.0.2");
  auto bob = Join("Bob", 1, "127.0.0.3");
  EXPECT_EQ(Control({"ban", "#1", "10m"}).out, "banned 127.0.0.3 for 10m; 1 connection closed\n");
  EXPECT_TRUE(bob->ClosedByPeer());
  EXPECT_EQ(Control({"ban", "127.0.0.5", "2s"}).out,
            "banned 127.0.0.5 for 2s; 0 connections closed\n");
  LoopbackClient early(server.Port(), {.from = "127.0.0.5"});
  EXPECT_TRUE(early.ClosedByPeer());
  // Bounded: the ban ends two seconds after it began.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool admitted = false;
  while (!admitted && std::chrono::steady_clock::now() < deadline) {
    ::usleep(200'000);
    LoopbackClient later(server.Port(), {.from = "127.0.0.5"});
    admitted = Receives(later, SlotAssign(1, "brumal"), 1s);
  }
  EXPECT_TRUE(admitted) << "the ban did not end by itself";
  ana->ReadFor(50ms);
  EXPECT_FALSE(ana->PeerClosed()) << "a ban of others leaves Ana connected";
}

TEST_F(OperatorTest, StopEndsTheServerAsTermDoes) {
  auto ana = Join("Ana", 0);
  const auto stopped = Control({"stop"});
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
  EXPECT_TRUE(ana->ClosedByPeer());
  EXPECT_EQ(server.StopWith(SIGTERM), 0) << "ended by itself with status 0";
  EXPECT_FALSE(std::filesystem::exists(directory.Socket())) << "the socket file is removed";
  const auto none = Control({"status"});
  EXPECT_EQ(none.exitStatus, 3);
  EXPECT_NE(none.err.find("cannot reach the server at " + directory.Socket()), std::string::npos)
      << none.err;
}

// The socket's mode keeps other users out; past it (here opened on purpose), the server checks
// the peer's user itself.
TEST_F(OperatorTest, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=nobody",
                                             "--regid=nogroup", "--clear-groups"};
  auto ana = Join("Ana", 0);
  const auto blocked = Control({"status"}, "", asNobody);
  if (blocked.exitStatus == 127 || blocked.err.find("setpriv") != std::string::npos) {
    GTEST_SKIP() << "setpriv cannot run here: " << blocked.err;
  }
  EXPECT_EQ(blocked.exitStatus, 4) << blocked.err;
  EXPECT_NE(blocked.err.find("Permission denied"), std::string::npos) << blocked.err;

  std::filesystem::permissions(directory.Path(), std::filesystem::perms::all);
  std::filesystem::permissions(directory.Socket(), std::filesystem::perms::all);
  const auto refused = Control({"remove", "Ana"}, "", asNobody);
  EXPECT_EQ(refused.exitStatus, 4) << refused.err;
  EXPECT_EQ(refused.err, "velmira-server control: refused: uid " + std::to_string(nobody->pw_uid) +
                             " is neither root nor the server's user (uid 0)\n");
  EXPECT_EQ(ana->ReadFor(100ms), "") << "Ana stays";
  EXPECT_TRUE(LogHas("control request refused: uid " + std::to_string(nobody->pw_uid)));
}

struct RawRequestCase {
  const char* description;
  std::string request;
  std::size_t piece;  // sent in pieces of this many bytes; 0 for all at once
  bool endsSending;   // the client shuts its sending side after the request
  std::string reply;  // the whole reply, up to the server's close
};

class ControlRequestTest : public OperatorTest,
                           public ::testing::WithParamInterface<RawRequestCase> {};

// The server answers once the request's fields are all there, or once more bytes than a request
// may take have come without them, and closes the connection after its reply.
TEST_P(ControlRequestTest, AnswersAWholeRequestOrOneTooLong) {
  const auto& row = GetParam();
  RawControlClient client(directory.Socket());
  client.Send(row.request, row.piece);
  if (row.endsSending) client.EndSending();
  EXPECT_EQ(client.ReadToEnd(5s), row.reply);
}

const std::string FullRemove = "remove\n" + std::string(4088, 'a') + "\n";  // 4096 bytes

INSTANTIATE_TEST_SUITE_P(
    Table, ControlRequestTest,
    ::testing::Values(
        RawRequestCase{"no_field_within_the_limit", std::string(4097, 'x'), 0, false,
                       "2\ntoo long\n"},
        RawRequestCase{"an_argument_past_the_limit", "remove\n" + std::string(5000, 'a'), 0, false,
                       "2\ntoo long\n"},
        RawRequestCase{"a_request_of_exactly_the_limit", FullRemove, 0, false,
                       "5\nno user is \"" + std::string(4088, 'a') + "\"\n"},
        RawRequestCase{"an_unknown_command_at_its_first_field", "reboot\nnow", 0, false,
                       "2\nunknown command \"reboot\"\n"},
        RawRequestCase{"a_whole_request_then_more_than_the_limit",
                       "moderation\non\n" + std::string(5000, 'z'), 0, false, "0\nmoderation on\n"},
        RawRequestCase{"one_byte_at_a_time", "moderation\non\n", 1, false, "0\nmoderation on\n"},
        RawRequestCase{"ended_right_after_the_request", "moderation\non\n", 0, true,
                       "0\nmoderation on\n"},
        RawRequestCase{"ended_before_the_request_is_whole", "moderation\n", 0, true, ""}),
    support::RowName);

// One client that has sent part of a request holds nobody else up; it is dropped, unanswered, at
// its ten-second deadline, and its part did nothing.
TEST_F(OperatorTest, AStalledRequestHoldsNobodyUpAndIsDroppedAtItsDeadline) {
  RawControlClient stalled(directory.Socket());
  stalled.Send("moderation\no");
  const auto status = Control({"status"});
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  EXPECT_EQ(stalled.ReadToEnd(0ms), std::nullopt) << "still waiting for the rest";
  EXPECT_EQ(stalled.ReadToEnd(15s), "") << "dropped without a reply";
  EXPECT_EQ(Lines(Control({"status"}).out).at(1), "moderation off");
}

// What start-up does with a file already at the control socket's path: a socket that a live
// server answers on, or a file that is no socket, stops it with status 1; a socket left behind
// by a server that is gone is replaced.
TEST_F(OperatorTest, StartUpReplacesOnlyASocketThatNobodyAnswersOn) {
  const std::string setting = directory.Path() + "/setting.ini";
  std::ofstream(setting) << "[General]\nDefaultModeratorPassword=brumal\n";
  const auto start = [&](const std::string& socket) {
    return support::RunServer(
        {"--headless", "--port", "0", "--config", setting, "--control", socket});
  };
  const auto second = start(directory.Socket());
  EXPECT_EQ(second.exitStatus, 1) << second.err;
  EXPECT_NE(second.err.find("control channel: another server answers on " + directory.Socket()),
            std::string::npos)
      << second.err;
  EXPECT_EQ(Control({"status"}).exitStatus, 0) << "the first server keeps its socket";

  const std::string file = directory.Path() + "/file";
  std::ofstream(file) << "not a socket";
  const auto onAFile = start(file);
  EXPECT_EQ(onAFile.exitStatus, 1) << onAFile.err;
  EXPECT_NE(onAFile.err.find("control channel: " + file + " exists and is not a socket"),
            std::string::npos)
      << onAFile.err;
  EXPECT_EQ(ReadFile(file), "not a socket");

  const std::string stale = directory.Path() + "/stale";
  {
    auto left = posix::UnixStreamSocket(false);
    ASSERT_TRUE(left);
    ASSERT_TRUE(posix::Bind((*left).Get(), posix::UnixAddress(stale).value()));
  }  // closed: the file stays, and nobody answers on it
  ServerProcess replacing({.arguments = {"--control", stale}});
  RawControlClient client(stale);
  client.Send("status\n");
  const auto reply = client.ReadToEnd(5s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("0\nport " + std::to_string(replacing.Port()) + "\n")) << *reply;
  struct stat socketStatus {};
  ASSERT_EQ(::stat(stale.c_str(), &socketStatus), 0);
  EXPECT_EQ(socketStatus.st_mode & 0777, 0600u);
}

// A server out of descriptors neither spins on its control socket nor fills its log with it: it
// says so once, waits, and answers again once descriptors have closed.
TEST_F(OperatorTest, OutOfDescriptorsTheControlSocketWaitsAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // Their checks open descriptors of their own (a pipe to probe memory), and find none here.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  std::set<int> open;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(server.Pid()) + "/fd")) {
    open.insert(std::stoi(entry.path().filename().string()));
  }
  // A limit that leaves the server two free descriptors: two clients take them, a third waits.
  rlim_t limit = 0;
  for (int free = 0; free < 2; ++limit) {
    if (!open.contains(static_cast<int>(limit))) ++free;
  }
  rlimit original{};
  ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  const rlimit tight{limit, original.rlim_max};
  ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<std::unique_ptr<RawControlClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawControlClient>(directory.Socket()));
  }
  const std::string outOfDescriptors = "control socket: accept4: Too many open files";
  const auto said = [&] {
    std::vector<std::string> lines = LogTexts(server.Stderr());
    std::erase_if(lines,
                  [&](const std::string& line) { return !line.starts_with(outOfDescriptors); });
    return lines;
  };
  for (int wait = 0; wait < 300 && said().empty(); ++wait) ::usleep(10'000);
  ::usleep(500'000);
  EXPECT_EQ(said(),
            std::vector<std::string>{outOfDescriptors + "; accepting again as descriptors close"})
      << "said once, and not tried again at once";

  clients.clear();
  ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, &original, nullptr), 0);
  const auto status = Control({"status"});
  EXPECT_EQ(status.exitStatus, 0) << status.err;
}

}  // namespace
}  // namespace velmira::e2e
