// The server behind the operator window: the server socket `ServerSocket1`, its four client
// events bound to the protocol handlers, activation and deactivation. The window and the
// headless mode both drive this one object, so they run the same code.
#pragma once

#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/ConnectionLayer.h"
#include "protocol/Interfaces.h"
#include "protocol/ModerationOperations.h"
#include "server/Bans.h"
#include "server/ReportBound.h"
#include "server/Scrollback.h"
#include "server/Setting.h"
#include "web/WebFront.h"

namespace velmira {

// What the operator can do about a failed activation, where its failure says: a port below
// 1024 without the privilege to bind it, or a port that another program holds.
struct FailureAdvice {
  enum class Trouble { None, PrivilegedPort, PortInUse };
  Trouble trouble = Trouble::None;
  int port = 0;
};

// The advice as the log writes it; empty for none.
std::string AdviceLogText(const FailureAdvice& advice);

// Where a failure that escaped a handler is shown: a box in the window, a line headless. The
// server has logged it, with its advice, before.
class FailureReporter {
 public:
  virtual ~FailureReporter() = default;
  virtual void Report(const std::string& failureText, const FailureAdvice& advice) = 0;
};

// What a ban did: the address it keeps out, for how long, and how many connections it closed.
struct BanOutcome {
  std::string address;
  std::chrono::seconds duration;
  int closed = 0;
};

// One joined user as the operator sees it.
struct ConnectedUser {
  int slot = 0;
  std::string nick, name, pc;  // Windows-1252, as stored
  std::string peerAddress;
  std::chrono::system_clock::time_point connectedSince;
};

class ChatServer : private ChatEvents {
 public:
  ChatServer(UserListView& lists, FailureReporter& reporter, std::string defaultModeratorPassword);

  ConnectionLayer& ServerSocket1() { return serverSocket_; }
  ProtocolInterfaces& Ports() { return ports_; }
  const std::string& DefaultModeratorPassword() const { return defaultModeratorPassword_; }

  // Activation: converts the port text, writes the port, listens (and serves the web page when
  // a web port is set), and returns the host name to show; then NextSlot and ModeratorPassword
  // start again. Throws Failure at the first step that fails, leaving the later ones undone; a
  // web page that cannot be served leaves the server inactive. A failure to listen that the
  // operator can mend goes to the report of the running event with its advice.
  std::string Activate(std::string_view portText);

  // Deactivation: every connection closed silently, the display, the counter and the tables
  // cleared. Never fails.
  void Deactivate();

  // The join timeout, the per-address limit, the flood control, the dead-peer timeout and the
  // chat page's settings of the setting file.
  void ApplySettings(const ServerSettings& settings);

  // The port of the chat page, from the next activation on; zero: no page.
  void SetWebPort(int port) { webPort_ = port; }
  // The page's trusted proxy and host names, from the next activation on.
  void SetWebFrontSettings(WebFrontSettings settings) { webSettings_ = std::move(settings); }
  // The port the page is served on, or 0.
  int WebBoundPort() const { return web_ ? web_->BoundPort() : 0; }
  // Whether the page is served over HTTPS.
  bool WebSecure() const { return !webSettings_.certificatePem.empty(); }

  // A connection that holds no slot for this long (it never joined, or it left and stayed) is
  // closed, so that idle connections cannot fill the server; zero turns it off.
  void SetJoinTimeout(std::chrono::seconds timeout);
  // How many connections one address may hold at once; zero: no limit.
  void SetMaxConnectionsPerAddress(int limit) { serverSocket_.SetMaxConnectionsPerAddress(limit); }

  // Runs an operator action as one event of the server, reporting a Failure it throws.
  void RunOperatorAction(const std::function<void()>& action);

  // The operator's actions, from the windows and the control channel alike; each runs as one
  // event and is logged. Moderation sends S13 or S17 to every connection.
  void SetModeration(bool on);
  bool Moderated() const { return moderated_; }
  // The password window's change (see ChangeModeratorPassword); logs the outcome, never a
  // password.
  PasswordChangeResult ChangePassword(std::string_view oldText, std::string_view newText,
                                      std::string_view repeatText);
  // Closes the connection of the user at `slot`, as if it had crashed; false when no user holds
  // the slot.
  bool RemoveUser(int slot);
  // Bans an address for `duration`: `target` is a user as SlotNamed reads it (the address of its
  // connection is banned) or an IPv4 or IPv6 address. Every open connection from that address
  // closes at once, as a removal closes it, and new ones are turned away until the ban ends.
  // Nothing when the target is neither a user nor an address.
  std::optional<BanOutcome> Ban(std::string_view target, std::chrono::seconds duration);
  // Lifts the ban of an address; false when it had none.
  bool Unban(std::string_view address);
  // The bans in force, by address.
  std::vector<velmira::Ban> Bans();
  // The slot a target names: "#N" (one to five digits) for slot N, else a nick compared as joins
  // compare nicks ("#-1" is a nick).
  static std::optional<int> SlotNamed(std::string_view target);
  // The joined users, in slot order.
  std::vector<ConnectedUser> Users() const;
  // Forgets the recent public texts that web users who join receive; logged. Returns how many.
  std::size_t ClearScrollback();
  const Scrollback& RecentTexts() const { return scrollback_; }

  // The four client events of the server socket.
  void ServerSocket1ClientConnect(ConnectionId connection);
  void ServerSocket1ClientRead(ConnectionId connection, std::string_view message);
  void ServerSocket1ClientDisconnect(ConnectionId connection, CloseReason reason);
  void ServerSocket1ClientError(ConnectionId connection, int errorEvent, int& errorCode);

 private:
  // Notes when a connection came to hold no slot, or forgets it once it holds one.
  void NoteSlotless(ConnectionId connection);
  void CloseIdleConnections();
  void LogRefused(const IpAddress& address);
  // A failure report, shown within the bound of its connection (see ReportBound).
  void ReportBounded(ConnectionId source, const std::string& text);
  // Tells how many reports a connection held back, if any.
  void TellHeldReports(ConnectionId source, int held, const std::string& peer);
  // Serves the chat page on the web port; throws Failure when it cannot.
  void ServeWebPage();
  // The peer's address as the log shows it, with the transport when it is not plain TCP.
  std::string PeerText(ConnectionId connection) const;
  // A connection as the log names it from its accept to its close, whatever its position in
  // the list or its slot: "connection 7".
  static std::string ConnectionText(ConnectionId connection);
  // The first activation of the process on plain send() says so once, with the reason.
  void AnnouncePlainSends() const;

  // ChatEvents: the membership handlers' log lines.
  void UserJoined(ConnectionId connection, int slot) override;
  void NickChanged(ConnectionId connection, int slot, std::string_view oldNick,
                   std::string_view newNick) override;
  void UserLeft(ConnectionId connection, int slot, std::string_view nick) override;
  // ChatEvents: the recent public texts, kept while the page is served, and sent to a web user
  // right after its nick list.
  void PublicTextRelayed(std::string_view text) override;
  void JoinAnswered(ConnectionId connection) override;

  int webPort_ = 0;
  std::chrono::seconds deadPeerTimeout_{0};
  WebFrontSettings webSettings_;
  // Outlives the connection layer, which lets go of its WebSockets first.
  std::unique_ptr<WebFront> web_;
  ConnectionLayer serverSocket_;
  ProtocolInterfaces ports_;
  std::chrono::seconds joinTimeout_{0};
  QTimer idleSweep_;
  std::unordered_map<ConnectionId, std::chrono::steady_clock::time_point> slotlessSince_;
  std::unordered_map<ConnectionId, std::chrono::system_clock::time_point> connectedSince_;
  bool moderated_ = false;
  // The advice for the failure that the running operator action is about to report.
  FailureAdvice pendingAdvice_;
  BanList bans_;
  Scrollback scrollback_;
  ReportBound reportBound_;
  QTimer reportSweep_;  // runs while a connection holds reports back
  FailureReporter& reporter_;
  std::string defaultModeratorPassword_;
};

}  // namespace velmira
