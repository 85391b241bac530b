#include "net/ConnectionLayer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "net/DeadPeer.h"
#include "net/ReadHold.h"
#include "net/SocketFailure.h"
#include "posix/InetSocket.h"
#include "protocol/Failure.h"

namespace velmira {

namespace {

// The error kinds that reach the client error handler.
constexpr int ErrorEventSend = 1;
constexpr int ErrorEventReceive = 2;

// A peer that reset the connection, or one whose end is already gone when a send finds it.
CloseReason FailureReason(int error, CloseReason otherwise) {
  if (error == ECONNRESET || error == EPIPE) return CloseReason::Reset;
  // The keepalive's probes or the user timeout found nobody at the other end.
  if (error == ETIMEDOUT) return CloseReason::PeerVanished;
  return otherwise;
}

// The size of the segments the connection receives, as the system estimates it; 0 unknown.
int ReceiveSegmentSize(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return static_cast<int>(info.tcpi_rcv_mss);
}

}  // namespace

ConnectionLayer::ConnectionLayer(QObject* parent, SendPath sendPath)
    : ConnectionLayer(parent, MakeSendBatch(sendPath)) {}

ConnectionLayer::ConnectionLayer(QObject* parent, std::unique_ptr<SendBatch> batch)
    : QObject(parent), deadlineTimer_(new QTimer(this)), sends_(std::move(batch)) {
  deadlineTimer_->setSingleShot(true);
  deadlineTimer_->setTimerType(Qt::PreciseTimer);
  connect(deadlineTimer_, &QTimer::timeout, this, [this] { OnDeadline(); });
}

ConnectionLayer::~ConnectionLayer() {
  CloseAllSilently();
  listener_.Close();
  readySet_.Close();
}

void ConnectionLayer::SetPort(int port) {
  if (port == port_) return;
  if (Active()) throw Failure("Can't change value while socket is active");
  port_ = port;
}

void ConnectionLayer::SetActive(bool active) {
  if (active == Active()) return;
  if (!active) {
    CloseAllSilently();
    // Deactivation may run inside one of these notifiers' own events (an operator click while a
    // report box is open): they go once the loop is back in control.
    listener_.Close();
    readySet_.Close();
    return;
  }

  listener_.Open(static_cast<std::uint16_t>(port_ & 0xFFFF), this,
                 [this](posix::InetConnection accepted) { Take(std::move(accepted)); });
  // The connections are watched through one epoll set, itself watched by the event loop: a
  // turn of the loop then costs the same with 1 or 100 connections open.
  try {
    readySet_.Open(this, [this] { OnConnectionsReady(); });
  } catch (const Failure&) {
    listener_.Close();
    throw;
  }
}

int ConnectionLayer::BoundPort() const { return listener_.BoundPort(); }

std::string ConnectionLayer::LocalHostName() const {
  if (!listener_.IsOpen()) return {};
  auto name = posix::HostName();
  return name ? std::move(*name) : std::string();
}

int ConnectionLayer::Count() const { return static_cast<int>(connections_.size()); }

int ConnectionLayer::PositionOf(ConnectionId connection) const {
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    if (connections_[i]->id == connection) return static_cast<int>(i);
  }
  return -1;
}

ConnectionId ConnectionLayer::ConnectionAt(int position) const {
  return connections_.at(static_cast<std::size_t>(position))->id;
}

Connection* ConnectionLayer::Find(ConnectionId id) const {
  for (const auto& connection : connections_) {
    if (connection->id == id) return connection.get();
  }
  return nullptr;
}

void ConnectionLayer::Move(ConnectionId connection, int position) {
  const int from = PositionOf(connection);
  if (from < 0 || position < 0 || position >= Count() || from == position) return;
  const auto begin = connections_.begin();
  if (from < position) {
    std::rotate(begin + from, begin + from + 1, begin + position + 1);
  } else {
    std::rotate(begin + position, begin + from, begin + from + 1);
  }
}

bool ConnectionLayer::Holds(Connection* connection, std::size_t size) {
  const std::size_t held = connection->queue.Size() + connection->freshBytes +
                           waiting_.BytesHeld(connection->id) +
                           (connection->peer ? connection->peer->BytesWaiting() : 0);
  if (held + size <= sendQueueLimit_) return true;
  CloseAsFailed(connection, CloseReason::SlowReader);
  return false;
}

std::size_t ConnectionLayer::QueuedBytes(ConnectionId connection) const {
  const int position = PositionOf(connection);
  if (position < 0) return 0;
  const Connection& listed = *connections_[static_cast<std::size_t>(position)];
  return listed.queue.Size() + listed.freshBytes + (listed.peer ? listed.peer->BytesWaiting() : 0);
}

void ConnectionLayer::Send(int position, std::string_view message) {
  if (position < 0 || position >= Count()) return;
  SendInOrder(connections_[static_cast<std::size_t>(position)].get(), message, MessageKind::Wire);
}

void ConnectionLayer::SendText(ConnectionId connection, std::string_view utf8) {
  Connection* listed = Find(connection);
  if (listed == nullptr || !listed->peer) return;
  SendInOrder(listed, utf8, MessageKind::Text);
}

void ConnectionLayer::SendInOrder(Connection* connection, std::string_view message,
                                  MessageKind kind) {
  if (connection->failed || !connection->Open() || message.empty()) return;
  if (eventDepth_ == 0) {
    // Outside any event: the send is an event of its own, and goes out at once. The connection
    // stays listed while the event runs.
    RunEvent([this, connection, message, kind] { SendInOrder(connection, message, kind); });
    return;
  }
  if (waiting_.Holds(connection->id)) {
    // A message waits for its deadline: this one goes right after it.
    if (Holds(connection, message.size())) {
      waiting_.Add(connection->id, message, {}, WaitingSends::Clock::now(), kind);
    }
    return;
  }
  SendNow(connection, message, kind);
}

void ConnectionLayer::SendAfter(int position, std::string_view message,
                                std::chrono::milliseconds gap) {
  if (position < 0 || position >= Count()) return;
  Connection* connection = connections_[static_cast<std::size_t>(position)].get();
  if (connection->failed || !connection->Open() || message.empty()) return;
  if (!Holds(connection, message.size())) return;
  waiting_.Add(connection->id, message, gap, WaitingSends::Clock::now());
  ArmDeadline();
}

void ConnectionLayer::SetCommandRate(double perSecond, int burst) {
  gate_.SetLimits({.perSecond = perSecond, .burst = burst});
}

void ConnectionLayer::ArmDeadline() {
  // The waiting sends, the waiting commands and the held reads run on one clock.
  auto next = waiting_.NextDeadline();
  if (const auto command = gate_.NextDeadline(); command && (!next || *command < *next)) {
    next = command;
  }
  for (const auto& connection : connections_) {
    if (connection->hold.Holds() && (!next || connection->hold.Deadline() < *next)) {
      next = connection->hold.Deadline();
    }
  }
  if (!next) {
    deadlineTimer_->stop();
    return;
  }
  // Rounded up: a message never goes before its deadline.
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(*next - WaitingSends::Clock::now());
  deadlineTimer_->start(std::max(wait, std::chrono::milliseconds{0}));
}

void ConnectionLayer::OnDeadline() {
  // Every message whose time has come goes in one event, and so in one submission.
  RunEvent([this] {
    waiting_.Release(WaitingSends::Clock::now(),
                     [this](ConnectionId id, std::string_view message, MessageKind kind) {
                       Connection* connection = Find(id);
                       if (connection != nullptr && !connection->failed && connection->Open()) {
                         SendNow(connection, message, kind);
                       }
                     });
  });
  // What follows handles reads, and a command may close its own connection while the rest of
  // its read waits to be handled: the connections that close stay allocated until the batch
  // ends, as in a turn of ready connections, and their sends go out together at its end.
  ++batchDepth_;
  // Each command whose turn has come is read in an event of its own, as it would have been.
  gate_.Release(CommandGate::Clock::now(), [this](ConnectionId id, std::string_view command) {
    const Connection* connection = Find(id);
    if (connection != nullptr && !connection->disconnected) HandleCommand(id, command);
  });
  // Held reads whose continuation did not come go on as they are.
  std::vector<std::pair<ConnectionId, std::string>> released;
  for (const auto& connection : connections_) {
    if (connection->disconnected) continue;
    if (auto held = connection->hold.Release(ReadHold::Clock::now())) {
      released.emplace_back(connection->id, std::move(*held));
    }
  }
  for (const auto& [id, read] : released) {
    if (Connection* connection = Find(id); connection != nullptr && !connection->disconnected) {
      DeliverRead(connection, read);
    }
  }
  if (--batchDepth_ == 0) {
    SubmitSends();
    removed_.clear();
  }
  ArmDeadline();
}

void ConnectionLayer::SendNow(Connection* connection, std::string_view message, MessageKind kind) {
  if (!Holds(connection, message.size())) return;
  if (connection->peer) {
    // Its transport keeps its own order and frames each message whole.
    if (kind == MessageKind::Text) {
      connection->peer->SendText(message);
    } else {
      connection->peer->Send(message);
    }
    return;
  }
  if (!connection->queue.Empty()) {
    // Earlier bytes are still waiting for the system: keep the order, whole messages only.
    connection->queue.Append(message);
    return;
  }
  sends_.Take(*connection, message);
}

void ConnectionLayer::SubmitSends() {
  const auto failedSends =
      sends_.Submit([this](Connection& connection) { readySet_.Update(connection); });
  // The connection stays listed until its disconnect has run, as an event of its own.
  for (const auto& [id, error] : failedSends) {
    RunEvent([this, id, error] {
      Connection* connection = Find(id);
      if (connection == nullptr) return;
      RaiseError(connection, ErrorEventSend, error);
      CloseAsFailed(connection, FailureReason(error, CloseReason::SendFailed));
    });
  }
}

void ConnectionLayer::RunEvent(const std::function<void()>& action, ConnectionId source) {
  ++eventDepth_;
  try {
    action();
  } catch (const Failure& failure) {
    pendingFailures_.emplace_back(source, failure.Text());
  } catch (const std::exception& failure) {
    pendingFailures_.emplace_back(source, failure.what());
  }
  --eventDepth_;
  if (eventDepth_ > 0) return;
  // The events of one turn's ready connections send together, when the last of them ends; but
  // what was sent to a connection that closed goes out before it leaves.
  if (batchDepth_ == 0 || anyClosed_) SubmitSends();
  RemoveClosed();
  // Reported after the event, one by one; a report may run a nested event loop.
  std::vector<std::pair<ConnectionId, std::string>> failures;
  failures.swap(pendingFailures_);
  for (const auto& [from, text] : failures) {
    if (handlers_.reportFailure) handlers_.reportFailure(from, text);
  }
}

void ConnectionLayer::Take(posix::InetConnection accepted) {
  const IpAddress address = IpAddress::Of(accepted.peer);
  if (!MayList(address)) return;  // closed as it goes out of scope
  posix::SetOptionOn(accepted.fd.Get(), IPPROTO_TCP, TCP_NODELAY);
  SetDeadPeerOptions(accepted.fd.Get(), deadPeerTimeout_);

  auto connection = std::make_unique<Connection>();
  connection->id = nextId_++;
  connection->fd = std::move(accepted.fd);
  connection->peerAddress = address;
  Connection* raw = connection.get();
  readySet_.Update(*raw);
  if (!raw->inReadySet) return;  // closed with the connection
  List(std::move(connection));
}

bool ConnectionLayer::MayList(const IpAddress& address) {
  const bool banned = handlers_.addressBanned && handlers_.addressBanned(address);
  if (!banned && Count() < maxConnections_ && AddressMayConnect(address)) return true;
  // Kept out, beyond what the registry can number, or beyond what one address may hold: closed
  // at once, unseen and uncounted.
  if (handlers_.connectionRefused) handlers_.connectionRefused(address);
  return false;
}

void ConnectionLayer::List(std::unique_ptr<Connection> connection) {
  const ConnectionId id = connection->id;
  connections_.push_back(std::move(connection));
  RunEvent(
      [this, id] {
        if (handlers_.clientConnect) handlers_.clientConnect(id);
      },
      id);
}

bool ConnectionLayer::Adopt(std::unique_ptr<MessagePeer> peer, const IpAddress& address) {
  if (!Active() || !MayList(address)) {
    peer->Close(std::nullopt);
    return false;
  }
  auto connection = std::make_unique<Connection>();
  connection->id = nextId_++;
  connection->peerAddress = address;
  const ConnectionId id = connection->id;
  peer->Watch({
      .message = [this, id](std::string_view message) { OnPeerMessage(id, message); },
      .closed = [this, id](CloseReason reason) { OnPeerClosed(id, reason); },
      .queuedByTransport = [this, id] { OnPeerQueued(id); },
  });
  connection->peer = std::move(peer);
  List(std::move(connection));
  return true;
}

void ConnectionLayer::OnPeerMessage(ConnectionId id, std::string_view message) {
  Connection* connection = Find(id);
  if (connection == nullptr || connection->disconnected || message.empty()) return;
  // One message, one command: the transport already keeps messages apart.
  TakeCommand(connection, message);
}

void ConnectionLayer::OnPeerClosed(ConnectionId id, CloseReason reason) {
  RunEvent([this, id, reason] {
    // Its transport has closed it: nothing more goes to it, as after a failed receive.
    if (Connection* connection = Find(id)) CloseAsFailed(connection, reason);
  });
}

void ConnectionLayer::OnPeerQueued(ConnectionId id) {
  RunEvent([this, id] {
    Connection* connection = Find(id);
    if (connection != nullptr && !connection->disconnected) Holds(connection, 0);
  });
}

std::string_view ConnectionLayer::Transport(ConnectionId connection) const {
  const Connection* found = Find(connection);
  return found != nullptr && found->peer ? found->peer->Kind() : std::string_view{};
}

bool ConnectionLayer::AddressMayConnect(const IpAddress& address) const {
  if (maxConnectionsPerAddress_ <= 0) return true;
  const auto held = std::count_if(connections_.begin(), connections_.end(), [&](const auto& c) {
    return c->peerAddress == address && !c->disconnected;
  });
  return held < maxConnectionsPerAddress_;
}

std::string ConnectionLayer::PeerAddress(ConnectionId connection) const {
  const Connection* found = Find(connection);
  if (found == nullptr) return {};
  return found->peerAddress.Text();
}

void ConnectionLayer::Close(ConnectionId id, CloseReason reason) {
  RunEvent([this, id, reason] {
    Connection* connection = Find(id);
    if (connection != nullptr) RaiseDisconnect(connection, reason);
  });
}

void ConnectionLayer::RaiseDisconnect(Connection* connection, CloseReason reason) {
  if (connection->disconnected) return;
  connection->disconnected = true;
  connection->closedAs = reason;
  connection->watchRead = false;
  readySet_.Update(*connection);
  anyClosed_ = true;
  if (handlers_.clientDisconnect) handlers_.clientDisconnect(connection->id, reason);
}

void ConnectionLayer::OnConnectionsReady() {
  ReadySet::Events ready;
  const int count = readySet_.TakeReady(ready, handlers_.servedFirst);
  ++batchDepth_;
  for (int i = 0; i < count; ++i) {
    auto* connection = static_cast<Connection*>(ready[static_cast<std::size_t>(i)].data.ptr);
    const std::uint32_t events = ready[static_cast<std::size_t>(i)].events;
    // Each is one event of its own, as a notifier of its own would raise it; a connection that
    // closed in an earlier event of the batch has no descriptor any more.
    if (connection->fd.Valid() && connection->watchWrite &&
        (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
      OnWriteReady(connection);
    }
    if (connection->fd.Valid() && connection->watchRead &&
        (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
      OnReadReady(connection);
    }
  }
  if (--batchDepth_ == 0) {
    SubmitSends();
    removed_.clear();
  }
}

void ConnectionLayer::OnReadReady(Connection* connection) {
  if (connection->disconnected) return;
  // Reads land in one chunk kept for the life of the socket, never cleared; a read that fits in
  // it (nearly all) is handed on where it landed. Longer ones gather in readBuffer_.
  if (!readChunk_) readChunk_ = std::make_unique_for_overwrite<char[]>(ReadChunk);
  readBuffer_.clear();
  std::string_view message;
  bool peerClosed = false;
  int receiveError = 0;
  while (readBuffer_.size() < ReadEventLimit) {
    const auto got = posix::Receive(connection->fd.Get(), readChunk_.get(), ReadChunk);
    if (got && *got > 0) {
      const std::size_t size = *got;
      if (size < ReadChunk && readBuffer_.empty()) {
        message = std::string_view(readChunk_.get(), size);
        break;
      }
      readBuffer_.append(readChunk_.get(), size);
      message = readBuffer_;
      if (size < ReadChunk) break;
      continue;
    }
    if (got) {
      peerClosed = true;
    } else if (!got.Error().WouldBlock()) {
      receiveError = got.Error().number;
    }
    break;
  }
  if (!message.empty()) TakeRead(connection, message);
  if (receiveError != 0 || peerClosed) {
    // A read held for its continuation goes on before the close: no more will come.
    if (auto held = connection->hold.Release(); held && !connection->disconnected) {
      DeliverRead(connection, *held);
    }
    RunEvent([this, connection, receiveError] {
      if (receiveError != 0) {
        RaiseError(connection, ErrorEventReceive, receiveError);
        CloseAsFailed(connection, FailureReason(receiveError, CloseReason::ReceiveFailed));
      } else {
        RaiseDisconnect(connection, CloseReason::PeerClosed);
      }
    });
  }
  // A flood's buffer is not kept.
  if (readBuffer_.capacity() > 4 * ReadChunk) std::string().swap(readBuffer_);
}

void ConnectionLayer::TakeRead(Connection* connection, std::string_view received) {
  // Most reads are short, or no whole multiple of a segment: they go on at once, untouched.
  if (!connection->hold.Holds() && received.size() < ReadHold::MinimumCut) {
    DeliverRead(connection, received);
    return;
  }
  const int segmentSize = ReceiveSegmentSize(connection->fd.Get());
  if (!connection->hold.Holds() && !MayBeCutByTheNetwork(received.size(), segmentSize)) {
    DeliverRead(connection, received);
    return;
  }
  for (const std::string& piece :
       connection->hold.Take(received, segmentSize, ReadHold::Clock::now())) {
    if (connection->disconnected) return;
    DeliverRead(connection, piece);
  }
  if (connection->hold.Holds()) ArmDeadline();
}

void ConnectionLayer::HandleCommand(ConnectionId id, std::string_view command) {
  RunEvent(
      [this, id, command] {
        if (handlers_.clientRead) handlers_.clientRead(id, command);
      },
      id);
}

void ConnectionLayer::TakeCommand(Connection* connection, std::string_view command) {
  switch (gate_.Offer(connection->id, command, CommandGate::Clock::now())) {
    case CommandGate::Admission::Now:
      HandleCommand(connection->id, command);
      break;
    case CommandGate::Admission::Queued:
      ArmDeadline();
      break;
    case CommandGate::Admission::Overflow:
      RunEvent([this, connection] { CloseAsFailed(connection, CloseReason::Flooding); });
      break;
  }
}

void ConnectionLayer::DeliverRead(Connection* connection, std::string_view received) {
  const ConnectionId id = connection->id;
  auto read = [this, connection](std::string_view part) { TakeCommand(connection, part); };
  std::vector<std::string_view> parts;
  if (handlers_.cutRead) parts = handlers_.cutRead(id, received);
  if (parts.size() <= 1) {
    read(received);
    return;
  }
  // The parts are handled as events of their own, and a failure report after one of them may
  // run a nested loop that reads into the same buffer: they are kept apart from it first.
  const std::string held(received);
  for (const std::string_view part : parts) {
    if (connection->disconnected) return;  // a failed send closed it: nothing more is handled
    read(std::string_view(held).substr(static_cast<std::size_t>(part.data() - received.data()),
                                       part.size()));
  }
}

void ConnectionLayer::OnWriteReady(Connection* connection) {
  // The queue goes on from where the system stopped taking it, at the event's submission.
  RunEvent([this, connection] {
    if (!connection->failed && !connection->queue.Empty()) sends_.MarkReady(*connection);
  });
}

void ConnectionLayer::RaiseError(Connection* connection, int errorEvent, int errorCode) {
  int code = errorCode;
  if (handlers_.clientError) handlers_.clientError(connection->id, errorEvent, code);
  if (code != 0) {
    pendingFailures_.emplace_back(
        connection->id,
        SocketFailure(posix::SystemError{errorEvent == ErrorEventSend ? "send" : "recv", code})
            .Text());
  }
}

void ConnectionLayer::CloseAsFailed(Connection* connection, CloseReason reason) {
  connection->failed = true;
  waiting_.Drop(connection->id);
  connection->queue.Clear();
  SendScheduler::DropFresh(*connection);
  connection->watchRead = false;
  connection->watchWrite = false;
  readySet_.Update(*connection);
  anyClosed_ = true;
  // Runs nested inside the send or receive that failed; the connection is still listed. One
  // already closing raises no second disconnect event.
  RaiseDisconnect(connection, reason);
}

void ConnectionLayer::CloseDescriptor(Connection* connection) {
  if (connection->peer) {
    connection->peer->Close(connection->disconnected ? std::optional(connection->closedAs)
                                                     : std::nullopt);
    connection->peer.reset();
  }
  if (connection->fd.Valid()) {
    connection->watchRead = false;
    connection->watchWrite = false;
    readySet_.Update(*connection);
    connection->fd.Reset();
  }
}

void ConnectionLayer::RemoveClosed() {
  if (!anyClosed_) return;
  anyClosed_ = false;
  // A batch of ready events may still name a removed connection: it is freed after the batch.
  for (auto& connection : connections_) {
    if (!connection->disconnected) continue;
    waiting_.Drop(connection->id);
    gate_.Drop(connection->id);
    CloseDescriptor(connection.get());
    removed_.push_back(std::move(connection));
  }
  std::erase_if(connections_, [](const auto& connection) { return connection == nullptr; });
  if (batchDepth_ == 0) removed_.clear();
}

void ConnectionLayer::CloseAllSilently() {
  waiting_.DropAll();
  gate_.DropAll();
  sends_.Clear();
  if (deadlineTimer_ != nullptr) deadlineTimer_->stop();
  while (!connections_.empty()) {
    CloseDescriptor(connections_.back().get());
    removed_.push_back(std::move(connections_.back()));
    connections_.pop_back();
  }
  anyClosed_ = false;
  if (batchDepth_ == 0) removed_.clear();
}

}  // namespace velmira
