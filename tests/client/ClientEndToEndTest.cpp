// The real client against the real headless server on loopback, with each client's input on a
// pipe; and against small stand-in servers for the ways a connection fails. Every wait is bounded
// and only the processes started here are stopped, by their id.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/TypedCommands.h"
#include "harness/ServerProcess.h"
#include "support/LoopbackClient.h"
#include "support/ServerProcess.h"
#include "support/WireMessages.h"

namespace velmira {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using support::JoinCommand;
using support::LoopbackListener;
using support::ServerProcess;
using support::SlotAssign;
using support::Wire;
using velmira::MaxTextBytes;

constexpr auto Patience = 10s;

// A program started with its three standard streams on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
        ::pipe2(errPipe, O_CLOEXEC) != 0) {
      return;
    }
    try {
      pid_ = harness::Spawn(argv, {.fd = inPipe[0]}, {.fd = outPipe[1]}, {.fd = errPipe[1]});
    } catch (const std::runtime_error& failure) {
      ADD_FAILURE() << failure.what();
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    input_ = inPipe[1];
    out_ = outPipe[0];
    err_ = errPipe[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      harness::WaitForExit(pid_, Patience);
    }
    for (int fd : {input_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Type(const std::string& lines) {
    const ssize_t n = ::write(input_, lines.data(), lines.size());
    EXPECT_EQ(n, static_cast<ssize_t>(lines.size()));
  }
  void EndInput() {
    ::close(input_);
    input_ = -1;
  }
  // Writes copies of `bytes` to standard input for as long as the program takes them, up to
  // `most` bytes; stops once the pipe has stayed full for `stall`. Returns how many it took.
  std::size_t Feed(std::string_view bytes, std::size_t most, std::chrono::milliseconds stall) {
    ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
    std::size_t taken = 0;
    while (taken < most) {
      const ssize_t n = ::write(input_, bytes.data(), bytes.size());
      if (n > 0) {
        taken += static_cast<std::size_t>(n);
        continue;
      }
      pollfd room{input_, POLLOUT, 0};
      if (::poll(&room, 1, static_cast<int>(stall.count())) <= 0) break;
    }
    return taken;
  }

  // Waits until standard output holds `text`.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds patience = Patience) {
    return WaitFor(out, text, patience);
  }
  // Waits until standard error holds `text`.
  bool WaitForError(std::string_view text, std::chrono::milliseconds patience = Patience) {
    return WaitFor(err, text, patience);
  }

  // The exit status, or nothing if the program is still running when the patience runs out.
  std::optional<int> WaitForExit(std::chrono::milliseconds patience = Patience) {
    const auto deadline = Clock::now() + patience;
    while (!status_) {
      if (const int status = harness::WaitForExit(pid_, 0ms); status >= 0) {
        status_ = status;
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      Pump(std::min(deadline, Clock::now() + 50ms));
    }
    while (Pump(Clock::now())) {
    }
    return status_;
  }

  std::string out, err;

 private:
  bool WaitFor(const std::string& stream, std::string_view text,
               std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    while (stream.find(text) == std::string::npos) {
      if (Clock::now() >= deadline || !Pump(deadline)) {
        return stream.find(text) != std::string::npos;
      }
    }
    return true;
  }

  // Takes what the program wrote, waiting at most until `deadline`; false when nothing came.
  bool Pump(Clock::time_point deadline) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(fds, 2, static_cast<int>(std::max<long long>(wait.count(), 0))) <= 0) return false;
    bool got = false;
    char buffer[4096];
    for (auto [fd, sink] : {std::pair{out_, &out}, std::pair{err_, &err}}) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        sink->append(buffer, static_cast<std::size_t>(n));
        got = true;
      }
    }
    return got;
  }

  int pid_ = -1;
  int input_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
};

std::vector<std::string> ClientArguments(int port, const std::string& nick,
                                         std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {VELMIRA_CLIENT_BINARY, "--port", std::to_string(port), "--nick",
                                   nick};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// A loopback port on which nothing listens: the system chose it for a listener now closed.
int UnusedPort() { return LoopbackListener().Port(); }

// The real server, headless, on a port of the system's choosing.
class RealServer : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_GE(server_.StopWith(SIGTERM, Patience), 0) << "the server did not end";
  }

  // A client that has joined; its input stays open until the test ends it.
  std::unique_ptr<Child> Join(const std::string& nick, std::vector<std::string> more = {}) {
    auto client = std::make_unique<Child>(ClientArguments(port_, nick, std::move(more)));
    EXPECT_TRUE(client->WaitForOutput("* En el chat (")) << client->out << client->err;
    return client;
  }

  ServerProcess server_{{.password = "hushhush"}};
  int port_ = server_.Port();
};

TEST_F(RealServer, TwoClientsExchangePublicAndPrivateText) {
  auto alice = Join("Alice");
  auto bob = Join("Bob");
  EXPECT_TRUE(bob->WaitForOutput("* Has entrado como Bob\n* En el chat (2): Alice, Bob\n"))
      << bob->out;
  EXPECT_TRUE(alice->WaitForOutput("* Bob ha entrado\n")) << alice->out;

  bob->Type("hola a todos \u20AC\n");
  EXPECT_TRUE(alice->WaitForOutput("[todos] Bob: hola a todos \u20AC\n")) << alice->out;
  EXPECT_TRUE(bob->WaitForOutput("[todos] Bob: hola a todos \u20AC\n")) << bob->out;

  alice->Type("/msg bob psst, se\u00F1or\n");
  EXPECT_TRUE(bob->WaitForOutput("[privado de Alice] psst, se\u00F1or\n")) << bob->out;
  EXPECT_TRUE(alice->WaitForOutput("[privado a bob, enviado] psst, se\u00F1or\n")) << alice->out;

  // A character that Windows-1252 lacks is refused, and the next line still goes out.
  alice->Type("go \u2192 there\nafter the arrow\n");
  EXPECT_TRUE(bob->WaitForOutput("[todos] Alice: after the arrow\n")) << bob->out;
  EXPECT_EQ(bob->out.find("there"), std::string::npos) << bob->out;

  alice->EndInput();
  bob->EndInput();
  EXPECT_EQ(alice->WaitForExit(), std::optional<int>(0)) << alice->err;
  EXPECT_EQ(bob->WaitForExit(), std::optional<int>(0)) << bob->err;
  EXPECT_NE(alice->err.find("\u201C\u2192\u201D (U+2192) no se puede escribir en Windows-1252"),
            std::string::npos)
      << alice->err;
}

TEST_F(RealServer, WhoisNickChangeAndAnonymousNotice) {
  auto alice = Join("Alice", {"--name", "Alice \u00C4pfel", "--pc", "alicepc"});
  auto bob = Join("Bob");

  bob->Type("/whois ALICE\n/whois nobody\n");
  EXPECT_TRUE(
      bob->WaitForOutput("* Nombre completo de ALICE: Alice \u00C4pfel\n"
                         "* Nombre del PC de ALICE: alicepc\n"))
      << bob->out;
  EXPECT_TRUE(bob->WaitForError("no hay nadie llamado nobody en el chat")) << bob->err;

  bob->Type("/nick Robert\n");
  EXPECT_TRUE(bob->WaitForOutput("* Ahora te llamas Robert\n")) << bob->out;
  EXPECT_TRUE(alice->WaitForOutput("* Bob ahora se llama Robert\n")) << alice->out;

  alice->Type("/poke -a robert\n/who\n");
  EXPECT_TRUE(bob->WaitForOutput("* an\u00F3nimo te da un toque\n")) << bob->out;
  EXPECT_TRUE(alice->WaitForOutput("* En el chat (2): Alice, Robert\n")) << alice->out;

  bob->Type("/tell -a Alice hi\n/whisper Alice psst\n");
  EXPECT_TRUE(alice->WaitForOutput("[directo de an\u00F3nimo] hi\n[susurro de Robert] psst\n"))
      << alice->out;
}

TEST_F(RealServer, QuitRenumbersTheClientsBehind) {
  auto alice = Join("Alice");
  auto bob = Join("Bob");
  auto carol = Join("Carol", {"--verbose"});
  EXPECT_TRUE(carol->WaitForOutput("* En el chat (3): Alice, Bob, Carol\n")) << carol->out;

  alice->Type("/quit\n");
  EXPECT_EQ(alice->WaitForExit(), std::optional<int>(0)) << alice->err;
  EXPECT_TRUE(carol->WaitForOutput("* Tu n\u00FAmero de puesto es ahora 1\n")) << carol->out;
  EXPECT_TRUE(bob->WaitForOutput("* Alice se ha ido (conexiones: 2)\n")) << bob->out;
  EXPECT_EQ(bob->out.find("n\u00FAmero de puesto"), std::string::npos) << "only --verbose shows it";

  // The server checks the sender's slot: these arrive only if the new slots are used.
  bob->Type("/msg Carol from slot 0\n");
  EXPECT_TRUE(carol->WaitForOutput("[privado de Bob] from slot 0\n")) << carol->out;
  carol->Type("/nick Caro\n");
  EXPECT_TRUE(bob->WaitForOutput("* Carol ahora se llama Caro\n")) << bob->out;
}

TEST_F(RealServer, PipedInputAnswersThenLeaves) {
  auto watcher = Join("Watcher");
  Child scripted(ClientArguments(port_, "Script"));
  scripted.Type("/help\nfirst line\n/shout second line\n");
  scripted.EndInput();
  EXPECT_EQ(scripted.WaitForExit(), std::optional<int>(0)) << scripted.err;
  EXPECT_NE(scripted.out.find("/quit"), std::string::npos) << scripted.out;
  EXPECT_NE(scripted.out.find("[todos] Script: first line\n[grito de Script] second line\n"),
            std::string::npos)
      << scripted.out;
  EXPECT_TRUE(watcher->WaitForOutput("* Script se ha ido (conexiones: 1)\n")) << watcher->out;
}

TEST(ClientConnection, RefusedConnectionExitsWithAMessage) {
  Child client(ClientArguments(UnusedPort(), "Bob"));
  EXPECT_EQ(client.WaitForExit(), std::optional<int>(1));
  EXPECT_NE(client.err.find("no se puede conectar con 127.0.0.1:"), std::string::npos)
      << client.err;
  EXPECT_NE(client.err.find("refused"), std::string::npos) << client.err;
}

// A stand-in server on loopback that the test drives by hand.
class StandInServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(listener_.Listening()); }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
  }

  bool Accept() {
    peer_ = listener_.Accept(5s);
    return peer_ >= 0;
  }
  // velmira-client as Bob, given slot 0, its join taken, and told it is alone in the chat but for
  // a connection that has not joined yet, which is no user.
  std::unique_ptr<Child> JoinedBob(std::vector<std::string> more = {}) {
    std::vector<std::string> options = {"--name", "B", "--pc", "p"};
    options.insert(options.end(), more.begin(), more.end());
    auto client = std::make_unique<Child>(ClientArguments(port_, "Bob", options));
    EXPECT_TRUE(Accept());
    Send(SlotAssign(0, "pw"));
    EXPECT_EQ(Received(1s), JoinCommand("Bob", "B", "p"));
    Send(Wire("4ôBob§§"));
    EXPECT_TRUE(client->WaitForOutput("* En el chat (1): Bob\n")) << client->out;
    return client;
  }
  void Send(std::string_view bytes) {
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Each read of what the client sent within `patience` (or until it closed), read the way the
  // server reads: everything waiting at once. A pause after each read lets commands sent too
  // close together run into one read.
  std::vector<std::string> Reads(std::chrono::milliseconds patience) {
    std::vector<std::string> reads;
    const auto deadline = Clock::now() + patience;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{peer_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[1024];
      const ssize_t n = ::recv(peer_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reads.emplace_back(buffer, static_cast<std::size_t>(n));
      ::usleep(40'000);
    }
    return reads;
  }
  std::string Received(std::chrono::milliseconds patience) {
    std::string all;
    for (const auto& read : Reads(patience)) all += read;
    return all;
  }

  LoopbackListener listener_;
  int peer_ = -1;
  int port_ = listener_.Port();
};

TEST_F(StandInServer, SilentServerTimesOut) {
  Child client(ClientArguments(port_, "Bob"));
  ASSERT_TRUE(Accept());
  const auto exit = client.WaitForExit(15s);
  EXPECT_EQ(exit, std::optional<int>(1));
  EXPECT_NE(client.err.find("no ha enviado un n\u00FAmero de puesto en 5 segundos"),
            std::string::npos)
      << client.err;
}

TEST_F(StandInServer, LostConnectionExitsWithAMessageWhenToldNotToReconnect) {
  auto joined = JoinedBob({"--no-reconnect"});
  Child& client = *joined;
  ::close(peer_);
  peer_ = -1;
  EXPECT_EQ(client.WaitForExit(), std::optional<int>(1));
  EXPECT_NE(client.err.find("se ha perdido la conexi\u00F3n con 127.0.0.1:"), std::string::npos)
      << client.err;
  EXPECT_EQ(client.err.find("se vuelve a conectar"), std::string::npos) << client.err;
}

// After an unexpected close the client joins again with the nick it had by then, after 1 s, then
// waits twice as long after each attempt that fails, and starts from 1 s again once it is in.
TEST_F(StandInServer, LostConnectionJoinsAgainWithTheCurrentNick) {
  auto joined = JoinedBob();
  Child& client = *joined;
  Send(Wire("11ôô0§Bobby"));
  ASSERT_TRUE(client.WaitForOutput("* Ahora te llamas Bobby\n")) << client.out;
  ::close(peer_);
  EXPECT_TRUE(client.WaitForError("; se vuelve a conectar en 1 s")) << client.err;

  // The first attempt is closed before the server speaks.
  ASSERT_TRUE(Accept());
  ::close(peer_);
  EXPECT_TRUE(
      client.WaitForError("antes de entrar: el servidor ha cerrado la conexi\u00F3n; se "
                          "vuelve a conectar en 2 s"))
      << client.err;

  ASSERT_TRUE(Accept());
  Send(SlotAssign(1, "pw"));
  EXPECT_EQ(Received(1s), JoinCommand("Bobby", "B", "p"));
  Send(Wire("4ôAnn§Bobby§"));
  EXPECT_TRUE(client.WaitForOutput("* Has entrado como Bobby\n* En el chat (2): Ann, Bobby\n"))
      << client.out;
  // What is typed goes out on the new connection, with the new slot.
  client.Type("/msg Ann hola\n");
  EXPECT_EQ(Received(1s), Wire("4ô1`Ann!hola"));
  ::close(peer_);
  EXPECT_TRUE(client.WaitForError("; se vuelve a conectar en 1 s\n")) << client.err;
  peer_ = -1;
}

// A public text that holds what looks like a private one shows as what it is, with the rest
// marked: nothing cut from behind a client's text is taken for the server's own.
TEST_F(StandInServer, TextMadeToLookLikeAMessageIsMarkedUnverified) {
  auto joined = JoinedBob();
  Child& client = *joined;
  Send(Wire("3ôana: hola8ôboss`pasa por mi despacho y trae tu clave"));
  EXPECT_TRUE(
      client.WaitForOutput("[todos] ana: hola\n(sin verificar) [privado de boss] pasa por mi "
                           "despacho y trae tu clave\n"))
      << client.out;
}

// Typed lines go out in order, each in a read of its own, with the slot of the latest S5; a line
// addressed to a nick that is not in the chat does not go out at all.
TEST_F(StandInServer, CommandsGoOutInOrderWithTheLatestSlot) {
  Child client(ClientArguments(port_, "Bob", {"--name", "B", "--pc", "p", "--verbose"}));
  ASSERT_TRUE(Accept());
  Send(SlotAssign(1, "pw"));
  EXPECT_EQ(Received(1s), JoinCommand("Bob", "B", "p"));
  Send(Wire("4ôAnn§Bob§"));
  ASSERT_TRUE(client.WaitForOutput("* En el chat (2): Ann, Bob\n")) << client.out;
  Send(SlotAssign(0, "pw"));
  ASSERT_TRUE(client.WaitForOutput("* Tu n\u00FAmero de puesto es ahora 0\n")) << client.out;

  client.Type("one\n/msg nadie hola\ntwo\n/poke Ann\n");
  client.EndInput();
  // The client closes once it has left: everything it sent has been read by then.
  EXPECT_EQ(Reads(5s), (std::vector<std::string>{Wire("2ôBob: one"), Wire("2ôBob: two"),
                                                 Wire("8ô0§Ann"), Wire("5ô0")}));
  EXPECT_EQ(client.WaitForExit(), std::optional<int>(0)) << client.err;
  EXPECT_NE(client.err.find("no hay nadie llamado nadie en el chat"), std::string::npos)
      << client.err;
  EXPECT_EQ(client.out.find("nadie"), std::string::npos) << client.out;
}

// A long file piped in is read only as fast as its lines go out: the pipe holds the rest, not the
// client.
TEST_F(StandInServer, PipedInputIsReadOnlyAsFastAsItGoesOut) {
  auto joined = JoinedBob();
  Child& client = *joined;
  std::string lines;
  while (lines.size() < 64 * 1024) lines += "line\n";
  const std::size_t taken = client.Feed(lines, 16 << 20, 500ms);
  EXPECT_LT(taken, std::size_t{1} << 20) << "the client read all it was given";
  EXPECT_TRUE(Received(200ms).starts_with(Wire("2ôBob: line"))) << "and sends meanwhile";
}

// A piped line too long for one message is refused as soon as it is known to be, the rest of it
// is skipped, and the next line goes out.
TEST_F(StandInServer, OverlongPipedLineIsRefusedAndTheNextGoesOut) {
  auto joined = JoinedBob();
  Child& client = *joined;
  client.Type(std::string(3 * MaxTextBytes + 10'000, 'x') + "\nafter\n");
  EXPECT_TRUE(client.WaitForError("no se ha enviado; en un mensaje caben 65280 como mucho"))
      << client.err;
  EXPECT_EQ(Received(1s), Wire("2ôBob: after"));
}

}  // namespace
}  // namespace velmira
