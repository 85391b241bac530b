// What the protocol core reaches outside itself: the list of open connections (with the messages
// that wait for a deadline), and the three user lists and the connection counter of the operator
// window. The console implements them on sockets and widgets; tests implement them with
// recording fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace velmira {

// Identifies one accepted connection for its whole life; never reused.
using ConnectionId = std::uint64_t;

// The server socket's ordered list of open connections (order of acceptance). A closing
// connection stays listed, at its position, until the event in which it closed has been handled
// completely, so positions never move under a running loop.
class ConnectionList {
 public:
  virtual ~ConnectionList() = default;
  // Number of listed connections.
  virtual int Count() const = 0;
  // 0-based position of a listed connection, or -1 when it is not listed.
  virtual int PositionOf(ConnectionId connection) const = 0;
  // The connection listed at `position` (0 <= position < Count()).
  virtual ConnectionId ConnectionAt(int position) const = 0;
  // One send attempt of a whole message to the connection at `position` (0 <= position <
  // Count()); the result is not examined. A hard failure runs the disconnect event, either
  // nested inside this call or as an event of its own once the current one ends (the server's
  // connection layer sends in batches and does the latter); handlers are written for the nested
  // case, which is the harder one. Callers check the position first (see SendToPosition).
  virtual void Send(int position, std::string_view message) = 0;
  // As Send, but the message waits until `gap` has passed since the message before it to the
  // same connection went out (since now, when none waits); the server serves everyone else
  // meanwhile. Every later message to that connection waits behind it, in order, so nothing
  // comes between the two. Messages still waiting when their connection closes are dropped.
  virtual void SendAfter(int position, std::string_view message, std::chrono::milliseconds gap) = 0;
  // Moves a listed connection so that it stands at `position` (0 <= position < Count()); the
  // connections between its old and new places shift by one towards the gap it left.
  virtual void Move(ConnectionId connection, int position) = 0;
};

// The three lists ("Nombre", "Nick", "Nombre PC") and the counter label of the operator window.
enum class UserColumn { Name, Nick, Pc };

class UserListView {
 public:
  virtual ~UserListView() = default;
  virtual void ClearColumn(UserColumn column) = 0;
  virtual void AppendToColumn(UserColumn column, std::string_view text) = 0;
  // The caption beside "Conexiones activas".
  virtual void ShowConnectionCount(std::string_view caption) = 0;
};

// What the handlers tell the server (its log, the page's recent public texts). Each call but
// JoinAnswered comes after the registry has moved and before the handler's first send: a send
// that fails may run a nested disconnect, which the log must show after the event that caused
// it. The defaults do nothing.
class ChatEvents {
 public:
  virtual ~ChatEvents() = default;
  // C1 stored a user at `slot` (the tables hold its nick, full name and PC name).
  virtual void UserJoined(ConnectionId /*connection*/, int /*slot*/) {}
  // C6 changed the nick at `slot`; `newNick` is what was stored.
  virtual void NickChanged(ConnectionId /*connection*/, int /*slot*/, std::string_view /*oldNick*/,
                           std::string_view /*newNick*/) {}
  // C5 gave up `slot`, which `nick` held.
  virtual void UserLeft(ConnectionId /*connection*/, int /*slot*/, std::string_view /*nick*/) {}
  // C2 relays `text` (the payload of its S3, as sent) to every connection.
  virtual void PublicTextRelayed(std::string_view /*text*/) {}
  // After C1's last send: the joiner's S4 has been handed over (it waits out the join's pause),
  // so whatever is sent to the joiner from here on follows it.
  virtual void JoinAnswered(ConnectionId /*connection*/) {}
};

// The events of a server that keeps no log.
ChatEvents& NoChatEvents();

// Everything a handler reaches besides the registry.
struct ProtocolInterfaces {
  ConnectionList& connections;
  UserListView& lists;
  ChatEvents& events = NoChatEvents();
};

// Sends to a position after checking it: a position outside the list raises
// "List index out of bounds (%d)" and nothing is sent.
void SendToPosition(ProtocolInterfaces& ports, int position, std::string_view message);

// Sends the same message to every listed connection, positions 0 upward.
void SendToAll(ConnectionList& connections, std::string_view message);
void SendToAll(ProtocolInterfaces& ports, std::string_view message);

}  // namespace velmira
