// A stateful fuzz target for the protocol core. Each input is a script of server events, played
// against the real handlers (HandleMessage, ClientConnected, ClientDisconnected, activation and
// deactivation of the registry, the moderation sends) over a connection list that behaves like
// the real connection layer. After every event the registry and the list must agree, and every
// byte string that went out must be a well-formed server message; anything else traps.
//
// Script, one event after another (an event byte is taken modulo 9; a script that ends inside
// an event ends there):
//
//   0  connect                 a client connects (ignored while inactive or with 100 listed)
//   1  message  k  len  bytes  one read event on connection k (modulo the count)
//   2  disconnect  k           connection k closes: its disconnect event, then it leaves the list
//   3  activate                the operator activates (again, if already active)
//   4  deactivate              every connection closes silently; the registry is emptied
//   5  moderation on           S13 with the current password to every connection
//   6  moderation off          S17 to every connection
//   7  password  len  bytes    a new moderator password, sent at once in S13
//   8  break  k                the next send to connection k fails hard: its disconnect event
//                              runs nested inside that send, and it leaves the list when the
//                              event ends (a peer that reset the connection)
//
// len is one byte; 0xFF announces two more bytes, the length in big-endian order.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ConnectionEvents.h"
#include "protocol/Dispatcher.h"
#include "protocol/Failure.h"
#include "protocol/IntegerConversion.h"
#include "protocol/MessageFields.h"
#include "protocol/ServerMessages.h"
#include "protocol/ServerPorts.h"
#include "protocol/UserRegistry.h"
#include "protocol/Wire.h"

namespace velmira {
namespace {

constexpr int ConnectionLimit = 100;  // what the connection layer holds at most
constexpr std::string_view DefaultPassword = "brumal";

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

void Require(bool holds, const char* what) {
  if (!holds) Violation(what);
}

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsDecimal(std::string_view text) { return IsDigits(text) && (text == "0" || text[0] != '0'); }

// Code text in decimal without sign or leading zeros, CodeSeparator, then a payload that fits
// the layouts whose shape does not depend on client bytes.
void RequireWellFormed(std::string_view message) {
  const auto separator = message.find(CodeSeparator);
  Require(separator != std::string_view::npos, "server message without a code separator");
  const std::string_view codeText = message.substr(0, separator);
  Require(IsDecimal(codeText) && codeText.size() <= 2, "server message code is not decimal");
  const int code = std::stoi(std::string(codeText));
  static constexpr std::array<int, 18> ServerCodes = {2,  3,  4,  5,  6,  7,  8,  10, 11,
                                                      12, 13, 14, 15, 16, 17, 19, 20, 21};
  Require(std::find(ServerCodes.begin(), ServerCodes.end(), code) != ServerCodes.end(),
          "server message with a code the server never sends");
  const std::string_view payload = message.substr(separator + 1);
  switch (code) {
    case CodeSlotAssign: {
      const auto section = payload.find(SectionSeparator);
      Require(section != std::string_view::npos && IsDecimal(payload.substr(0, section)),
              "S5 is not slot § password");
      Require(std::stoi(std::string(payload.substr(0, section))) < MaxSlots,
              "S5 names a slot outside 0..99");
      break;
    }
    case CodeUserLeft: {
      const auto section = payload.find(SectionSeparator);
      Require(section != std::string_view::npos && IsDecimal(payload.substr(0, section)) &&
                  IsDecimal(payload.substr(section + 1)),
              "S10 is not slot § count");
      break;
    }
    case CodeNickList:
      Require(!payload.empty() && payload.back() == SectionSeparator,
              "S4 does not end with § after its last nick");
      break;
    case CodeModerationOff:
    case CodeBareNoticeOut:
      Require(payload.empty(), "S17 or S21 carries a payload");
      break;
    default:
      break;
  }
}

struct Listed {
  ConnectionId id;
  bool breakOnSend = false;  // the next send fails hard
  bool failed = false;       // a send failed: nothing more goes out
  bool closing = false;      // its disconnect event ran; leaves the list when the event ends
  bool heardFrom = false;    // it has received a message
};

class Server;

// The list of open connections, as the connection layer keeps it: order of acceptance, closed
// connections leave only when the event ends, a failed send closes with a nested disconnect.
class ScriptedConnections : public ConnectionList {
 public:
  explicit ScriptedConnections(Server& server) : server_(server) {}

  int Count() const override { return static_cast<int>(listed.size()); }
  int PositionOf(ConnectionId connection) const override {
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (listed[i].id == connection) return static_cast<int>(i);
    }
    return -1;
  }
  void Send(int position, std::string_view message) override;

  std::vector<Listed> listed;

 private:
  Server& server_;
};

class QuietUserListView : public UserListView {
 public:
  void ClearColumn(UserColumn) override {}
  void AppendToColumn(UserColumn, std::string_view) override {}
  void ShowConnectionCount(std::string_view) override {}
};

class NoPause : public Pause {
 public:
  void Sleep(std::chrono::milliseconds) override {}
};

class Server {
 public:
  Server() {
    ResetRegistry();
    RegistryActivated(DefaultPassword, false);
  }
  ~Server() { ResetRegistry(); }

  // One event: a Failure ends it and is reported (checked for its text here); connections
  // closed during it leave the list at its end.
  void RunEvent(const std::function<void()>& action) {
    ++depth_;
    try {
      action();
    } catch (const Failure& failure) {
      const std::string& text = failure.Text();
      Require(text.ends_with("' is not a valid integer value") ||
                  text.starts_with("List index out of bounds ("),
              "a failure report with an unexpected text");
    }
    --depth_;
    if (depth_ == 0) {
      std::erase_if(connections.listed, [](const Listed& c) { return c.closing; });
    }
  }

  void Connect() {
    if (!active_ || connections.Count() >= ConnectionLimit) return;
    connections.listed.push_back({nextId_++});
    const ConnectionId id = connections.listed.back().id;
    RunEvent([&] { ClientConnected(ports, id); });
  }

  void Message(std::size_t k, std::string_view bytes) {
    if (connections.listed.empty()) return;
    const ConnectionId from = connections.listed[k % connections.listed.size()].id;
    if (MembershipOf(from) != Membership::Connected && IsJoin(bytes)) rejoined_ = true;
    RunEvent([&] { HandleMessage(ports, bytes, from); });
  }

  void Disconnect(std::size_t k) {
    if (connections.listed.empty()) return;
    Listed& closing = connections.listed[k % connections.listed.size()];
    closing.closing = true;
    const ConnectionId id = closing.id;
    RunEvent([&] { ClientDisconnected(ports, id); });
  }

  void Break(std::size_t k) {
    if (connections.listed.empty()) return;
    connections.listed[k % connections.listed.size()].breakOnSend = true;
  }

  void Activate() {
    if (!active_) rejoined_ = false;  // a fresh start: NextSlot is 0 again
    RegistryActivated(DefaultPassword, active_);
    active_ = true;
  }

  void Deactivate() {
    connections.listed.clear();  // closed last to first, without events
    RegistryDeactivated(lists);
    active_ = false;
  }

  void Moderation(bool on) {
    RunEvent([&] {
      SendToAll(ports, on ? ModerationOnMessage(ModeratorPassword) : ModerationOffMessage());
    });
  }

  void ChangePassword(std::string_view password) {
    RunEvent([&] {
      ModeratorPassword = password;
      SendToAll(ports, ModerationOnMessage(ModeratorPassword));
    });
  }

  // Runs inside a send that fails: the disconnect event, nested, with the connection listed.
  void FailSend(Listed& connection) {
    connection.failed = true;
    if (connection.closing) return;  // already closing: no second disconnect event
    connection.closing = true;
    ClientDisconnected(ports, connection.id);
  }

  void CheckInvariants() const {
    Require(NextSlot >= 0 && NextSlot <= MaxSlots, "NextSlot outside 0..100");
    Require(connections.Count() <= ConnectionLimit, "more than 100 connections listed");
    Require(ConnectionCount == connections.Count(),
            "ConnectionCount differs from the number of listed connections");
    if (!active_ || rejoined_) return;
    // Occupied slots 0..NextSlot-1 belong to the listed connections that joined. One that left
    // with C5 and has not closed yet gives its slot up either at once or when it closes, never
    // half: NextSlot counts every joined connection, and either all such leavers or none.
    const auto count = [&](Membership membership) {
      return std::count_if(connections.listed.begin(), connections.listed.end(),
                           [&](const Listed& c) { return MembershipOf(c.id) == membership; });
    };
    const auto joined = count(Membership::Joined);
    const auto leavers = count(Membership::Left);
    Require(NextSlot == joined || NextSlot == joined + leavers,
            "occupied slots differ from the connections that joined");
    // Each joined connection holds its own occupied slot.
    std::array<bool, MaxSlots> held{};
    for (const Listed& c : connections.listed) {
      if (MembershipOf(c.id) != Membership::Joined) continue;
      const auto slot = JoinedSlotOf(c.id);
      Require(slot && *slot >= 0 && *slot < NextSlot, "a joined connection holds no occupied slot");
      Require(!held[static_cast<std::size_t>(*slot)], "two joined connections hold one slot");
      held[static_cast<std::size_t>(*slot)] = true;
    }
  }

  ScriptedConnections connections{*this};
  QuietUserListView lists;
  NoPause pause;
  ServerPorts ports{connections, lists, pause};

 private:
  // A message that the dispatcher hands to Join.
  static bool IsJoin(std::string_view bytes) {
    const auto separator = FindSeparator(bytes, CodeSeparator);
    if (!separator) return false;
    const auto code = TryStrToInt(CutField(bytes, 1, *separator - 1));
    return code && *code == CodeJoin;
  }

  bool active_ = true;
  bool rejoined_ = false;  // a connection joined twice: slots and joins no longer pair up
  int depth_ = 0;
  ConnectionId nextId_ = 1;
};

void ScriptedConnections::Send(int position, std::string_view message) {
  if (position < 0 || position >= Count()) Violation("send to a position outside the list");
  Listed& connection = listed[static_cast<std::size_t>(position)];
  if (connection.failed) return;  // nothing more goes out on it
  RequireWellFormed(message);
  if (!connection.heardFrom) {
    // The connect event's S5 comes first. It names the connection's position, or the position
    // it will have once the listed connections that left with C5 have closed.
    connection.heardFrom = true;
    const auto leavers = std::count_if(listed.begin(), listed.end(), [](const Listed& c) {
      return MembershipOf(c.id) == Membership::Left;
    });
    bool named = false;
    for (auto number = position - leavers; number <= position; ++number) {
      named = named || message == SlotAssignMessage(static_cast<int>(number), ModeratorPassword);
    }
    Require(named, "the first message to a connection is not S5 with its position");
  }
  if (connection.breakOnSend) server_.FailSend(connection);
}

// Reads the script.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Byte(std::uint8_t& out) {
    if (at_ >= size_) return false;
    out = data_[at_++];
    return true;
  }
  bool Bytes(std::string_view& out) {
    std::uint8_t first;
    if (!Byte(first)) return false;
    std::size_t length = first;
    if (first == 0xFF) {
      std::uint8_t high, low;
      if (!Byte(high) || !Byte(low)) return false;
      length = std::size_t{high} << 8 | low;
    }
    length = std::min(length, size_ - at_);
    out = std::string_view(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace
}  // namespace velmira

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmira;
  Server server;
  Script script(data, size);
  std::uint8_t event;
  while (script.Byte(event)) {
    std::uint8_t k = 0;
    std::string_view bytes;
    switch (event % 9) {
      case 0:
        server.Connect();
        break;
      case 1:
        if (!script.Byte(k) || !script.Bytes(bytes)) return 0;
        server.Message(k, bytes);
        break;
      case 2:
        if (!script.Byte(k)) return 0;
        server.Disconnect(k);
        break;
      case 3:
        server.Activate();
        break;
      case 4:
        server.Deactivate();
        break;
      case 5:
        server.Moderation(true);
        break;
      case 6:
        server.Moderation(false);
        break;
      case 7:
        if (!script.Bytes(bytes)) return 0;
        server.ChangePassword(bytes);
        break;
      case 8:
        if (!script.Byte(k)) return 0;
        server.Break(k);
        break;
    }
    server.CheckInvariants();
  }
  return 0;
}
