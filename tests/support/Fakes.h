// Recording fakes of the ports the protocol core reaches, and the messages they record as
// deliveries to compare whole.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/ConnectionEvents.h"
#include "protocol/Dispatcher.h"
#include "protocol/Failure.h"
#include "protocol/Interfaces.h"
#include "protocol/UserRegistry.h"
#include "support/Printing.h"
#include "support/WireMessages.h"

namespace velmira::support {

// One message sent, with the time of the fake clock when it was handed over and the gap it was
// asked to wait behind the message before it (0 for a plain send).
struct SentMessage {
  int position;
  std::string bytes;
  long atMs;
  long gapMs = 0;
};

class FakeClock {
 public:
  long nowMs = 0;
};

// A list of connections by id, in order of acceptance; records every send per position.
class FakeConnectionList : public ConnectionList {
 public:
  explicit FakeConnectionList(FakeClock& clock) : clock_(clock) {}

  // Appends a connection and returns its id (ids start at 1 and are never reused).
  ConnectionId Add() {
    ids.push_back(nextId_++);
    return ids.back();
  }
  // Removes a connection from the list, as the connection layer does after its event.
  void Remove(ConnectionId id) { std::erase(ids, id); }

  int Count() const override { return static_cast<int>(ids.size()); }
  int PositionOf(ConnectionId connection) const override {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == connection) return static_cast<int>(i);
    }
    return -1;
  }
  ConnectionId ConnectionAt(int position) const override {
    return ids.at(static_cast<std::size_t>(position));
  }
  void Send(int position, std::string_view message) override {
    sent.push_back({position, std::string(message), clock_.nowMs});
    if (onSend) onSend(position);
  }
  // Recorded as handed over now, with its gap; the connection layer makes it wait.
  void SendAfter(int position, std::string_view message, std::chrono::milliseconds gap) override {
    sent.push_back({position, std::string(message), clock_.nowMs, static_cast<long>(gap.count())});
    if (onSend) onSend(position);
  }
  void Move(ConnectionId connection, int position) override {
    std::erase(ids, connection);
    ids.insert(ids.begin() + position, connection);
  }

  // Every message sent that asked for a gap, as {gap in ms, bytes}.
  std::vector<std::pair<long, std::string>> Waited() const {
    std::vector<std::pair<long, std::string>> out;
    for (const auto& m : sent) {
      if (m.gapMs > 0) out.emplace_back(m.gapMs, m.bytes);
    }
    return out;
  }

  // Every message sent to one position, in order.
  std::vector<std::string> SentTo(int position) const {
    std::vector<std::string> out;
    for (const auto& m : sent) {
      if (m.position == position) out.push_back(m.bytes);
    }
    return out;
  }

  std::vector<ConnectionId> ids;
  std::vector<SentMessage> sent;
  // Called after each recorded send: lets a test make a send fail and nest a disconnect.
  std::function<void(int position)> onSend;

 private:
  FakeClock& clock_;
  ConnectionId nextId_ = 1;
};

// What the handlers tell the server beside its log, each with how many messages had been sent
// when it came.
class RecordingEvents : public ChatEvents {
 public:
  explicit RecordingEvents(const FakeConnectionList& connections) : connections_(connections) {}
  void PublicTextRelayed(std::string_view text) override { relayed.emplace_back(text); }
  void JoinAnswered(ConnectionId connection) override {
    answered.emplace_back(connection, connections_.sent.size());
  }

  std::vector<std::string> relayed;
  std::vector<std::pair<ConnectionId, std::size_t>> answered;

 private:
  const FakeConnectionList& connections_;
};

// The three lists and the counter caption, as the window would show them.
class FakeUserListView : public UserListView {
 public:
  void ClearColumn(UserColumn column) override { Column(column).clear(); }
  void AppendToColumn(UserColumn column, std::string_view text) override {
    Column(column).emplace_back(text);
  }
  void ShowConnectionCount(std::string_view caption) override { counter = caption; }

  std::vector<std::string>& Column(UserColumn column) {
    switch (column) {
      case UserColumn::Name:
        return names;
      case UserColumn::Nick:
        return nicks;
      case UserColumn::Pc:
        return pcs;
    }
    return names;
  }

  std::vector<std::string> names, nicks, pcs;
  std::string counter = "0 ";
};

// A fresh registry and a set of fakes wired as the server wires the real ports.
struct ProtocolFixture {
  ProtocolFixture() { ResetRegistry(); }
  ~ProtocolFixture() { ResetRegistry(); }
  FakeClock clock;
  FakeConnectionList connections{clock};
  FakeUserListView lists;
  ProtocolInterfaces ports{connections, lists};

  // A client connects: it is appended to the list, then its connect event runs.
  ConnectionId Connect() {
    const ConnectionId id = connections.Add();
    ClientConnected(ports, id);
    return id;
  }
  // A client closes: its disconnect event runs while it is still listed, then it leaves the list.
  void Disconnect(ConnectionId id) {
    ClientDisconnected(ports, id);
    connections.Remove(id);
  }
  // One read event on `id`: the bytes are handled as one message.
  void Receive(ConnectionId id, std::string_view bytes) { HandleMessage(ports, bytes, id); }
  // A client connects and joins as `nick`, with the full name "<nick> name" and the PC name
  // "PC-<nick>".
  ConnectionId ConnectAndJoin(const std::string& nick);
};

// One message as a connection received it: the position it was sent to and its bytes.
struct Delivery {
  int position;
  std::string bytes;
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

// How a failing comparison shows a delivery: its position and its bytes in hex.
inline void PrintTo(const Delivery& delivery, std::ostream* out) {
  *out << "{to " << delivery.position << ": " << Hex(delivery.bytes) << "}";
}

// Every message sent so far, in the order of sending.
inline std::vector<Delivery> Deliveries(const FakeConnectionList& connections) {
  std::vector<Delivery> out;
  for (const auto& m : connections.sent) out.push_back({m.position, m.bytes});
  return out;
}

// The same message to each position from 0 to count - 1, in that order: what a broadcast sends.
inline std::vector<Delivery> ToEveryPosition(int count, const std::string& bytes) {
  std::vector<Delivery> out;
  for (int position = 0; position < count; ++position) out.push_back({position, bytes});
  return out;
}

// One message to one position: what an addressed command sends.
inline std::vector<Delivery> To(int position, std::string bytes) {
  return {{position, std::move(bytes)}};
}

// No message to anyone.
inline const std::vector<Delivery> Nothing;

// Users and connections set up directly instead of by joins: slot i holds nicks[i] and NextSlot
// is the number of nicks; `connections` connections are listed. More connections than nicks:
// the rest never joined. Fewer: the registry and the list are out of step.
struct Room {
  std::vector<std::string> nicks;
  int connections;
};

inline void SeatRoom(ProtocolFixture& fixture, const Room& room) {
  const int joined = static_cast<int>(room.nicks.size());
  for (int position = 0; position < room.connections; ++position) {
    const ConnectionId id = fixture.connections.Add();
    SetMembership(id, position < joined ? Membership::Joined : Membership::Connected, position);
  }
  for (int slot = 0; slot < joined && slot < MaxSlots; ++slot)
    NickTable[slot] = room.nicks[static_cast<std::size_t>(slot)];
  NextSlot = joined;
  ConnectionCount = static_cast<std::uint8_t>(room.connections);
}

// Nicks "U0" to "U<count - 1>", one per slot: a room with two-digit slots.
inline std::vector<std::string> NumberedNicks(int count) {
  std::vector<std::string> nicks;
  for (int slot = 0; slot < count; ++slot) nicks.push_back("U" + std::to_string(slot));
  return nicks;
}

// Runs `action` and returns the text of the Failure it raised, or "" when it raised none.
inline std::string FailureTextOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Failure& failure) {
    return failure.Text();
  }
  return "";
}

inline ConnectionId ProtocolFixture::ConnectAndJoin(const std::string& nick) {
  const ConnectionId id = Connect();
  Receive(id, JoinCommand(nick, nick + " name", "PC-" + nick));
  return id;
}

}  // namespace velmira::support
