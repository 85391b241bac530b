#include "net/ServerSocket.h"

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

#include "net/SendQueue.h"
#include "posix/UnixSocket.h"
#include "protocol/Failure.h"

namespace velmira {

namespace {

// The error kinds that reach the client error handler.
constexpr int ErrorEventSend = 1;
constexpr int ErrorEventReceive = 2;

// Most bytes taken in one read event; a flood is read on in later events.
constexpr std::size_t ReadEventLimit = std::size_t{4} << 20;
constexpr std::size_t ReadChunk = 64 * 1024;

// Most connection events taken from the kernel per turn of the event loop: more than the
// connections the server keeps, so that every ready one is seen.
constexpr int ReadyBatch = 128;

// Most events of connections that are not served first handled per turn of the event loop; the
// rest stay ready and come back on the next turn.
constexpr int OthersPerTurn = 8;

// No fresh message: the end of a connection's chain.
constexpr std::size_t NoFresh = static_cast<std::size_t>(-1);

// Fresh bytes kept between events: a round's worth, not a flood's.
constexpr std::size_t FreshKept = 64 * 1024;

// Pending connections the system holds for the server: more than the connections it keeps.
constexpr int ListenBacklog = 128;

// Most connections accepted per turn of the event loop.
constexpr int AcceptBatch = 32;

Failure SocketError(int error, const char* api) {
  return Failure("Windows socket error: " + std::string(std::strerror(error)) + " (" +
                 std::to_string(error) + "), on API '" + api + "'");
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// A peer that reset the connection, or one whose end is already gone when a send finds it.
CloseReason FailureReason(int error, CloseReason otherwise) {
  return error == ECONNRESET || error == EPIPE ? CloseReason::Reset : otherwise;
}

}  // namespace

struct ServerSocket::Connection {
  ConnectionId id = 0;
  int fd = -1;
  std::uint32_t peerAddress = 0;  // IPv4, host order
  bool watchRead = true;          // in the epoll set for readable
  bool watchWrite = false;        // in the epoll set for writable: queued bytes wait
  bool inReadySet = false;        // registered in the epoll set
  SendQueue queue;                // bytes the system has not taken yet, in order
  bool disconnected = false;      // the disconnect event has been raised; leaves at the event's end
  bool failed = false;            // a send or receive failed: nothing more goes out
  bool ready = false;             // listed in ready_ for the next submission
  std::size_t freshHead = NoFresh;  // the oldest message of this event not gone out yet
  std::size_t freshTail = NoFresh;
  std::size_t freshBytes = 0;
  std::unique_ptr<MessagePeer> peer;  // a connection that carries whole messages (no fd)
  // How it closed, as its disconnect event told it: the peer is told too when it can be.
  CloseReason closedAs = CloseReason::PeerClosed;

  // Whether it can still take sends and raise events.
  bool Open() const { return fd >= 0 || peer != nullptr; }
};

ServerSocket::ServerSocket(QObject* parent, SendPath sendPath)
    : ServerSocket(parent, MakeSendBatch(sendPath)) {}

ServerSocket::ServerSocket(QObject* parent, std::unique_ptr<SendBatch> batch)
    : QObject(parent), deadlineTimer_(new QTimer(this)), batch_(std::move(batch)) {
  deadlineTimer_->setSingleShot(true);
  deadlineTimer_->setTimerType(Qt::PreciseTimer);
  connect(deadlineTimer_, &QTimer::timeout, this, [this] { OnDeadline(); });
}

ServerSocket::~ServerSocket() {
  CloseAllSilently();
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
  if (readySet_ >= 0) {
    ::close(readySet_);
    readySet_ = -1;
  }
}

void ServerSocket::SetPort(int port) {
  if (port == port_) return;
  if (Active()) throw Failure("Can't change value while socket is active");
  port_ = port;
}

void ServerSocket::SetActive(bool active) {
  if (active == Active()) return;
  if (!active) {
    CloseAllSilently();
    // Deactivation may run inside one of these notifiers' own events (an operator click while a
    // report box is open): they go once the loop is back in control.
    for (QSocketNotifier** notifier : {&acceptNotifier_, &readyNotifier_}) {
      (*notifier)->setEnabled(false);
      (*notifier)->disconnect();
      (*notifier)->deleteLater();
      *notifier = nullptr;
    }
    ::close(readySet_);
    readySet_ = -1;
    ::close(listener_);
    listener_ = -1;
    return;
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Failure("Can't create new socket");
  // A restarted server binds its port again at once; a port that another program listens on
  // still fails, since SO_REUSEADDR does not share a listening port on this system.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port_ & 0xFFFF));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    throw SocketError(error, "bind");
  }
  // Room for a full server's worth of clients connecting at once: with a short backlog the
  // system drops the handshakes of a burst, and those clients wait seconds to be taken.
  if (::listen(fd, ListenBacklog) != 0) {
    const int error = errno;
    ::close(fd);
    throw SocketError(error, "listen");
  }
  // The connections are watched through one epoll set, itself watched by the event loop: a
  // turn of the loop then costs the same with 1 or 100 connections open.
  const int readySet = ::epoll_create1(EPOLL_CLOEXEC);
  if (readySet < 0) {
    const int error = errno;
    ::close(fd);
    throw SocketError(error, "epoll_create1");
  }
  listener_ = fd;
  readySet_ = readySet;
  acceptNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(acceptNotifier_, &QSocketNotifier::activated, this, [this] { OnAcceptReady(); });
  readyNotifier_ = new QSocketNotifier(readySet_, QSocketNotifier::Read, this);
  connect(readyNotifier_, &QSocketNotifier::activated, this, [this] { OnConnectionsReady(); });
}

int ServerSocket::BoundPort() const {
  if (listener_ < 0) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::string ServerSocket::LocalHostName() const {
  if (listener_ < 0) return {};
  char name[257] = {};
  if (::gethostname(name, 256) != 0) return {};
  return std::string(name, ::strnlen(name, 256));
}

int ServerSocket::Count() const { return static_cast<int>(connections_.size()); }

int ServerSocket::PositionOf(ConnectionId connection) const {
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    if (connections_[i]->id == connection) return static_cast<int>(i);
  }
  return -1;
}

ConnectionId ServerSocket::ConnectionAt(int position) const {
  return connections_.at(static_cast<std::size_t>(position))->id;
}

ServerSocket::Connection* ServerSocket::Find(ConnectionId id) const {
  for (const auto& connection : connections_) {
    if (connection->id == id) return connection.get();
  }
  return nullptr;
}

void ServerSocket::Move(ConnectionId connection, int position) {
  const int from = PositionOf(connection);
  if (from < 0 || position < 0 || position >= Count() || from == position) return;
  const auto begin = connections_.begin();
  if (from < position) {
    std::rotate(begin + from, begin + from + 1, begin + position + 1);
  } else {
    std::rotate(begin + position, begin + from, begin + from + 1);
  }
}

bool ServerSocket::Holds(Connection* connection, std::size_t size) {
  const std::size_t held = connection->queue.Size() + connection->freshBytes +
                           waiting_.BytesHeld(connection->id) +
                           (connection->peer ? connection->peer->BytesWaiting() : 0);
  if (held + size <= sendQueueLimit_) return true;
  CloseAsFailed(connection, CloseReason::SlowReader);
  return false;
}

std::size_t ServerSocket::QueuedBytes(ConnectionId connection) const {
  const int position = PositionOf(connection);
  if (position < 0) return 0;
  const Connection& listed = *connections_[static_cast<std::size_t>(position)];
  return listed.queue.Size() + listed.freshBytes + (listed.peer ? listed.peer->BytesWaiting() : 0);
}

void ServerSocket::Send(int position, std::string_view message) {
  if (position < 0 || position >= Count()) return;
  Connection* connection = connections_[static_cast<std::size_t>(position)].get();
  if (connection->failed || !connection->Open() || message.empty()) return;
  if (eventDepth_ == 0) {
    // Outside any event: the send is an event of its own, and goes out at once.
    RunEvent([this, position, message] { Send(position, message); });
    return;
  }
  if (waiting_.Holds(connection->id)) {
    // A message waits for its deadline: this one goes right after it.
    if (Holds(connection, message.size())) {
      waiting_.Add(connection->id, message, {}, WaitingSends::Clock::now());
    }
    return;
  }
  SendNow(connection, message);
}

void ServerSocket::SendAfter(int position, std::string_view message,
                             std::chrono::milliseconds gap) {
  if (position < 0 || position >= Count()) return;
  Connection* connection = connections_[static_cast<std::size_t>(position)].get();
  if (connection->failed || !connection->Open() || message.empty()) return;
  if (!Holds(connection, message.size())) return;
  waiting_.Add(connection->id, message, gap, WaitingSends::Clock::now());
  ArmDeadline();
}

void ServerSocket::ArmDeadline() {
  const auto next = waiting_.NextDeadline();
  if (!next) {
    deadlineTimer_->stop();
    return;
  }
  // Rounded up: a message never goes before its deadline.
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(*next - WaitingSends::Clock::now());
  deadlineTimer_->start(std::max(wait, std::chrono::milliseconds{0}));
}

void ServerSocket::OnDeadline() {
  // Every message whose time has come goes in one event, and so in one submission.
  RunEvent([this] {
    waiting_.Release(WaitingSends::Clock::now(), [this](ConnectionId id, std::string_view message) {
      Connection* connection = Find(id);
      if (connection != nullptr && !connection->failed && connection->Open()) {
        SendNow(connection, message);
      }
    });
  });
  ArmDeadline();
}

void ServerSocket::SendNow(Connection* connection, std::string_view message) {
  if (!Holds(connection, message.size())) return;
  if (connection->peer) {
    // Its transport keeps its own order and frames each message whole.
    connection->peer->Send(message);
    return;
  }
  if (!connection->queue.Empty()) {
    // Earlier bytes are still waiting for the system: keep the order, whole messages only.
    connection->queue.Append(message);
    return;
  }
  const std::size_t index = fresh_.size();
  fresh_.push_back({freshBytes_.size(), message.size(), NoFresh});
  freshBytes_.append(message);
  if (connection->freshHead == NoFresh) {
    connection->freshHead = index;
  } else {
    fresh_[connection->freshTail].next = index;
  }
  connection->freshTail = index;
  connection->freshBytes += message.size();
  MarkReady(connection);
}

void ServerSocket::MarkReady(Connection* connection) {
  if (connection->ready) return;
  connection->ready = true;
  ready_.push_back(connection);
}

void ServerSocket::SubmitSends() {
  std::vector<std::pair<ConnectionId, int>> failedSends;
  while (!ready_.empty()) {
    round_.swap(ready_);
    ready_.clear();
    sends_.clear();
    std::erase_if(round_, [this](Connection* connection) {
      connection->ready = false;
      if (connection->failed || connection->fd < 0) return true;
      const std::string_view bytes = connection->freshHead != NoFresh
                                         ? std::string_view(freshBytes_)
                                               .substr(fresh_[connection->freshHead].offset,
                                                       fresh_[connection->freshHead].size)
                                         : connection->queue.FrontMessage();
      if (bytes.empty()) return true;
      sends_.push_back({connection->fd, bytes, 0});
      return false;
    });
    batch_->Submit(sends_);
    for (std::size_t i = 0; i < round_.size(); ++i) Completed(round_[i], sends_[i], failedSends);
  }
  round_.clear();
  sends_.clear();
  freshBytes_.clear();
  fresh_.clear();
  if (freshBytes_.capacity() > FreshKept) {
    std::string().swap(freshBytes_);
    std::vector<Fresh>().swap(fresh_);
  }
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

void ServerSocket::Completed(Connection* connection, const BatchedSend& send,
                             std::vector<std::pair<ConnectionId, int>>& failedSends) {
  const long result = send.result;
  if (result < 0 && result != -EINTR && !WouldBlock(static_cast<int>(-result))) {
    // Nothing more goes to it; its disconnect runs after this submission.
    connection->failed = true;
    DropFresh(connection);
    failedSends.emplace_back(connection->id, static_cast<int>(-result));
    return;
  }
  const std::size_t taken = result < 0 ? 0 : static_cast<std::size_t>(result);
  if (connection->freshHead != NoFresh) {
    const Fresh message = fresh_[connection->freshHead];
    connection->freshHead = message.next;
    connection->freshBytes -= message.size;
    if (taken == message.size) {
      if (connection->freshHead != NoFresh) MarkReady(connection);
      return;
    }
    // The system is full: the rest of this message and every later one wait in the queue, in
    // order, until the socket is writable.
    connection->queue.Append(send.bytes.substr(taken));
    for (std::size_t next = connection->freshHead; next != NoFresh; next = fresh_[next].next) {
      connection->queue.Append(
          std::string_view(freshBytes_).substr(fresh_[next].offset, fresh_[next].size));
    }
    DropFresh(connection);
  } else {
    connection->queue.Consume(taken);
    if (connection->queue.Empty()) {
      if (connection->watchWrite) {
        connection->watchWrite = false;
        UpdateWatch(connection);
      }
      return;
    }
    if (taken == send.bytes.size()) {
      MarkReady(connection);
      return;
    }
  }
  if (!connection->watchWrite) {
    connection->watchWrite = true;
    UpdateWatch(connection);
  }
}

void ServerSocket::DropFresh(Connection* connection) {
  connection->freshHead = NoFresh;
  connection->freshTail = NoFresh;
  connection->freshBytes = 0;
}

void ServerSocket::RunEvent(const std::function<void()>& action) {
  ++eventDepth_;
  try {
    action();
  } catch (const Failure& failure) {
    pendingFailures_.push_back(failure.Text());
  } catch (const std::exception& failure) {
    pendingFailures_.emplace_back(failure.what());
  }
  --eventDepth_;
  if (eventDepth_ > 0) return;
  // The events of one turn's ready connections send together, when the last of them ends; but
  // what was sent to a connection that closed goes out before it leaves.
  if (batchDepth_ == 0 || anyClosed_) SubmitSends();
  RemoveClosed();
  // Reported after the event, one by one; a report may run a nested event loop.
  std::vector<std::string> failures;
  failures.swap(pendingFailures_);
  for (const auto& text : failures) {
    if (handlers_.reportFailure) handlers_.reportFailure(text);
  }
}

void ServerSocket::OnAcceptReady() {
  // The backlog is short: take every connection waiting, up to a batch, before the next turn.
  for (int accepted = 0; accepted < AcceptBatch && listener_ >= 0; ++accepted) {
    if (!AcceptOne()) return;
  }
}

bool ServerSocket::AcceptOne() {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (posix::IsOutOfResources(errno)) {
      // Out of descriptors: stop listening for a moment instead of spinning on the backlog.
      acceptNotifier_->setEnabled(false);
      QTimer::singleShot(100, this, [this] {
        if (acceptNotifier_ != nullptr) acceptNotifier_->setEnabled(true);
      });
    }
    return errno == EINTR || errno == ECONNABORTED;
  }
  const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
  if (!MayList(address)) {
    ::close(fd);
    return true;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  auto connection = std::make_unique<Connection>();
  connection->id = nextId_++;
  connection->fd = fd;
  connection->peerAddress = address;
  Connection* raw = connection.get();
  UpdateWatch(raw);
  if (!raw->inReadySet) {
    ::close(fd);
    return true;
  }
  List(std::move(connection));
  return true;
}

bool ServerSocket::MayList(std::uint32_t address) {
  if (Count() < maxConnections_ && AddressMayConnect(address)) return true;
  // Beyond what the registry can number, or beyond what one address may hold: closed at once,
  // unseen and uncounted.
  if (handlers_.connectionRefused) handlers_.connectionRefused(address);
  return false;
}

void ServerSocket::List(std::unique_ptr<Connection> connection) {
  const ConnectionId id = connection->id;
  connections_.push_back(std::move(connection));
  RunEvent([this, id] {
    if (handlers_.clientConnect) handlers_.clientConnect(id);
  });
}

bool ServerSocket::Adopt(std::unique_ptr<MessagePeer> peer, std::uint32_t address) {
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

void ServerSocket::OnPeerMessage(ConnectionId id, std::string_view message) {
  const Connection* connection = Find(id);
  if (connection == nullptr || connection->disconnected || message.empty()) return;
  // One message, one read event: the transport already keeps messages apart.
  RunEvent([this, id, message] {
    if (handlers_.clientRead) handlers_.clientRead(id, message);
  });
}

void ServerSocket::OnPeerClosed(ConnectionId id, CloseReason reason) {
  RunEvent([this, id, reason] {
    // Its transport has closed it: nothing more goes to it, as after a failed receive.
    if (Connection* connection = Find(id)) CloseAsFailed(connection, reason);
  });
}

void ServerSocket::OnPeerQueued(ConnectionId id) {
  RunEvent([this, id] {
    Connection* connection = Find(id);
    if (connection != nullptr && !connection->disconnected) Holds(connection, 0);
  });
}

std::string_view ServerSocket::Transport(ConnectionId connection) const {
  const Connection* found = Find(connection);
  return found != nullptr && found->peer ? found->peer->Kind() : std::string_view{};
}

bool ServerSocket::AddressMayConnect(std::uint32_t address) const {
  if (maxConnectionsPerAddress_ <= 0) return true;
  const auto held = std::count_if(connections_.begin(), connections_.end(), [&](const auto& c) {
    return c->peerAddress == address && !c->disconnected;
  });
  return held < maxConnectionsPerAddress_;
}

std::string AddressText(std::uint32_t address) {
  const in_addr inAddress{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &inAddress, text, sizeof text);
  return text;
}

std::string ServerSocket::PeerAddress(ConnectionId connection) const {
  const Connection* found = Find(connection);
  if (found == nullptr) return {};
  return AddressText(found->peerAddress);
}

void ServerSocket::Close(ConnectionId id, CloseReason reason) {
  RunEvent([this, id, reason] {
    Connection* connection = Find(id);
    if (connection != nullptr) RaiseDisconnect(connection, reason);
  });
}

void ServerSocket::RaiseDisconnect(Connection* connection, CloseReason reason) {
  if (connection->disconnected) return;
  connection->disconnected = true;
  connection->closedAs = reason;
  connection->watchRead = false;
  UpdateWatch(connection);
  anyClosed_ = true;
  if (handlers_.clientDisconnect) handlers_.clientDisconnect(connection->id, reason);
}

void ServerSocket::UpdateWatch(Connection* connection) {
  if (connection->fd < 0) return;
  const std::uint32_t events =
      (connection->watchRead ? EPOLLIN : 0u) | (connection->watchWrite ? EPOLLOUT : 0u);
  // Out of the set when nothing is watched: epoll reports hang-ups and errors whatever is asked.
  if (events == 0) {
    if (connection->inReadySet) ::epoll_ctl(readySet_, EPOLL_CTL_DEL, connection->fd, nullptr);
    connection->inReadySet = false;
    return;
  }
  epoll_event watch{};
  watch.events = events;
  watch.data.ptr = connection;
  const int operation = connection->inReadySet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(readySet_, operation, connection->fd, &watch) == 0) connection->inReadySet = true;
}

void ServerSocket::OnConnectionsReady() {
  std::array<epoll_event, ReadyBatch> ready;
  int count = ::epoll_wait(readySet_, ready.data(), ReadyBatch, 0);
  if (handlers_.servedFirst && count > OthersPerTurn) {
    // A crowd of ready connections: those served first go first, and only a few of the others
    // this turn, so that a burst of newcomers cannot hold up everyone else for long.
    const auto others =
        std::stable_partition(ready.begin(), ready.begin() + count, [this](const epoll_event& e) {
          return handlers_.servedFirst(static_cast<Connection*>(e.data.ptr)->id);
        });
    count = std::min(count, static_cast<int>(others - ready.begin()) + OthersPerTurn);
  }
  ++batchDepth_;
  for (int i = 0; i < count; ++i) {
    auto* connection = static_cast<Connection*>(ready[static_cast<std::size_t>(i)].data.ptr);
    const std::uint32_t events = ready[static_cast<std::size_t>(i)].events;
    // Each is one event of its own, as a notifier of its own would raise it; a connection that
    // closed in an earlier event of the batch has no descriptor any more.
    if (connection->fd >= 0 && connection->watchWrite &&
        (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
      OnWriteReady(connection);
    }
    if (connection->fd >= 0 && connection->watchRead &&
        (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
      OnReadReady(connection);
    }
  }
  if (--batchDepth_ == 0) {
    SubmitSends();
    removed_.clear();
  }
}

void ServerSocket::OnReadReady(Connection* connection) {
  if (connection->disconnected) return;
  // Reads land in one chunk kept for the life of the socket, never cleared; a read that fits in
  // it (nearly all) is handed on where it landed. Longer ones gather in readBuffer_.
  if (!readChunk_) readChunk_ = std::make_unique_for_overwrite<char[]>(ReadChunk);
  readBuffer_.clear();
  std::string_view message;
  bool peerClosed = false;
  int receiveError = 0;
  while (readBuffer_.size() < ReadEventLimit) {
    const ssize_t got = ::recv(connection->fd, readChunk_.get(), ReadChunk, 0);
    if (got > 0) {
      const auto size = static_cast<std::size_t>(got);
      if (size < ReadChunk && readBuffer_.empty()) {
        message = std::string_view(readChunk_.get(), size);
        break;
      }
      readBuffer_.append(readChunk_.get(), size);
      message = readBuffer_;
      if (size < ReadChunk) break;
      continue;
    }
    if (got == 0) {
      peerClosed = true;
    } else if (errno == EINTR) {
      continue;
    } else if (!WouldBlock(errno)) {
      receiveError = errno;
    }
    break;
  }
  if (!message.empty()) DeliverRead(connection, message);
  if (receiveError != 0 || peerClosed) {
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

void ServerSocket::DeliverRead(Connection* connection, std::string_view received) {
  const ConnectionId id = connection->id;
  auto read = [this, id](std::string_view part) {
    RunEvent([this, id, part] {
      if (handlers_.clientRead) handlers_.clientRead(id, part);
    });
  };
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

void ServerSocket::OnWriteReady(Connection* connection) {
  // The queue goes on from where the system stopped taking it, at the event's submission.
  RunEvent([this, connection] {
    if (!connection->failed && !connection->queue.Empty()) MarkReady(connection);
  });
}

void ServerSocket::RaiseError(Connection* connection, int errorEvent, int errorCode) {
  int code = errorCode;
  if (handlers_.clientError) handlers_.clientError(connection->id, errorEvent, code);
  if (code != 0) {
    pendingFailures_.push_back(
        SocketError(code, errorEvent == ErrorEventSend ? "send" : "recv").Text());
  }
}

void ServerSocket::CloseAsFailed(Connection* connection, CloseReason reason) {
  connection->failed = true;
  waiting_.Drop(connection->id);
  connection->queue.Clear();
  DropFresh(connection);
  connection->watchRead = false;
  connection->watchWrite = false;
  UpdateWatch(connection);
  anyClosed_ = true;
  // Runs nested inside the send or receive that failed; the connection is still listed. One
  // already closing raises no second disconnect event.
  RaiseDisconnect(connection, reason);
}

void ServerSocket::CloseDescriptor(Connection* connection) {
  if (connection->peer) {
    connection->peer->Close(connection->disconnected ? std::optional(connection->closedAs)
                                                     : std::nullopt);
    connection->peer.reset();
  }
  if (connection->fd >= 0) {
    connection->watchRead = false;
    connection->watchWrite = false;
    UpdateWatch(connection);
    ::close(connection->fd);
    connection->fd = -1;
  }
}

void ServerSocket::RemoveClosed() {
  if (!anyClosed_) return;
  anyClosed_ = false;
  // A batch of ready events may still name a removed connection: it is freed after the batch.
  for (auto& connection : connections_) {
    if (!connection->disconnected) continue;
    waiting_.Drop(connection->id);
    CloseDescriptor(connection.get());
    removed_.push_back(std::move(connection));
  }
  std::erase_if(connections_, [](const auto& connection) { return connection == nullptr; });
  if (batchDepth_ == 0) removed_.clear();
}

void ServerSocket::CloseAllSilently() {
  waiting_.DropAll();
  ready_.clear();
  fresh_.clear();
  freshBytes_.clear();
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
