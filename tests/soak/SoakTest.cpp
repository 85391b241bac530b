// The real server under about a minute of load: 100 clients join, then send a random mix of
// every command, well-formed and malformed, while some close abruptly (with and without C5, or
// with a TCP reset) and others connect and join in their place; one client never reads. After
// the load the server must still number a newcomer correctly, list every user where its client
// stands, relay by nick to exactly the right client, stay within its memory bound and have
// reported nothing but the conversion failures that the malformed traffic asks for. Beside it, a
// randomized churn of joins and departures checks private texts one by one.
//
// VELMIRA_SOAK_SECONDS sets the length of the load phase (default 45 s).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/ChurnDriver.h"
#include "support/LoopbackClient.h"
#include "support/Printing.h"
#include "support/ServerProcess.h"
#include "support/WireMessages.h"

namespace velmira::soak {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using support::DefaultPassword;
using support::ExpectReceives;
using support::Hex;
using support::JoinCommand;
using support::LeaveCommand;
using support::LogTexts;
using support::LoopbackClient;
using support::Message;
using support::NickList;
using support::PrivateTextCommand;
using support::PrivateTextOut;
using support::Receives;
using support::ServerProcess;
using support::UserJoined;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool AddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool AddressSanitized = true;
#else
constexpr bool AddressSanitized = false;
#endif
#else
constexpr bool AddressSanitized = false;
#endif

// The server's resident memory must stay below this. AddressSanitizer's quarantine alone keeps
// up to 256 MiB of freed blocks, so a sanitized server gets more room.
constexpr long ResidentLimitKiB = AddressSanitized ? 512 * 1024 : 64 * 1024;

constexpr int ClientLimit = 100;  // the server holds no more connections than this
constexpr std::size_t SteadyCount = 2;
constexpr std::size_t MuteIndex = 50;

std::string SlotAssign(int slot) { return support::SlotAssign(slot, DefaultPassword); }

std::string InitialNick(int i) {
  std::string digits = std::to_string(i);
  return "u" + std::string(3 - digits.size(), '0') + digits;
}

long LoadSeconds() {
  const char* text = std::getenv("VELMIRA_SOAK_SECONDS");
  if (text == nullptr || *text == '\0') return 45;
  return std::max(1L, std::strtol(text, nullptr, 10));
}

std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  0ms);
}

// A client for load: sends that never wait, reads that take what is there and drop it unless
// told to keep it.
class LoadClient : public LoopbackClient {
 public:
  // `receiveBuffer` > 0 shrinks the socket's receive buffer, so that a client that never reads
  // pushes the server's queue for it up quickly.
  explicit LoadClient(int port, int receiveBuffer = 0)
      : LoopbackClient(port, {.receiveBuffer = receiveBuffer}) {}

  bool Open() const { return Connected() && !PeerClosed(); }

  // One attempt; what the system does not take at once is dropped. Returns the bytes taken.
  std::size_t Send(std::string_view bytes) { return LoopbackClient::Send(bytes, 0ms); }

  // Takes every waiting byte: kept while `keep` is set, otherwise counted and dropped. False
  // once the server has closed the connection.
  bool Drain() {
    const std::size_t before = Received().size();
    const bool open = TakeWaiting();
    receivedBytes += Received().size() - before;
    if (!keep) ClearReceived();
    return open;
  }

  // Whether the server has closed the connection, from the TCP state: works without reading
  // the bytes still waiting.
  bool ClosedByServer() const {
    if (!Open()) return true;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(Fd(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
    return info.tcpi_state != TCP_ESTABLISHED;
  }

  bool keep = false;
  std::uint64_t receivedBytes = 0;  // every byte taken, kept or not
  std::string nick;                 // the nick it joined with
  bool renamed = false;  // it sent a well-formed C6: its nick may now be one beginning with "n"
};

// Commands, well-formed and malformed, for every client code. Well-formed commands name the
// sender's own slot; malformed ones must never pass as a join or a leave, which would put the
// registry and the list out of step by design (a second join stores a second entry; a client
// that leaves and stays keeps its position), so the slot numbers they carry lie outside 0..99
// or do not convert, and junk never begins like an integer.
class Traffic {
 public:
  explicit Traffic(std::uint32_t start) : random_(start) {}

  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool Chance(int percent) { return Below(100) < percent; }

  std::string Nick(std::string_view prefix) {
    return std::string(prefix) + std::to_string(serial_++);
  }

  // A nick that someone holds (in any letter case) or nobody does.
  std::string Target(const std::vector<std::string>& nicks) {
    if (nicks.empty() || Chance(15)) return "nadie" + std::to_string(Below(1000));
    std::string nick = nicks[static_cast<std::size_t>(Below(static_cast<int>(nicks.size())))];
    if (Chance(30)) {
      for (char& c : nick) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    return nick;
  }

  std::string Text() {
    if (Chance(10)) return std::string(static_cast<std::size_t>(16384 + Below(32768)), 'L');
    static constexpr std::string_view Letters =
        "abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789.,;:?\xE1\xE9\xED\xF3\xFA\xF1\xD1\xBF\xA1";
    static constexpr char Separators[] = {CodeSeparator,    GraveSeparator, BangSeparator,
                                          SectionSeparator, AeSeparator,    PoundSeparator,
                                          AnonymousMarker};
    std::string text;
    const int length = Below(120);
    for (int i = 0; i < length; ++i) {
      if (Chance(5)) {
        text +=
            Separators[static_cast<std::size_t>(Below(static_cast<int>(std::size(Separators))))];
      } else if (Chance(1)) {
        text += static_cast<char>(Below(32));  // control bytes, NUL included
      } else {
        text += Letters[static_cast<std::size_t>(Below(static_cast<int>(Letters.size())))];
      }
    }
    return text;
  }

  // A slot number that no connection's own check can accept.
  std::string ForeignSlot() {
    static constexpr std::string_view slots[] = {
        "-1", "-7", "100", "250",     "65536", "2147483648", "99999999999", "1a",  "",
        " ",  "$",  "0x",  "ninguno", "+-3",   "$FFFFFFFFF", "7 ",          "\0"sv};
    return std::string(slots[static_cast<std::size_t>(Below(static_cast<int>(std::size(slots))))]);
  }

  // The code text as the client writes it; now and then in another form the server accepts.
  std::string Code(int code) {
    if (!Chance(10)) return std::to_string(code);
    switch (Below(3)) {
      case 0:
        return " " + std::to_string(code);
      case 1:
        return "0" + std::to_string(code);
      default:
        return "+" + std::to_string(code);
    }
  }

  // One command from the client at `slot` (its own slot as far as the test can tell).
  std::string Command(int slot, const std::vector<std::string>& nicks, bool steady) {
    renames = false;
    if (Chance(8)) return Junk();
    static constexpr int Codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    int code = Codes[Below(14)];
    // The two clients kept for the final check never change their own entry.
    if (steady && (code == 1 || code == 5 || code == 6)) code = 2;
    // Renames are rare, so that most clients can still be found by their join nick at the end.
    const bool wellFormed = code != 1 && code != 5 && code != 11 && Chance(code == 6 ? 5 : 55);
    renames = code == 6 && wellFormed;
    const std::string own = std::to_string(slot);
    const std::string sender = wellFormed ? own : ForeignSlot();
    const std::string c = Code(code) + CodeSeparator;
    std::string message;
    switch (code) {
      case 1:  // every separator past byte 255: a join that can never happen
        message = c + std::string(300, 'j') + GraveSeparator + "nombre" + BangSeparator + "pc";
        break;
      case 2:
        message = c + Text();
        break;
      case 3:
        message = c + sender + GraveSeparator + Target(nicks);
        break;
      case 4:
        message = c + sender + GraveSeparator + Target(nicks) + BangSeparator + Text();
        break;
      case 5:
        message = c + ForeignSlot();
        break;
      case 6:  // every new nick begins with "n", and no join nick does
        message = c + sender + SectionSeparator + Nick("n");
        break;
      case 7:
        message =
            c + SenderField(sender, true) + SectionSeparator + Target(nicks) + AeSeparator + Text();
        break;
      case 8:
        message = c + SenderField(sender, false) + SectionSeparator + Target(nicks);
        break;
      case 9:
        message = c + SenderField(sender, false) + SectionSeparator + Text();
        break;
      case 10:
        message = c + SenderField(sender, true) + SectionSeparator + Target(nicks);
        break;
      case 11:
        message = c + Text();
        break;
      case 12:
        message = c + sender + AeSeparator + Target(nicks) + SectionSeparator + Text();
        break;
      case 13:
        message = c + sender + AeSeparator + Target(nicks) + PoundSeparator + Text();
        break;
      case 14:
        message = c + Target(nicks);
        break;
    }
    if (!wellFormed && code != 1 && code != 5 && Chance(40)) {
      // Cut short, or its separators pushed past byte 255.
      if (Chance(50)) {
        message.resize(static_cast<std::size_t>(1 + Below(static_cast<int>(message.size()))));
      } else {
        message.insert(c.size(), std::string(260, 'p'));
      }
    }
    return message;
  }

  // Random bytes that do not begin like an integer, so that no handler ever sees them as its
  // command; their code text fails the conversion when a 0xF4 follows within 255 bytes.
  std::string Junk() {
    static constexpr std::string_view Starts = "\xF4\0abc#%&*(\xA7\xE6\xFF"sv;
    std::string junk(1, Starts[static_cast<std::size_t>(Below(static_cast<int>(Starts.size())))]);
    const int length = Below(400);
    for (int i = 0; i < length; ++i) junk += static_cast<char>(Below(256));
    return junk;
  }

  // C7 and C10 take the blank marker; C7 to C10 take the anonymous one.
  std::string SenderField(const std::string& slot, bool blankAllowed) {
    const int form = Below(10);
    if (form == 0) return std::string{AnonymousMarker};
    if (form == 1 && blankAllowed) return std::string{BlankMarker};
    return slot;
  }

  bool renames = false;  // the last command was a well-formed C6

 private:
  std::mt19937 random_;
  int serial_ = 0;
};

struct Measures {
  long commands = 0;
  long bytesOffered = 0;
  long bytesTaken = 0;
  long reconnects = 0;
  long closedByServer = 0;
  long closedPlain = 0;
  long closedAfterLeave = 0;
  long resets = 0;
  long resetsAfterLeave = 0;
  double muteDroppedAtS = -1;
};

// A warning of the server's log that the load causes on purpose: the client that never reads.
// Warnings that the load causes by design: the client that never reads is cut off, and a newcomer
// may come while the server has not yet handled the close that made room for it.
// The server's own answers to the load: a reader that fell behind, a sender past the flood
// bound, a full server, and the failure reports held back past a connection's bound.
bool IsExpectedWarning(const std::string& line) {
  return line.ends_with("(cut off as a slow reader)") || line.ends_with("(cut off as a flooder)") ||
         line.find(": the server holds its most connections (100)") != std::string::npos ||
         (line.find(" further failure reports from ") != std::string::npos &&
          line.ends_with(" not shown"));
}

class SoakTest : public ::testing::Test {
 protected:
  // Warnings only: the log of every join and leave is not what this test reads.
  ServerProcess server{{.arguments = {"--quiet"}}};
  std::vector<std::unique_ptr<LoadClient>> clients;  // in the server's list order
  Measures measures;

  std::vector<std::string> Nicks() const {
    std::vector<std::string> nicks;
    for (const auto& client : clients) nicks.push_back(client->nick);
    return nicks;
  }

  // Reads what every reading client has waiting; forgets the clients the server has closed.
  // Returns the bytes taken.
  std::uint64_t DrainAll(Clock::time_point start) {
    std::uint64_t taken = 0;
    for (std::size_t i = 0; i < clients.size();) {
      LoadClient& client = *clients[i];
      bool open;
      if (client.nick == mute_) {
        open = !client.ClosedByServer();
        if (!open) {
          measures.muteDroppedAtS = std::chrono::duration<double>(Clock::now() - start).count();
        }
      } else {
        const std::uint64_t before = client.receivedBytes;
        open = client.Drain();
        taken += client.receivedBytes - before;
        if (!open && i < SteadyCount) ADD_FAILURE() << "the server closed " << client.nick;
      }
      if (open) {
        ++i;
      } else {
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    return taken;
  }

  void CloseOne(Traffic& traffic) {
    if (clients.size() <= SteadyCount + 1) return;
    const std::size_t i =
        SteadyCount +
        static_cast<std::size_t>(traffic.Below(static_cast<int>(clients.size() - SteadyCount)));
    LoadClient& client = *clients[i];
    if (client.nick == mute_) return;
    const std::string leave = LeaveCommand(static_cast<int>(i));
    switch (traffic.Below(4)) {
      case 0:
        client.Close();
        ++measures.closedPlain;
        break;
      case 1:
        client.Send(leave);
        client.Close();
        ++measures.closedAfterLeave;
        break;
      case 2:
        client.Reset();
        ++measures.resets;
        break;
      default:
        client.Send(leave);
        client.Reset();
        ++measures.resetsAfterLeave;
        break;
    }
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // Whether `s4` is "4ô" and, for each client in list order, its nick and §, then `last` and §.
  // A client that sent a well-formed C6 may hold any nick its renames could give (they begin
  // with "n" and may have taken in bytes that followed them), or still its join nick.
  bool ListsEveryClientThen(std::string_view s4, std::string_view last) const {
    constexpr char Section = SectionSeparator;
    const std::string prefix = Message(CodeNickList);
    if (!s4.starts_with(prefix)) return false;
    const std::string_view payload = s4.substr(prefix.size());
    std::set<std::size_t> at = {0};  // where the next entry may begin
    std::vector<std::pair<std::string_view, bool>> entries;
    for (const auto& client : clients) entries.emplace_back(client->nick, client->renamed);
    entries.emplace_back(last, false);
    for (const auto& [nick, renamed] : entries) {
      std::set<std::size_t> next;
      for (const std::size_t from : at) {
        const std::string_view rest = payload.substr(from);
        if (rest.starts_with(nick) && rest.size() > nick.size() && rest[nick.size()] == Section) {
          next.insert(from + nick.size() + 1);
        }
        if (!renamed || !rest.starts_with('n')) continue;
        for (std::size_t p = rest.find(Section); p != std::string_view::npos;
             p = rest.find(Section, p + 1)) {
          next.insert(from + p + 1);
        }
      }
      at.swap(next);
    }
    return at.contains(payload.size());
  }

  // The clients in list order, for failure messages: each nick, with "*" when it sent a rename.
  std::string Roster() const {
    std::string roster;
    for (const auto& client : clients) roster += client->nick + (client->renamed ? "* " : " ");
    return roster;
  }

  // Drains until no reading client has received anything for `quiet`; false if that takes
  // longer than `limit`.
  bool Settle(Clock::time_point start, std::chrono::milliseconds quiet,
              std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    auto lastBytes = Clock::now();
    while (Clock::now() - lastBytes < quiet) {
      if (Clock::now() >= end) return false;
      if (DrainAll(start) > 0) lastBytes = Clock::now();
      ::poll(nullptr, 0, 20);
    }
    return true;
  }

  void ConnectOne(Traffic& traffic) {
    auto client = std::make_unique<LoadClient>(server.Port());
    if (!client->Open()) return;
    client->nick = traffic.Nick("r");
    client->Send(JoinCommand(client->nick, "Vuelta " + client->nick, "PC-" + client->nick));
    clients.push_back(std::move(client));
    ++measures.reconnects;
  }

  std::string mute_;
};

TEST_F(SoakTest, HundredClientsUnderMixedTrafficLeaveTheServerSound) {
  const auto start = Clock::now();

  // 100 clients join one after the other; each join pauses the server for 100 ms.
  std::vector<std::string> joinedNicks;
  for (int i = 0; i < ClientLimit; ++i) {
    auto client = std::make_unique<LoadClient>(server.Port(), i == int{MuteIndex} ? 2048 : 0);
    ASSERT_TRUE(client->Open()) << "client " << i;
    client->nick = InitialNick(i);
    joinedNicks.push_back(client->nick);
    client->Send(JoinCommand(client->nick, "Nombre " + client->nick, "PC" + std::to_string(i)));
    ASSERT_TRUE(Receives(*client, SlotAssign(i) + NickList(joinedNicks), 3s)) << "client " << i;
    clients.push_back(std::move(client));
  }
  mute_ = clients[MuteIndex]->nick;
  const double joinedAtS = std::chrono::duration<double>(Clock::now() - start).count();
  const long joinedKiB = server.ResidentKiB();

  // The load: batches of commands from random clients, a close now and then, a newcomer when
  // there is room; every reading client drains between batches.
  Traffic traffic(20240611);
  const auto loadEnd = Clock::now() + std::chrono::seconds(LoadSeconds());
  auto nextClose = Clock::now() + 700ms;
  auto nextConnect = Clock::now() + 1000ms;
  std::uint64_t received = 0;
  while (Clock::now() < loadEnd) {
    const std::vector<std::string> nicks = Nicks();
    for (int n = 0; n < 8 && !clients.empty(); ++n) {
      const auto i = static_cast<std::size_t>(traffic.Below(static_cast<int>(clients.size())));
      const std::string command = traffic.Command(static_cast<int>(i), nicks, i < SteadyCount);
      measures.bytesOffered += static_cast<long>(command.size());
      measures.bytesTaken += static_cast<long>(clients[i]->Send(command));
      if (traffic.renames) clients[i]->renamed = true;
      ++measures.commands;
    }
    if (Clock::now() >= nextClose) {
      CloseOne(traffic);
      nextClose = Clock::now() + std::chrono::milliseconds(400 + traffic.Below(800));
    }
    if (Clock::now() >= nextConnect && clients.size() < ClientLimit) {
      ConnectOne(traffic);
      nextConnect = Clock::now() + std::chrono::milliseconds(400 + traffic.Below(800));
    }
    const std::size_t before = clients.size();
    received += DrainAll(start);
    measures.closedByServer += static_cast<long>(before - clients.size());
    ::poll(nullptr, 0, 20);
  }
  ASSERT_GE(clients.size(), SteadyCount + 1);

  // Make room for the newcomer, then let the server finish what is queued: quiet for 1 s.
  if (clients.size() >= ClientLimit) {
    clients.back()->Close();
    clients.pop_back();
  }
  ASSERT_TRUE(Settle(start, 1s, 30s)) << "the server never went quiet";
  const double loadedAtS = std::chrono::duration<double>(Clock::now() - start).count();

  // A newcomer is told the next position, and its join lists every user in slot order, each
  // client where it stands in the list and the newcomer last: registry and list are in step.
  const int count = static_cast<int>(clients.size());
  LoopbackClient newcomer(server.Port());
  ASSERT_TRUE(newcomer.Connected());
  ExpectReceives(newcomer, SlotAssign(count));
  newcomer.Send(JoinCommand("final", "Final", "PC-final"));
  const std::string finalEntry = SectionSeparator + std::string("final") + SectionSeparator;
  std::string s4;
  const auto s4Deadline = Clock::now() + 5s;
  while (!s4.ends_with(finalEntry) && Clock::now() < s4Deadline) s4 += newcomer.ReadFor(50ms);
  EXPECT_TRUE(ListsEveryClientThen(s4, "final"))
      << "S4 after the load: " << Hex(s4) << "\nclients in list order: " << Roster();

  // Two clients that were there all along still reach each other by nick.
  LoadClient& first = *clients[0];
  LoadClient& second = *clients[1];
  ExpectReceives(first, UserJoined("final"), 3s);
  ExpectReceives(second, UserJoined("final"), 3s);
  first.Send(PrivateTextCommand(0, InitialNick(1), "ping tras la carga"));
  ExpectReceives(second, PrivateTextOut(InitialNick(0), "ping tras la carga"), 3s);
  second.Send(PrivateTextCommand(1, "U000", "pong"));
  ExpectReceives(first, PrivateTextOut(InitialNick(1), "pong"), 3s);

  // Every reading client that kept its join nick is reached by it, and nobody else receives
  // anything meanwhile.
  const std::size_t listed = clients.size();
  ASSERT_TRUE(Settle(start, 500ms, 20s)) << "the server never went quiet after the join";
  ASSERT_EQ(clients.size(), listed) << "a client was closed after the load";
  for (const auto& client : clients) {
    client->keep = true;
    client->ClearReceived();
  }
  int reached = 0;
  int addressed = 0;
  const auto ringDeadline = Clock::now() + 60s;  // bounds the whole round when deliveries fail
  for (std::size_t i = SteadyCount; i < clients.size(); ++i) {
    LoadClient& target = *clients[i];
    if (target.nick == mute_ || target.renamed) continue;
    ++addressed;
    first.Send(PrivateTextCommand(0, target.nick, "para " + target.nick));
    const std::string expected = PrivateTextOut(InitialNick(0), "para " + target.nick);
    const std::string got =
        target.ReadExpected(expected, std::min(Remaining(ringDeadline), 3000ms));
    if (got == expected) ++reached;
    EXPECT_EQ(Hex(got), Hex(expected)) << "to " << target.nick << " at " << i;
  }
  ASSERT_TRUE(Settle(start, 300ms, 10s));
  for (const auto& client : clients) {
    EXPECT_EQ(Hex(client->Received()), "") << "stray bytes to " << client->nick;
  }
  std::cout << "soak: " << reached << " of " << addressed
            << " clients with their join nick reached by it after the load\n";

  const long residentKiB = server.ResidentKiB();
  std::cout << "soak: " << count << " clients after " << LoadSeconds() << " s of load; "
            << measures.commands << " commands (" << measures.bytesTaken << " of "
            << measures.bytesOffered << " bytes taken by the sockets), " << received
            << " bytes received; " << measures.reconnects << " reconnects, "
            << measures.closedByServer << " closed by the server; closes: " << measures.closedPlain
            << " plain, " << measures.closedAfterLeave << " after C5, " << measures.resets
            << " resets, " << measures.resetsAfterLeave
            << " resets after C5; the client that never reads was "
            << (measures.muteDroppedAtS < 0
                    ? std::string("still connected")
                    : "closed by the server at " + std::to_string(measures.muteDroppedAtS) + " s")
            << "; joins done at " << joinedAtS << " s, quiet at " << loadedAtS << " s; VmRSS "
            << joinedKiB << " KiB after the joins, " << residentKiB << " KiB at the end\n";
  EXPECT_GT(residentKiB, 0);
  EXPECT_LT(residentKiB, ResidentLimitKiB);

  // Reports: only the conversion failures of the malformed traffic; no position outside the
  // list, which would mean registry and list out of step.
  long conversions = 0;
  for (const std::string& line : LogTexts(server.Stderr())) {
    if (IsExpectedWarning(line)) continue;
    if (line.starts_with("velmira-server: '") &&
        line.ends_with("' is not a valid integer value.")) {
      ++conversions;
    } else {
      ADD_FAILURE() << "unexpected report: " << line;
    }
  }
  std::cout << "soak: " << conversions << " conversion failures reported\n";
  EXPECT_GT(conversions, 0) << "the malformed traffic never reached the server";

  EXPECT_EQ(server.StopWith(SIGTERM), 0);
}

TEST_F(SoakTest, TermSignalUnderLoadClosesEveryConnectionAndExitsZero) {
  for (int i = 0; i < 20; ++i) {
    auto client = std::make_unique<LoadClient>(server.Port());
    ASSERT_TRUE(client->Open());
    client->nick = InitialNick(i);
    client->Send(JoinCommand(client->nick, "n", "p"));
    ASSERT_TRUE(Receives(*client, SlotAssign(i), 3s));
    clients.push_back(std::move(client));
  }
  // Everyone talks and only half of them read; a newcomer's join keeps the server in its pause
  // when the signal comes.
  Traffic traffic(7);
  const auto loadEnd = Clock::now() + 1500ms;
  while (Clock::now() < loadEnd) {
    const std::vector<std::string> nicks = Nicks();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      clients[i]->Send(traffic.Command(static_cast<int>(i), nicks, false));
      if (i % 2 == 0) clients[i]->Drain();
    }
    ::poll(nullptr, 0, 5);
  }
  LoadClient late(server.Port());
  late.Send(JoinCommand("late", "n", "p"));
  ::poll(nullptr, 0, 20);

  EXPECT_EQ(server.StopWith(SIGTERM), 0);
  const auto deadline = Clock::now() + 5s;
  for (const auto& client : clients) {
    EXPECT_TRUE(client->ClosedByPeer(Remaining(deadline))) << client->nick << " still open";
  }
  EXPECT_TRUE(late.ClosedByPeer(Remaining(deadline)));
  for (const std::string& line : LogTexts(server.Stderr())) {
    if (IsExpectedWarning(line)) continue;
    EXPECT_TRUE(line.starts_with("velmira-server: '") &&
                line.ends_with("' is not a valid integer value."))
        << "unexpected report: " << line;
  }
}

// Users who come and go while the others talk, for longer than the process tier runs them: every
// private text reaches exactly its addressee, also from users renumbered while their commands
// were on their way.
TEST(ChurnSoakTest, EveryPrivateTextReachesExactlyItsAddresseeWhileUsersComeAndGo) {
  for (unsigned run = 100; run < 104; ++run) {
    ServerProcess server;
    const support::ChurnReport report = support::RunChurn(
        server.Port(), {.runNumber = run, .steps = 100000, .budget = 5s, .maxUsers = 12});
    ASSERT_TRUE(report.faults.empty()) << "run " << run << ":\n"
                                       << report.faults.front() << "\n"
                                       << report.log;
    std::cout << "churn run " << run << ": " << report.steps << " steps, " << report.departures
              << " departures, " << report.privateTexts << " private texts, "
              << report.sentWithAnEarlierSlot << " commands with an earlier slot\n";
  }
}

}  // namespace
}  // namespace velmira::soak
