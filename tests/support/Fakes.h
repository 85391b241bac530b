// Recording fakes of the ports the protocol core reaches, and a printer that shows bytes as hex.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ServerPorts.h"
#include "protocol/UserRegistry.h"

namespace velmira::testing {

// Bytes as hex pairs, e.g. "31 31 F4 F4 33": what a failing comparison prints.
std::string Hex(std::string_view bytes);

// One message sent, with the time of the fake clock (milliseconds of recorded pauses).
struct SentMessage {
  int position;
  std::string bytes;
  long atMs;
};

class FakeClock {
 public:
  long nowMs = 0;
};

class FakePause : public Pause {
 public:
  explicit FakePause(FakeClock& clock) : clock_(clock) {}
  void Sleep(std::chrono::milliseconds duration) override {
    pauses.push_back(duration.count());
    clock_.nowMs += duration.count();
  }
  std::vector<long> pauses;

 private:
  FakeClock& clock_;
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
  void Send(int position, std::string_view message) override {
    sent.push_back({position, std::string(message), clock_.nowMs});
    if (onSend) onSend(position);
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
      case UserColumn::Name: return names;
      case UserColumn::Nick: return nicks;
      case UserColumn::Pc: return pcs;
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
  FakePause pause{clock};
  ServerPorts ports{connections, lists, pause};
};

}  // namespace velmira::testing

namespace velmira::testing {
inline std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}
}  // namespace velmira::testing
