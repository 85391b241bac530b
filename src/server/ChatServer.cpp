#include "server/ChatServer.h"

#include "protocol/ConnectionEvents.h"
#include "protocol/Dispatcher.h"
#include "protocol/IntegerConversion.h"
#include "protocol/ReadSplitter.h"
#include "protocol/UserRegistry.h"

namespace velmira {

ChatServer::ChatServer(UserListView& lists, FailureReporter& reporter,
                       std::string defaultModeratorPassword)
    : ports_{serverSocket_, lists},
      reporter_(reporter),
      defaultModeratorPassword_(std::move(defaultModeratorPassword)) {
  serverSocket_.SetHandlers({
      .clientConnect = [this](ConnectionId c) { ServerSocket1ClientConnect(c); },
      .clientRead = [this](ConnectionId c, std::string_view m) { ServerSocket1ClientRead(c, m); },
      // Commands that a client sent back to back may arrive in one receive: each is handled
      // as a read of its own, cut where the client's own slot number marks the next one.
      .cutRead =
          [](ConnectionId c, std::string_view received) {
            return SplitMergedCommands(received, ToldSlotOf(c).value_or(-1));
          },
      .clientDisconnect = [this](ConnectionId c) { ServerSocket1ClientDisconnect(c); },
      .clientError = [this](ConnectionId c, int event,
                            int& code) { ServerSocket1ClientError(c, event, code); },
      .connectionRefused = nullptr,
      // The chat goes on while a crowd joins: users who hold a slot are served first.
      .servedFirst = [](ConnectionId c) { return MembershipOf(c) == Membership::Joined; },
      .reportFailure = [this](const std::string& text) { reporter_.Report(text); },
  });
  idleSweep_.setInterval(std::chrono::seconds{1});
  QObject::connect(&idleSweep_, &QTimer::timeout, [this] { CloseIdleConnections(); });
}

std::string ChatServer::Activate(std::string_view portText) {
  const std::int32_t port = StrToInt(portText);
  const bool wasActive = serverSocket_.Active();
  serverSocket_.SetPort(port);
  serverSocket_.SetActive(true);
  std::string hostName = serverSocket_.LocalHostName();
  RegistryActivated(defaultModeratorPassword_, wasActive);
  if (joinTimeout_.count() > 0) idleSweep_.start();
  return hostName;
}

void ChatServer::Deactivate() {
  serverSocket_.SetActive(false);
  RegistryDeactivated(ports_.lists);
  idleSweep_.stop();
  slotlessSince_.clear();
}

void ChatServer::ApplyLimits(const ServerSettings& settings) {
  SetJoinTimeout(std::chrono::seconds{settings.joinTimeoutSeconds});
  SetMaxConnectionsPerAddress(settings.maxConnectionsPerAddress);
}

void ChatServer::SetJoinTimeout(std::chrono::seconds timeout) {
  joinTimeout_ = timeout;
  if (joinTimeout_.count() > 0 && serverSocket_.Active()) {
    idleSweep_.start();
  } else {
    idleSweep_.stop();
  }
}

void ChatServer::NoteSlotless(ConnectionId connection) {
  if (MembershipOf(connection) == Membership::Joined) {
    slotlessSince_.erase(connection);
  } else {
    slotlessSince_.try_emplace(connection, std::chrono::steady_clock::now());
  }
}

void ChatServer::CloseIdleConnections() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<ConnectionId> idle;
  for (const auto& [connection, since] : slotlessSince_) {
    if (now - since >= joinTimeout_) idle.push_back(connection);
  }
  for (const ConnectionId connection : idle) serverSocket_.Close(connection);
}

void ChatServer::RunOperatorAction(const std::function<void()>& action) {
  serverSocket_.RunEvent(action);
}

void ChatServer::ServerSocket1ClientConnect(ConnectionId connection) {
  ClientConnected(ports_, connection);
  NoteSlotless(connection);
}

void ChatServer::ServerSocket1ClientRead(ConnectionId connection, std::string_view message) {
  // Noted even when the handler fails: a join may have stored the user before the failure.
  struct NoteAfter {
    ChatServer& server;
    ConnectionId connection;
    ~NoteAfter() { server.NoteSlotless(connection); }
  } note{*this, connection};
  HandleMessage(ports_, message, connection);
}

void ChatServer::ServerSocket1ClientDisconnect(ConnectionId connection) {
  ClientDisconnected(ports_, connection);
  slotlessSince_.erase(connection);
}

void ChatServer::ServerSocket1ClientError(ConnectionId /*connection*/, int /*errorEvent*/,
                                          int& errorCode) {
  // Errors on client connections are never reported; a failed send or receive still closes.
  errorCode = 0;
}

}  // namespace velmira
