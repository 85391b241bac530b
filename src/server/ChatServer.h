// The server behind the operator window: the server socket `ServerSocket1`, its four client
// events bound to the protocol handlers, activation and deactivation. The window and the
// headless mode both drive this one object, so they run the same code.
#pragma once

#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/ServerSocket.h"
#include "protocol/ServerPorts.h"
#include "server/Setting.h"

namespace velmira {

// Where a failure that escaped a handler is shown: a box in the window, a line headless.
class FailureReporter {
 public:
  virtual ~FailureReporter() = default;
  virtual void Report(const std::string& failureText) = 0;
};

class ChatServer {
 public:
  ChatServer(UserListView& lists, FailureReporter& reporter, std::string defaultModeratorPassword);

  ServerSocket& ServerSocket1() { return serverSocket_; }
  ServerPorts& Ports() { return ports_; }
  const std::string& DefaultModeratorPassword() const { return defaultModeratorPassword_; }

  // Activation: converts the port text, writes the port, listens, and returns the host name to
  // show; then NextSlot and ModeratorPassword start again. Throws Failure at the first step
  // that fails, leaving the later ones undone.
  std::string Activate(std::string_view portText);

  // Deactivation: every connection closed silently, the display, the counter and the tables
  // cleared. Never fails.
  void Deactivate();

  // The join timeout and the per-address limit of the setting file.
  void ApplyLimits(const ServerSettings& settings);

  // A connection that holds no slot for this long (it never joined, or it left and stayed) is
  // closed, so that idle connections cannot fill the server; zero turns it off.
  void SetJoinTimeout(std::chrono::seconds timeout);
  // How many connections one address may hold at once; zero: no limit.
  void SetMaxConnectionsPerAddress(int limit) { serverSocket_.SetMaxConnectionsPerAddress(limit); }

  // Runs an operator action as one event of the server, reporting a Failure it throws.
  void RunOperatorAction(const std::function<void()>& action);

  // The four client events of the server socket.
  void ServerSocket1ClientConnect(ConnectionId connection);
  void ServerSocket1ClientRead(ConnectionId connection, std::string_view message);
  void ServerSocket1ClientDisconnect(ConnectionId connection);
  void ServerSocket1ClientError(ConnectionId connection, int errorEvent, int& errorCode);

 private:
  // Notes when a connection came to hold no slot, or forgets it once it holds one.
  void NoteSlotless(ConnectionId connection);
  void CloseIdleConnections();

  ServerSocket serverSocket_;
  ServerPorts ports_;
  std::chrono::seconds joinTimeout_{0};
  QTimer idleSweep_;
  std::unordered_map<ConnectionId, std::chrono::steady_clock::time_point> slotlessSince_;
  FailureReporter& reporter_;
  std::string defaultModeratorPassword_;
};

}  // namespace velmira
