// The control channel of the headless server: a local socket on which `velmira-server control`
// asks for the status, switches moderation, changes the moderator password, removes or bans a
// user, lifts and lists bans, or stops the server. Only root and the server's own user are
// served (SO_PEERCRED), and the socket file is made for the server's user alone (mode 0600). A
// plain non-blocking socket watched by socket notifiers on the event loop: nothing here waits for
// a client.
//
// A request is a few fields, each ended by "\n": the command, then its arguments
//   status | stop | moderation \n on|off | remove \n NICK|#SLOT | password \n old \n new \n repeat
//   | ban \n NICK|#SLOT|ADDRESS \n DURATION | unban \n ADDRESS | bans
// (nicks and passwords as Windows-1252 bytes). The reply is the exit code for the control
// command in decimal, "\n", then the text to show (UTF-8); the server closes the connection
// after it.
#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "posix/UniqueFd.h"

namespace velmira::posix {
struct SystemError;
}  // namespace velmira::posix

class QSocketNotifier;

namespace velmira {

class ChatServer;
class ControlClient;

// The exit codes of `velmira-server control`.
namespace ControlExit {
inline constexpr int Ok = 0;
inline constexpr int Failed = 1;       // the server refused what was asked (a wrong password...)
inline constexpr int Usage = 2;        // a bad command line
inline constexpr int NoServer = 3;     // no server answers on the socket
inline constexpr int Refused = 4;      // the socket or the server turned this user away
inline constexpr int UnknownUser = 5;  // no user has that nick or slot
}  // namespace ControlExit

// The request separator and the most bytes a request may take.
inline constexpr char ControlFieldEnd = '\n';
inline constexpr std::size_t ControlRequestLimit = 4096;

// How many fields a request whose first field is `command` has; nothing for an unknown command.
std::optional<std::size_t> ControlFieldCount(std::string_view command);

struct ControlReply {
  int exitCode = ControlExit::Ok;
  std::string text;  // UTF-8, ends with a newline when not empty
};

// Runs one whole request against the server. A `stop` request is only answered here: the
// channel stops the server once the reply has gone.
ControlReply RunControlCommand(ChatServer& server, const std::vector<std::string>& fields);

// Whether a peer with `uid` may use the channel of a server running as `serverUid`.
bool ControlPeerAllowed(unsigned peerUid, unsigned serverUid);

// The socket path: $RUNTIME_DIRECTORY/control when systemd gives a runtime directory (the first
// one of a list), else `given`; nothing when neither is there.
std::optional<std::string> ControlSocketPath(const std::optional<std::string>& given);

class ControlChannel : public QObject {
 public:
  // `stop` is called once the reply to a `stop` request has been written.
  ControlChannel(ChatServer& server, std::function<void()> stop);
  ~ControlChannel() override;

  // Listens on `path`, replacing a socket file that nobody answers on. Returns the reason when
  // it cannot.
  std::optional<std::string> Listen(const std::string& path);

 private:
  void Accept();
  void PauseAccepting(const posix::SystemError& error);
  void Read(ControlClient& client);
  void Answer(ControlClient& client);
  void Reply(ControlClient& client, const ControlReply& reply);
  void Flush(ControlClient& client);
  void Drop(ControlClient& client);

  ChatServer& server_;
  std::function<void()> stop_;
  UniqueFd listener_;
  QSocketNotifier* acceptNotifier_ = nullptr;
  std::string path_;
  // Set while accepting waits for descriptors to close; cleared by the next accepted client.
  bool outOfResources_ = false;
};

}  // namespace velmira
