#include "console/ChatServer.h"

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
      .cutRead = [](ConnectionId c,
                    std::string_view received) {
        return SplitMergedCommands(received, ToldSlotOf(c).value_or(-1));
      },
      .clientDisconnect = [this](ConnectionId c) { ServerSocket1ClientDisconnect(c); },
      .clientError = [this](ConnectionId c, int event,
                            int& code) { ServerSocket1ClientError(c, event, code); },
      .reportFailure = [this](const std::string& text) { reporter_.Report(text); },
  });
}

std::string ChatServer::Activate(std::string_view portText) {
  const std::int32_t port = StrToInt(portText);
  const bool wasActive = serverSocket_.Active();
  serverSocket_.SetPort(port);
  serverSocket_.SetActive(true);
  std::string hostName = serverSocket_.LocalHostName();
  RegistryActivated(defaultModeratorPassword_, wasActive);
  return hostName;
}

void ChatServer::Deactivate() {
  serverSocket_.SetActive(false);
  RegistryDeactivated(ports_.lists);
}

void ChatServer::RunOperatorAction(const std::function<void()>& action) {
  serverSocket_.RunEvent(action);
}

void ChatServer::ServerSocket1ClientConnect(ConnectionId connection) {
  ClientConnected(ports_, connection);
}

void ChatServer::ServerSocket1ClientRead(ConnectionId connection, std::string_view message) {
  HandleMessage(ports_, message, connection);
}

void ChatServer::ServerSocket1ClientDisconnect(ConnectionId connection) {
  ClientDisconnected(ports_, connection);
}

void ChatServer::ServerSocket1ClientError(ConnectionId /*connection*/, int /*errorEvent*/,
                                          int& errorCode) {
  // Errors on client connections are never reported; a failed send or receive still closes.
  errorCode = 0;
}

}  // namespace velmira
