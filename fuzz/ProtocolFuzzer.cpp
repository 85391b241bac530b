// A stateful fuzz target for the protocol core. Each input is a script of server events, played
// against the real handlers (HandleMessage, ClientConnected, ClientDisconnected, activation and
// deactivation of the registry, the moderation sends) over a connection list that behaves like
// the real connection layer: the order of acceptance with the moves the core asks for, closed
// connections that leave the list when their event ends, a failed send that closes with a nested
// disconnect, and a line of waiting messages per connection (the connection layer's own
// WaitingSends) driven by a virtual clock. A read is cut into commands as the server cuts it, each
// command an event of its own. Anything below that does not hold traps.
//
// After every event (a connection-layer event at depth 0, an operator action, a script step):
//   - ConnectionCount is the number of listed connections, at most 100; NextSlot is in 0..100;
//   - the joined users stand at positions 0..NextSlot-1, each at the position of its own slot,
//     and every connection that holds no slot stands behind them;
//   - each joined user was last told (S5) the slot it holds; for every listed connection the
//     number the registry notes as told is the one of the last S5 handed over for it;
//   - no two joined users hold the same nick (a..z folded);
//   - what the connection layer holds for a connection is exactly what was handed to it and has
//     not gone out yet; a closed connection leaves nothing behind in the registry.
// On every message:
//   - it is a well-formed server message, sent to a position inside the list;
//   - the first message a connection receives is the S5 of its connect event, naming its place;
//   - S4 (only to the joiner) is handed over with a 100 ms pause and S7 with 10 ms, and nothing
//     else waits; S7 comes right after its S6, at least 10 ms later, with nothing in between;
//   - messages to one connection go out in the order they were handed over, never before their
//     deadline, and none is held past it while the timer fires on time;
//   - a command acts for the connection it came on, whichever of its numbers it wrote: a sender
//     label (S8, S12, S14, S15, S16, S19, S20) is the reader's own nick or an anonymous or blank
//     label, and an S11 that names a slot in decimal names the reader's.
// Only the reader moves (a joiner forward, a leaver back), and only within the list.
//
// Script, one event after another (an event byte is taken modulo 11; a script that ends inside
// an event ends there):
//
//   0  connect                 a client connects (ignored while inactive or with 100 listed)
//   1  message  k  len  bytes  one read on connection k (modulo the count), cut into commands
//   2  disconnect  k           connection k closes: its disconnect event, then it leaves the list
//   3  activate                the operator activates (again, if already active)
//   4  deactivate              every connection closes silently; the registry is emptied and
//                              every waiting message is dropped
//   5  moderation on           S13 with the current password to every connection
//   6  moderation off          S17 to every connection
//   7  password  len  bytes    a new moderator password, sent at once in S13
//   8  break  k                the next message that goes out to connection k fails hard: its
//                              disconnect event runs nested inside that send, and it leaves the
//                              list when the event ends (a peer that reset the connection)
//   9  time  ms                ms (one byte) pass; the deadline timer fires at every deadline on
//                              the way, and each message it lets go is an event of its own
//  10  busy  ms                ms pass while the server is busy: the timer fires late, at the
//                              next time event
//
// len is one byte; 0xFF announces two more bytes, the length in big-endian order.
//
// A client's slot is checked as the core hands S5 to the connection layer, not as the client
// reads it: a line keeps its order, so the last S5 handed over is the last one the client will
// read, though it may still wait behind a nick list.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/WaitingSends.h"
#include "protocol/ConnectionEvents.h"
#include "protocol/Dispatcher.h"
#include "protocol/Failure.h"
#include "protocol/Interfaces.h"
#include "protocol/ReadSplitter.h"
#include "protocol/ServerMessages.h"
#include "protocol/ServerShapes.h"
#include "protocol/UserRegistry.h"
#include "protocol/Wire.h"

namespace velmira {
namespace {

using Clock = WaitingSends::Clock;
using std::chrono::milliseconds;

constexpr int ConnectionLimit = 100;  // what the connection layer holds at most
constexpr std::string_view DefaultPassword = "brumal";
constexpr milliseconds NickListGap{100};  // a joiner's S4 waits this long
constexpr milliseconds ProfilePcGap{10};  // S7 waits this long behind S6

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
  Require(IsServerCode(code), "server message with a code the server never sends");
  const std::string_view payload = message.substr(separator + 1);
  Require(PayloadFits(code, payload), "server message payload does not fit its shape");
  // Stricter than a client's reading: no leading zeros, slots within the registry, a nick list
  // that is never empty.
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
    default:
      break;
  }
}

int CodeOf(std::string_view message) {
  return std::stoi(std::string(message.substr(0, message.find(CodeSeparator))));
}

// The slot number of a well-formed S5.
int SlotNamed(std::string_view slotAssign) {
  const auto start = slotAssign.find(CodeSeparator) + 1;
  return std::stoi(
      std::string(slotAssign.substr(start, slotAssign.find(SectionSeparator) - start)));
}

// A message that waits in a connection's line, as the fuzzer expects the connection layer to
// hold it.
struct Waiting {
  std::string bytes;
  Clock::time_point handedAt;
  Clock::duration gap;
  bool startsLine;  // nothing waited when it was handed over: its gap counts from then
};

struct Listed {
  ConnectionId id;
  bool breakOnSend = false;    // the next message that goes out fails hard
  bool failed = false;         // a send failed: nothing more goes out
  bool closing = false;        // its disconnect event ran; leaves the list when the event ends
  bool heardFrom = false;      // it has received a message
  int handedSlot = -1;         // the number of the last S5 handed over for it
  int lastCode = -1;           // the code of the last message it received
  Clock::time_point lastAt{};  // when it received that message
  std::deque<Waiting> line{};  // what waits for it, in order
};

class Server;

// The list of open connections, as the connection layer keeps it: order of acceptance changed
// only by moves, closed connections leave only when the event ends, a failed send closes with a
// nested disconnect, and a message that must wait (or that is sent while others wait) goes into
// the connection's line.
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
  ConnectionId ConnectionAt(int position) const override {
    Require(position >= 0 && position < Count(), "ConnectionAt outside the list");
    return listed[static_cast<std::size_t>(position)].id;
  }
  void Send(int position, std::string_view message) override;
  void SendAfter(int position, std::string_view message, milliseconds gap) override;
  void Move(ConnectionId connection, int position) override;

  Listed* Find(ConnectionId connection) {
    const int position = PositionOf(connection);
    return position < 0 ? nullptr : &listed[static_cast<std::size_t>(position)];
  }

  std::vector<Listed> listed;
  WaitingSends waiting;

 private:
  Server& server_;
};

class QuietUserListView : public UserListView {
 public:
  void ClearColumn(UserColumn) override {}
  void AppendToColumn(UserColumn, std::string_view) override {}
  void ShowConnectionCount(std::string_view) override {}
};

// The parts of a cut read follow one another and together are the read.
void RequireCut(std::string_view read, const std::vector<std::string_view>& parts) {
  Require(!parts.empty(), "a read cut into no commands");
  const char* at = read.data();
  for (const std::string_view part : parts) {
    Require(part.data() == at, "the commands of a read do not follow one another");
    at += part.size();
  }
  Require(at == read.data() + read.size(), "the commands of a read are not the whole read");
}

class Server {
 public:
  Server() {
    ResetRegistry();
    RegistryActivated(DefaultPassword, false);
  }
  ~Server() { ResetRegistry(); }

  Clock::time_point Now() const { return now_; }
  ConnectionId Reader() const { return reader_; }

  // One event: a Failure ends it and is reported (checked for its text here); connections
  // closed during it leave the list, with whatever waited for them, at its end, and the
  // invariants must hold again.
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
    if (depth_ > 0) return;
    for (const Listed& c : connections.listed) {
      if (!c.closing) continue;
      connections.waiting.Drop(c.id);
      RequireForgotten(c.id);
    }
    std::erase_if(connections.listed, [](const Listed& c) { return c.closing; });
    CheckInvariants();
  }

  void Connect() {
    if (!active_ || connections.Count() >= ConnectionLimit) return;
    connections.listed.push_back({nextId_++});
    const ConnectionId id = connections.listed.back().id;
    RunEvent([&] { ClientConnected(ports, id); });
  }

  // One read: cut as the server cuts it, by the reader's numbers, and each command handled as an
  // event of its own until one of them closes the reader.
  void Message(std::size_t k, std::string_view bytes) {
    if (connections.listed.empty()) return;
    const ConnectionId from = connections.listed[k % connections.listed.size()].id;
    const auto parts = SplitMergedCommands(bytes, ToldSlotOf(from).value_or(-1),
                                           EarlierToldSlotOf(from).value_or(-1));
    RequireCut(bytes, parts);
    reader_ = from;
    for (const std::string_view part : parts) {
      if (connections.PositionOf(from) < 0) break;
      // A connection that never joined acts for its position, which holds no user.
      readerSlot_ = MembershipOf(from) == Membership::Connected
                        ? std::optional<int>(connections.PositionOf(from))
                        : JoinedSlotOf(from);
      readerNick_ = JoinedSlotOf(from) ? NickTable[*readerSlot_] : std::string();
      RunEvent([&] { HandleMessage(ports, part, from); });
    }
    reader_ = 0;
  }

  // Whatever names its sender names the reader, as the reader stood when its command was taken.
  void RequireActsForReader(std::string_view message) const {
    if (reader_ == 0) return;
    const int code = CodeOf(message);
    const std::string_view payload = message.substr(message.find(CodeSeparator) + 1);
    const auto labelled = [&](char after, std::initializer_list<std::string_view> others) {
      if (payload.starts_with(readerNick_ + after)) return true;
      return std::any_of(others.begin(), others.end(), [&](std::string_view label) {
        return payload.starts_with(std::string(label) + after);
      });
    };
    const auto whole = [&](std::initializer_list<std::string_view> others) {
      return payload == readerNick_ ||
             std::find(others.begin(), others.end(), payload) != others.end();
    };
    switch (code) {
      case CodePrivateTextOut:
        Require(labelled(GraveSeparator, {}), "S8 labelled with another user's nick");
        break;
      case CodeSignedTextOut:
      case CodeSignedTextAltOut:
        Require(labelled(SectionSeparator, {}), "S19 or S20 labelled with another user's nick");
        break;
      case CodeDirectTextOut:
        Require(labelled(SectionSeparator, {AnonymousDirectLabel, BlankLabel}),
                "S12 labelled with another user's nick");
        break;
      case CodeSignedBroadcastOut:
        Require(labelled(SectionSeparator, {AnonymousLabel}),
                "S15 labelled with another user's nick");
        break;
      case CodeSenderNoticeOut:
      case CodeBlankableNoticeOut:
        Require(whole({AnonymousLabel, BlankLabel}),
                "S14 or S16 labelled with another user's nick");
        break;
      case CodeNickChanged: {
        // "11ô" ô slot § nick, where the command wrote its code in plain digits.
        const auto section = payload.find(SectionSeparator);
        if (payload.empty() || payload[0] != CodeSeparator || section == std::string_view::npos) {
          break;
        }
        const std::string_view slot = payload.substr(1, section - 1);
        if (!IsDigits(slot) || slot.size() > 3) break;
        Require(readerSlot_ && std::stoi(std::string(slot)) == *readerSlot_,
                "S11 names another slot than the reader's");
        break;
      }
      default:
        break;
    }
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
    RegistryActivated(DefaultPassword, active_);
    active_ = true;
  }

  void Deactivate() {
    connections.waiting.DropAll();
    std::vector<Listed> closed;
    closed.swap(connections.listed);  // closed last to first, without events
    RegistryDeactivated(lists);
    for (const Listed& c : closed) RequireForgotten(c.id);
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

  // Time passes with the deadline timer firing at each deadline on the way; whatever it lets go
  // goes out message by message, each in an event of its own.
  void TimePasses(milliseconds elapsed) {
    const Clock::time_point until = now_ + elapsed;
    for (auto due = connections.waiting.NextDeadline(); due && *due <= until;
         due = connections.waiting.NextDeadline()) {
      now_ = std::max(now_, *due);
      // The protocol sends no texts of the server's own: every message is the wire's.
      connections.waiting.Release(
          now_, [this](ConnectionId id, std::string_view message, MessageKind /*kind*/) {
            RunEvent([&] { GoOut(id, message); });
          });
    }
    now_ = until;
    // The timer lets nothing wait past its time.
    for (const Listed& c : connections.listed) {
      if (!c.line.empty()) Require(Due(c) > now_, "a message waits past its deadline");
    }
  }

  // Time passes while the server is busy: the timer fires only at the next time event.
  void Busy(milliseconds elapsed) { now_ += elapsed; }

  // A message reaches the connection: either at once or released from its line.
  void Deliver(Listed& connection, std::string_view message, Clock::time_point due) {
    Require(now_ >= due, "a message went out before its deadline");
    const int code = CodeOf(message);
    if (!connection.heardFrom) {
      // The connect event's S5 comes first, and names the newcomer's position: the last one.
      connection.heardFrom = true;
      const int position = connections.PositionOf(connection.id);
      Require(position == connections.Count() - 1 &&
                  message == SlotAssignMessage(position, ModeratorPassword),
              "the first message to a connection is not S5 with its position");
    }
    if (connection.lastCode == CodeProfileName) {
      Require(code == CodeProfilePc, "a message came between S6 and its S7");
    }
    if (code == CodeProfilePc) {
      Require(connection.lastCode == CodeProfileName && now_ - connection.lastAt >= ProfilePcGap,
              "S7 did not come 10 ms after its S6");
    }
    connection.lastCode = code;
    connection.lastAt = now_;
    if (connection.breakOnSend) FailSend(connection);
  }

  // Runs inside a send that fails: the disconnect event, nested, with the connection listed.
  // Nothing more goes out to it, and what waited for it is dropped.
  void FailSend(Listed& connection) {
    connection.failed = true;
    connection.line.clear();
    connections.waiting.Drop(connection.id);
    if (connection.closing) return;  // already closing: no second disconnect event
    connection.closing = true;
    ClientDisconnected(ports, connection.id);
  }

  void CheckInvariants() const {
    Require(NextSlot >= 0 && NextSlot <= MaxSlots, "NextSlot outside 0..100");
    Require(connections.Count() <= ConnectionLimit, "more than 100 connections listed");
    Require(ConnectionCount == connections.Count(),
            "ConnectionCount differs from the number of listed connections");
    for (const Listed& c : connections.listed) {
      Require(!c.closing && !c.failed, "a closed connection is still listed after its event");
      Require(connections.waiting.Holds(c.id) == !c.line.empty(),
              "the connection layer holds other messages than were handed to it");
      Require(c.heardFrom && ToldSlotOf(c.id) == c.handedSlot,
              "the slot noted as told differs from the last S5 handed over");
    }
    if (!active_) return;
    // Joined users stand at positions 0..NextSlot-1, each at its own slot, and each was last
    // told that slot; every connection that holds no slot stands behind them.
    int joined = 0;
    for (int position = 0; position < connections.Count(); ++position) {
      const Listed& c = connections.listed[static_cast<std::size_t>(position)];
      const auto slot = JoinedSlotOf(c.id);
      Require(slot.has_value() == (MembershipOf(c.id) == Membership::Joined),
              "a joined connection holds no slot");
      if (!slot) continue;
      ++joined;
      Require(*slot == position && *slot < NextSlot, "a joined user does not stand at its slot");
      Require(c.handedSlot == *slot, "a joined user was last told another slot than its own");
    }
    Require(joined == NextSlot, "occupied slots differ from the joined connections");
    for (int slot = 0; slot < NextSlot; ++slot) {
      Require(!FindSlotByNick(NickTable[slot], slot), "two joined users hold the same nick");
    }
  }

  // A connection that has left the list holds no slot and no told number any more.
  static void RequireForgotten(ConnectionId connection) {
    Require(!JoinedSlotOf(connection) && !ToldSlotOf(connection),
            "the registry still knows a connection that has closed");
  }

  ScriptedConnections connections{*this};
  QuietUserListView lists;
  ProtocolInterfaces ports{connections, lists};

 private:
  // When the first message of a connection's line may go.
  Clock::time_point Due(const Listed& connection) const {
    const Waiting& head = connection.line.front();
    return (head.startsLine ? head.handedAt : connection.lastAt) + head.gap;
  }

  // The timer lets one waiting message go.
  void GoOut(ConnectionId id, std::string_view message) {
    Listed* connection = connections.Find(id);
    Require(connection != nullptr && !connection->failed && !connection->closing,
            "a message waited for a connection that has closed");
    Require(!connection->line.empty() && connection->line.front().bytes == message,
            "waiting messages went out in another order than they were handed over");
    const Clock::time_point due = Due(*connection);
    connection->line.pop_front();
    Deliver(*connection, message, due);
  }

  bool active_ = true;
  int depth_ = 0;
  ConnectionId nextId_ = 1;
  ConnectionId reader_ = 0;        // the connection whose read is being handled
  std::optional<int> readerSlot_;  // the slot the reader acted for when its command was taken
  std::string readerNick_;         // and the nick it held there
  Clock::time_point now_{};
};

void ScriptedConnections::Move(ConnectionId connection, int position) {
  const int from = PositionOf(connection);
  Require(from >= 0 && position >= 0 && position < Count(), "a move outside the list");
  Require(connection == server_.Reader(), "a connection moved that is not the reader");
  // The connections between the two places shift by one towards the gap it left.
  const auto begin = listed.begin();
  if (from < position) {
    std::rotate(begin + from, begin + from + 1, begin + position + 1);
  } else if (position < from) {
    std::rotate(begin + position, begin + from, begin + from + 1);
  }
}

void ScriptedConnections::Send(int position, std::string_view message) {
  Require(position >= 0 && position < Count(), "send to a position outside the list");
  Listed& connection = listed[static_cast<std::size_t>(position)];
  if (connection.failed) return;  // nothing more goes out on it
  RequireWellFormed(message);
  const int code = CodeOf(message);
  Require(code != CodeNickList && code != CodeProfilePc, "S4 or S7 sent without its pause");
  if (code == CodeSlotAssign) connection.handedSlot = SlotNamed(message);
  server_.RequireActsForReader(message);
  if (waiting.Holds(connection.id)) {
    // Behind what waits, in order.
    connection.line.push_back({std::string(message), server_.Now(), {}, false});
    waiting.Add(connection.id, message, {}, server_.Now());
    return;
  }
  Require(connection.line.empty(), "a message waits that the connection layer does not hold");
  server_.Deliver(connection, message, server_.Now());
}

void ScriptedConnections::SendAfter(int position, std::string_view message, milliseconds gap) {
  Require(position >= 0 && position < Count(), "send to a position outside the list");
  Listed& connection = listed[static_cast<std::size_t>(position)];
  if (connection.failed) return;
  RequireWellFormed(message);
  const int code = CodeOf(message);
  Require((code == CodeNickList && gap == NickListGap) ||
              (code == CodeProfilePc && gap == ProfilePcGap),
          "only S4 waits, 100 ms, and S7, 10 ms");
  if (code == CodeNickList) {
    Require(connection.id == server_.Reader() && MembershipOf(connection.id) == Membership::Joined,
            "S4 handed over for another connection than the joiner");
  }
  const bool startsLine = !waiting.Holds(connection.id);
  connection.line.push_back({std::string(message), server_.Now(), gap, startsLine});
  waiting.Add(connection.id, message, gap, server_.Now());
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
    switch (event % 11) {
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
      case 9:
        if (!script.Byte(k)) return 0;
        server.TimePasses(std::chrono::milliseconds{k});
        break;
      case 10:
        if (!script.Byte(k)) return 0;
        server.Busy(std::chrono::milliseconds{k});
        break;
    }
    // Every event run by the connection layer has been checked at its end; the operator's
    // activation and deactivation, and the script's own steps, are checked here.
    if (const int kind = event % 11; kind == 3 || kind == 4 || kind >= 8) server.CheckInvariants();
  }
  return 0;
}
