// The connection layer: one listening socket (IPv6 and IPv4 alike, or IPv4 alone where the
// system has no IPv6) and the ordered list of its open client connections, on POSIX sockets
// watched by Qt's event loop (one thread, no blocking calls).
// Its jobs have classes of their own: the Listener (accepting), the ReadySet (epoll), the
// SendScheduler (submission rounds) and Connection (one listed connection). What ties them
// together stays here, because the guarantees below tie them: the ordered list, RunEvent (the
// event wrapper) and the removal of closed connections when the outermost event ends.
//
// What the rest of the server relies on:
//  1. The list keeps the order of acceptance; a removed connection closes its gap.
//  2. A connection is appended before the connect event, so the first bytes it receives are the
//     ones sent from that event.
//  3. A closed connection (peer close, failed receive, failed send) raises the disconnect event
//     once, while it is still listed and still takes sends; it leaves the list only when the
//     event in which it closed has been handled completely, so positions never move under a
//     running loop. A send that fails hard runs the disconnect as an event of its own, after the
//     submission that found it; nothing more goes to that connection meanwhile.
//  4. The sends of one event go out together when the event ends (and a send made outside any
//     event, at once); the events of the connections found ready in one turn of the event loop
//     send together when the last of them ends, or sooner when one of them closes a connection.
//     One submission to the system for all of them (io_uring), or one send() each where io_uring
//     cannot be set up (SendBatch.h). Each send carries one message, or what
//     is left of one (TCP_NODELAY); a connection has at most one send in each submission, and
//     its later messages follow in later submissions of the same event's end, in order. What
//     the system cannot take at once is queued, in order and whole, up to a bound; while bytes
//     are queued, later messages queue behind them. A connection past the bound is closed as a
//     failed send, nested inside the send that passed it.
//     A message may also wait for a deadline (WaitingSends); while one waits, every later
//     message to that connection waits behind it, and the waiting bytes count against the same
//     bound. A connection that closes drops what waits for it.
//  5. A receive takes every byte waiting on the connection, up to 64 KiB; the server may cut it
//     into the commands it holds, and each part is handled as a read event of its own. A
//     receive whose length is a whole multiple of the connection's segment size may have been
//     cut by the network: it waits, up to 200 ms, for a next receive that continues it
//     (ReadHold), while every other connection is served.
//  6. Deactivation closes every connection, last to first, without any event.
//  7. At most `maxConnections` connections are held; a further one is closed at once, unseen.
//  8. A connection that carries whole messages (MessagePeer, a WebSocket) stands in the same
//     list under the same rules: its messages are read one event each, never cut or merged, and
//     its sends leave as they are made, in order, counted against the same bound.
//  9. With a command rate set, each connection's commands (each part of a cut receive, each
//     message of a MessagePeer) take a token of its own bucket (CommandGate); one without a token
//     waits in that connection's queue, in order and as the message it arrived as, and is read
//     in an event of its own when its token comes, on the clock that also drives the waiting
//     sends. Receives are still taken at once. A connection whose queue overflows is closed as
//     a flooder; a closed connection drops what waits for it.
// 10. A connection from an address that the server keeps out (`addressBanned`) is turned away as
//     the one beyond the limit is.
#pragma once

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "limits/Limits.h"
#include "net/CommandGate.h"
#include "net/Connection.h"
#include "net/IpAddress.h"
#include "net/Listener.h"
#include "net/MessagePeer.h"
#include "net/ReadySet.h"
#include "net/SendBatch.h"
#include "net/SendScheduler.h"
#include "net/SocketFailure.h"
#include "net/WaitingSends.h"
#include "posix/UniqueFd.h"
#include "protocol/Failure.h"
#include "protocol/Interfaces.h"

class QSocketNotifier;
class QTimer;

namespace velmira {

class ConnectionLayer : public QObject, public ConnectionList {
  Q_OBJECT

 public:
  struct Handlers {
    std::function<void(ConnectionId)> clientConnect;
    std::function<void(ConnectionId, std::string_view)> clientRead;
    // Cuts one receive into the messages it holds; without it, a receive is one message.
    std::function<std::vector<std::string_view>(ConnectionId, std::string_view)> cutRead;
    std::function<void(ConnectionId, CloseReason)> clientDisconnect;
    // Kind (0 general .. 6 lookup) and the system's error code, which the handler may clear.
    std::function<void(ConnectionId, int errorEvent, int& errorCode)> clientError;
    // A connection turned away at once (the connection limit, its address's limit, or a ban).
    std::function<void(const IpAddress& address)> connectionRefused;
    // Whether connections from an address are kept out.
    std::function<bool(const IpAddress& address)> addressBanned;
    // Whether a connection's events go before others' when many connections are ready at once.
    std::function<bool(ConnectionId)> servedFirst;
    // A failure that escaped an event handler, reported once the event has been handled; the
    // connection whose read or connect event it was, or 0 (an operator's action, a deadline).
    std::function<void(ConnectionId source, const std::string& failureText)> reportFailure;
  };

  // `sendPath`: io_uring where it can be set up, or plain send() (the fallback, forced).
  explicit ConnectionLayer(QObject* parent = nullptr, SendPath sendPath = RequestedSendPath());
  // With a batch of one's own (tests record what is submitted).
  ConnectionLayer(QObject* parent, std::unique_ptr<SendBatch> batch);
  ~ConnectionLayer() override;

  // The path the sends take, and when it is the plain one, why (empty on the ring).
  SendPath UsedSendPath() const { return sends_.Batch().Path(); }
  std::string_view WhyPlainSends() const { return sends_.Batch().WhyPlain(); }

  void SetHandlers(Handlers handlers) { handlers_ = std::move(handlers); }

  // The port to listen on. Writing another value while active throws Failure
  // "Can't change value while socket is active"; only the low 16 bits are used.
  void SetPort(int port);
  int Port() const { return port_; }

  // true: listen on every local interface, IPv6 and IPv4 on one socket (IPv4 alone where the
  // system has no IPv6), with a backlog of 128 and address reuse; throws
  // SocketFailure ("Windows socket error: <text> (<errno>), on API '<bind|listen>'") or Failure
  // "Can't create new socket", and stays inactive. false: close every connection silently, then
  // stop listening.
  void SetActive(bool active);
  bool Active() const { return listener_.IsOpen(); }

  // The port actually bound (differs from Port() only for port 0); 0 when inactive.
  int BoundPort() const;

  // The computer's name, or empty when inactive.
  std::string LocalHostName() const;

  void SetMaxConnections(int limit) { maxConnections_ = limit; }
  int MaxConnections() const { return maxConnections_; }
  // How many connections one peer address may hold at once; 0: no limit.
  void SetMaxConnectionsPerAddress(int limit) { maxConnectionsPerAddress_ = limit; }
  void SetSendQueueLimit(std::size_t bytes) { sendQueueLimit_ = bytes; }
  // Flood control: commands a second after a burst (0: no limit), for every connection.
  void SetCommandRate(double perSecond, int burst);
  // A peer that stops answering for this long is closed: TCP keepalive and a user timeout on
  // each accepted connection (SetDeadPeerOptions); zero: never.
  void SetDeadPeerTimeout(std::chrono::seconds timeout) { deadPeerTimeout_ = timeout; }
  // Bytes of a listed connection that wait for the system to take them; 0 for any other.
  std::size_t QueuedBytes(ConnectionId connection) const;

  // The peer's address as IpAddress writes it, or empty when the connection is not listed.
  std::string PeerAddress(ConnectionId connection) const;
  // The transport of a listed connection that carries whole messages ("web"); empty for TCP.
  std::string_view Transport(ConnectionId connection) const;

  // Takes a connection that carries whole messages into the list, as if it had been accepted
  // here: the same limits (a listening socket, the connection cap, the address's limit), the
  // connect event, the send bound and the disconnect. False when it was turned away: it has been
  // closed, unseen, and the refusal handler told.
  bool Adopt(std::unique_ptr<MessagePeer> peer, const IpAddress& address);

  // Closes a listed connection as if its peer had: the disconnect event runs with `reason` (as
  // an event of its own when none is running) and the connection leaves the list when that
  // event ends.
  void Close(ConnectionId connection, CloseReason reason);

  // ConnectionList.
  int Count() const override;
  int PositionOf(ConnectionId connection) const override;
  ConnectionId ConnectionAt(int position) const override;
  void Send(int position, std::string_view message) override;
  void SendAfter(int position, std::string_view message, std::chrono::milliseconds gap) override;
  void Move(ConnectionId connection, int position) override;

  // Sends a text of the server's own (UTF-8) to a listed connection that carries whole
  // messages, in order with what is sent to its position (behind a message that waits for its
  // deadline), under the same bound; nothing for a TCP connection.
  void SendText(ConnectionId connection, std::string_view utf8);

  // Runs an action as one event: closed connections leave the list only when the outermost
  // event ends, and a Failure thrown by the action is reported after that, as coming from
  // `source` (0: from no connection). Every socket event runs this way; operator actions that
  // send use it too.
  void RunEvent(const std::function<void()>& action, ConnectionId source = 0);

 private:
  Connection* Find(ConnectionId id) const;
  // Whether a message of `size` bytes may be held for the connection; past the bound it is
  // closed as a failed send.
  bool Holds(Connection* connection, std::size_t size);
  // A send in the connection's order: at once, or behind a message that waits for its deadline.
  void SendInOrder(Connection* connection, std::string_view message, MessageKind kind);
  // Takes a message for the connection's next submission, or queues it behind what waits.
  void SendNow(Connection* connection, std::string_view message,
               MessageKind kind = MessageKind::Wire);
  // Submits what the ended event sent, round after round until every connection is done or
  // full, then runs the disconnect of each send that failed hard, each as its own event.
  void SubmitSends();
  void ArmDeadline();
  void OnDeadline();
  void DeliverRead(Connection* connection, std::string_view received);
  // Lists an accepted connection, or closes it at once past the limits.
  void Take(posix::InetConnection accepted);
  // A receive of a TCP connection: handed on, or held a moment when the network may have cut
  // it (ReadHold).
  void TakeRead(Connection* connection, std::string_view received);
  // One command of a connection, read now or held for its turn (see 9 above).
  void TakeCommand(Connection* connection, std::string_view command);
  void HandleCommand(ConnectionId id, std::string_view command);
  // Whether one more connection from `address` may be listed; when not, the refusal is told.
  bool MayList(const IpAddress& address);
  // Lists a new connection and runs its connect event.
  void List(std::unique_ptr<Connection> connection);
  void OnPeerMessage(ConnectionId id, std::string_view message);
  void OnPeerClosed(ConnectionId id, CloseReason reason);
  // Checks the send bound of a connection whose transport queued bytes of its own.
  void OnPeerQueued(ConnectionId id);
  bool AddressMayConnect(const IpAddress& address) const;
  void OnConnectionsReady();
  void OnReadReady(Connection* connection);
  void OnWriteReady(Connection* connection);
  void CloseAsFailed(Connection* connection, CloseReason reason);
  // Marks a connection closed and raises its disconnect event, once.
  void RaiseDisconnect(Connection* connection, CloseReason reason);
  void RaiseError(Connection* connection, int errorEvent, int errorCode);
  void RemoveClosed();
  void CloseDescriptor(Connection* connection);
  void CloseAllSilently();

  Handlers handlers_;
  int port_ = 0;
  Listener listener_;
  ReadySet readySet_;  // every listed TCP connection
  int batchDepth_ = 0;
  std::vector<std::unique_ptr<Connection>> removed_;  // freed when no batch runs
  std::vector<std::unique_ptr<Connection>> connections_;
  ConnectionId nextId_ = 1;
  int eventDepth_ = 0;
  bool anyClosed_ = false;
  std::vector<std::pair<ConnectionId, std::string>> pendingFailures_;
  WaitingSends waiting_;
  CommandGate gate_;
  QTimer* deadlineTimer_ = nullptr;
  int maxConnections_ = velmira::MaxConnections;
  int maxConnectionsPerAddress_ = 0;
  std::chrono::seconds deadPeerTimeout_{0};
  std::size_t sendQueueLimit_ = SendQueueLimit;
  std::unique_ptr<char[]> readChunk_;  // where every receive lands
  std::string readBuffer_;             // a read event longer than one chunk

  SendScheduler sends_;  // fresh messages, the submission rounds, their completions
};

}  // namespace velmira
