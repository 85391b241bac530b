// A stateful fuzz target for the connection layer's send scheduler, with no socket: a script of
// messages handed over, rounds submitted, and what the system takes of each send (all of it,
// part, nothing for now, or a hard failure), played against four connections.
//
// After every round, for every connection:
//   - what the system took is a prefix of the bytes handed over, and with what waits in its
//     queue and its fresh messages it makes up all of them (a failed connection takes nothing
//     more);
//   - a round carries at most one send for it, and it watches for writing exactly while bytes
//     wait in its queue.
// At the end every connection that did not fail is drained: it has taken all it was handed.
//
// Script (an event byte is taken modulo 5; a script that ends inside an event ends there):
//   0  send  k  len   a message of len bytes to connection k (modulo 4), as the layer hands it
//                     over: fresh when nothing waits in its queue, else behind the queue
//   1  take  k  n     the system takes at most n bytes of k's next send (0: would block)
//   2  fail  k        k's next send fails hard (EPIPE)
//   3  writable  k    k's socket is writable again: its queue goes on in the next round
//   4  submit         the round(s) of the event's end
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/SendScheduler.h"

namespace {

using velmira::BatchedSend;
using velmira::Connection;
using velmira::SendBatch;
using velmira::SendPath;
using velmira::SendScheduler;

constexpr std::size_t Connections = 4;

void Check(bool holds) {
  if (!holds) std::abort();
}

struct Peer {
  std::string handed;            // every byte handed over, in order
  std::string taken;             // what the system took
  std::optional<long> nextTake;  // what it takes of the next send (bytes or -errno)
  bool sentThisRound = false;
};

class ScriptedBatch : public SendBatch {
 public:
  explicit ScriptedBatch(std::array<Peer, Connections>& peers) : peers_(peers) {}
  void Submit(std::span<BatchedSend> sends) override {
    for (Peer& peer : peers_) peer.sentThisRound = false;
    for (BatchedSend& send : sends) {
      Peer& peer = peers_[index.at(send.fd)];
      Check(!peer.sentThisRound);
      peer.sentThisRound = true;
      long result = static_cast<long>(send.bytes.size());
      if (peer.nextTake) {
        result = *peer.nextTake >= 0 ? std::min(*peer.nextTake, result) : *peer.nextTake;
        if (result == 0) result = -EAGAIN;
        peer.nextTake.reset();
      }
      if (result > 0) peer.taken.append(send.bytes.substr(0, static_cast<std::size_t>(result)));
      send.result = result;
    }
  }
  SendPath Path() const override { return SendPath::Plain; }

  std::map<int, std::size_t> index;  // descriptor to connection

 private:
  std::array<Peer, Connections>& peers_;
};

void CheckAll(const std::array<Connection, Connections>& connections,
              const std::array<Peer, Connections>& peers) {
  for (std::size_t i = 0; i < Connections; ++i) {
    const Connection& connection = connections[i];
    const Peer& peer = peers[i];
    Check(peer.handed.starts_with(peer.taken));
    if (connection.failed) continue;
    Check(peer.taken.size() + connection.queue.Size() + connection.freshBytes ==
          peer.handed.size());
    Check(connection.watchWrite == !connection.queue.Empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<Peer, Connections> peers;
  auto owned = std::make_unique<ScriptedBatch>(peers);
  ScriptedBatch& batch = *owned;
  SendScheduler scheduler(std::move(owned));
  std::array<Connection, Connections> connections;
  for (std::size_t i = 0; i < Connections; ++i) {
    connections[i].id = i + 1;
    connections[i].fd.Reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    batch.index[connections[i].fd.Get()] = i;
  }
  const auto rewatch = [](Connection&) {};
  std::uint8_t counter = 0;
  std::size_t at = 0;
  const auto next = [&](std::uint8_t& byte) {
    if (at >= size) return false;
    byte = data[at++];
    return true;
  };
  std::uint8_t event = 0;
  std::uint8_t k = 0;
  std::uint8_t n = 0;
  while (next(event)) {
    if (event % 5 != 4 && !next(k)) break;
    Connection& connection = connections[k % Connections];
    Peer& peer = peers[k % Connections];
    switch (event % 5) {
      case 0: {
        if (!next(n) || n == 0) break;
        if (connection.failed) break;
        std::string message;
        for (std::uint8_t i = 0; i < n; ++i) message += static_cast<char>(counter++);
        peer.handed += message;
        if (connection.queue.Empty()) {
          scheduler.Take(connection, message);
        } else {
          connection.queue.Append(message);
        }
        break;
      }
      case 1:
        if (!next(n)) break;
        peer.nextTake = n;
        break;
      case 2:
        peer.nextTake = -EPIPE;
        break;
      case 3:
        if (!connection.failed && !connection.queue.Empty()) scheduler.MarkReady(connection);
        break;
      case 4:
        for (const auto& [id, error] : scheduler.Submit(rewatch)) {
          Check(error == EPIPE);
          Check(connections[id - 1].failed);
        }
        CheckAll(connections, peers);
        break;
    }
  }
  // Drained: every connection that did not fail takes all it was handed.
  scheduler.Submit(rewatch);
  for (int rounds = 0; rounds < 1000; ++rounds) {
    bool waiting = false;
    for (std::size_t i = 0; i < Connections; ++i) {
      peers[i].nextTake.reset();
      if (!connections[i].failed && !connections[i].queue.Empty()) {
        scheduler.MarkReady(connections[i]);
        waiting = true;
      }
    }
    if (!waiting) break;
    scheduler.Submit(rewatch);
  }
  for (std::size_t i = 0; i < Connections; ++i) {
    if (!connections[i].failed) Check(peers[i].taken == peers[i].handed);
  }
  CheckAll(connections, peers);
  return 0;
}
