/*
 * Ties the listening socket, the protocol handlers, the chat page, the bans and the log together.
 * Socket events enter through the handlers set in the constructor and go on to the protocol
 * functions with ports_, which also carries this object for them to report joins, leaves and
 * relayed texts to. Activate opens the chat port, then the page, then the registry; Deactivate
 * closes them and empties what was kept about connections. Operator actions that send or close for
 * many run as one socket event. Lines about a closing connection are logged before its slot is
 * vacated, while the tables still name the user.
 */
#include "server/ChatServer.h"

#include <cerrno>
#include <limits>
#include <utility>

#include "protocol/ConnectionEvents.h"
#include "protocol/Dispatcher.h"
#include "protocol/Failure.h"
#include "protocol/IntegerConversion.h"
#include "protocol/ReadSplitter.h"
#include "protocol/UserRegistry.h"
#include "server/ServerLog.h"
#include "server/Setting.h"
#include "server/WebLibrary.h"

namespace velmira {
namespace {

// Binding a port below this one needs root or CAP_NET_BIND_SERVICE on Linux.
constexpr int FirstUnprivilegedPort = 1024;

const char* HowItClosed(CloseReason reason) {
  // There is no default case, so a compiler that checks enum switches can point out a reason
  // without a text. The return after the switch serves a value outside the enumeration.
  switch (reason) {
    case CloseReason::PeerClosed:
      return "closed by the peer";
    case CloseReason::Reset:
      return "reset by the peer";
    case CloseReason::PeerVanished:
      return "peer stopped answering";
    case CloseReason::ReceiveFailed:
      return "receive failed";
    case CloseReason::SendFailed:
      return "send failed";
    case CloseReason::SlowReader:
      return "cut off as a slow reader";
    case CloseReason::JoinTimeout:
      return "no join within the join timeout";
    case CloseReason::Removed:
      return "removed by the operator";
    case CloseReason::Banned:
      return "banned by the operator";
    case CloseReason::Flooding:
      return "cut off as a flooder";
    case CloseReason::BadFrame:
      return "broke the WebSocket rules";
  }
  return "closed";
}

FailureAdvice AdviceFor(const SocketFailure& failure, int port) {
  if (failure.Api() != "bind") return {};
  // Port 0 is left out because the system then picks the port. A refused bind on 80 gets the
  // privileged-port advice, while the same error on 8080 gets none, since privileges for low ports
  // would not explain it.
  if ((failure.Error() == EACCES || failure.Error() == EPERM) && port > 0 &&
      port < FirstUnprivilegedPort) {
    return {FailureAdvice::Trouble::PrivilegedPort, port};
  }
  if (failure.Error() == EADDRINUSE) return {FailureAdvice::Trouble::PortInUse, port};
  return {};
}

// Closes that the operator should look at: the connection failed, or fell behind.
bool IsTrouble(CloseReason reason) {
  // Resets, vanished peers, join timeouts and the operator's own removals and bans are not in this
  // list, so their lines are logged at info level rather than as warnings.
  return reason == CloseReason::ReceiveFailed || reason == CloseReason::SendFailed ||
         reason == CloseReason::SlowReader || reason == CloseReason::BadFrame ||
         reason == CloseReason::Flooding;
}

}  // namespace

std::string AdviceLogText(const FailureAdvice& advice) {
  switch (advice.trouble) {
    case FailureAdvice::Trouble::None:
      return {};
    case FailureAdvice::Trouble::PrivilegedPort:
      return "ports below 1024 need root or CAP_NET_BIND_SERVICE (see velmira-server --help); "
             "try --port 2000";
    case FailureAdvice::Trouble::PortInUse:
      return "port " + std::to_string(advice.port) +
             " is held by another program: stop it, or choose another port with --port";
  }
  return {};
}

ChatServer::ChatServer(UserListView& lists, FailureReporter& reporter,
                       std::string defaultModeratorPassword)
    : ports_{serverSocket_, lists, *this},
      reporter_(reporter),
      defaultModeratorPassword_(std::move(defaultModeratorPassword)) {
  // Several of these lambdas keep a raw `this`, so the server must stay at one address and outlive
  // any call the socket may still make.
  serverSocket_.SetHandlers({
      .clientConnect = [this](ConnectionId c) { ServerSocket1ClientConnect(c); },
      .clientRead = [this](ConnectionId c, std::string_view m) { ServerSocket1ClientRead(c, m); },
      // Commands that a client sent back to back may arrive in one receive: each is handled
      // as a read of its own, cut where the client's own slot number marks the next one.
      .cutRead =
          [](ConnectionId c, std::string_view received) {
            // Both told numbers are given, since a client that was just renumbered may still write
            // the older one. -1 stands for a number the connection does not have.
            return SplitMergedCommands(received, ToldSlotOf(c).value_or(-1),
                                       EarlierToldSlotOf(c).value_or(-1));
          },
      .clientDisconnect = [this](ConnectionId c,
                                 CloseReason reason) { ServerSocket1ClientDisconnect(c, reason); },
      .clientError = [this](ConnectionId c, int event,
                            int& code) { ServerSocket1ClientError(c, event, code); },
      .connectionRefused = [this](const IpAddress& address) { LogRefused(address); },
      .addressBanned =
          [this](const IpAddress& address) {
            return bans_.Covers(address.Text(), BanList::Clock::now());
          },
      // The chat goes on while a crowd joins: users who hold a slot are served first.
      .servedFirst = [](ConnectionId c) { return MembershipOf(c) == Membership::Joined; },
      .reportFailure = [this](ConnectionId source,
                              const std::string& text) { ReportBounded(source, text); },
  });
  // This timer runs only while reports are held back: ReportBounded starts it, and it stops itself
  // once no source has any left to tell.
  reportSweep_.setInterval(std::chrono::seconds{1});
  QObject::connect(&reportSweep_, &QTimer::timeout, [this] {
    for (const auto& [source, held] : reportBound_.Calmed(ReportBound::Clock::now())) {
      TellHeldReports(source, held, PeerText(source));
    }
    if (!reportBound_.AnyHeld()) reportSweep_.stop();
  });
  // The sweep looks once a second, so a connection may outstay the join timeout by about that
  // long.
  idleSweep_.setInterval(std::chrono::seconds{1});
  QObject::connect(&idleSweep_, &QTimer::timeout, [this] { CloseIdleConnections(); });
}

std::string ChatServer::Activate(std::string_view portText) {
  // Advice left from an earlier attempt must not be attached to a failure of this one.
  pendingAdvice_ = {};
  const std::int32_t port = StrToInt(portText);
  // 0 lets the system choose a free port.
  if (port < 0 || port > MaxPort) {
    throw Failure("Port " + std::to_string(port) + " is out of range: use 1 to 65535, or 0 for " +
                  "a free port of the system's choice");
  }
  // Taken before SetActive changes it. It tells a fresh start from a repeated call, and only a
  // fresh start opens the page, writes the log lines and is undone when the page fails.
  const bool wasActive = serverSocket_.Active();
  serverSocket_.SetPort(port);
  try {
    serverSocket_.SetActive(true);
  } catch (const SocketFailure& failure) {
    // The exception carries no advice of its own, so the advice waits in pendingAdvice_ until
    // ReportBounded takes it for the report of this failure.
    pendingAdvice_ = AdviceFor(failure, serverSocket_.Port() & 0xFFFF);
    throw;
  }
  if (!wasActive && webPort_ != 0) {
    try {
      ServeWebPage();
    } catch (const Failure&) {
      // The chat port was opened just above, so it is closed again: activation either opens both
      // ports or leaves neither open.
      serverSocket_.SetActive(false);
      throw;
    }
  }
  std::string hostName = serverSocket_.LocalHostName();
  // Reached only when both ports are open, so a failed activation leaves the registry as it was.
  // wasActive goes along so that a repeated call can be told from a first one.
  RegistryActivated(defaultModeratorPassword_, wasActive);
  if (joinTimeout_.count() > 0) idleSweep_.start();
  if (!wasActive) {
    qCInfo(LogServer, "activated: listening on port %d", serverSocket_.BoundPort());
    if (web_) {
      qCInfo(LogServer, "chat page served on port %d%s", web_->BoundPort(),
             WebSecure() ? " over HTTPS" : "");
    }
    AnnouncePlainSends();
  }
  return hostName;
}

// Opens the web front and hands its peers to the same socket that holds the plain connections, so
// they pass through the handlers set in the constructor like any other. Throws Failure with the
// reason when the port can't be opened.
void ChatServer::ServeWebPage() {
  auto web = MakeWebFront({
      .adopt =
          [this](std::unique_ptr<MessagePeer> peer, const IpAddress& address) {
            return serverSocket_.Adopt(std::move(peer), address);
          },
      .deadPeerTimeout = deadPeerTimeout_,
  });
  if (const std::string why = web->Listen(webPort_, webSettings_); !why.empty()) {
    throw Failure("Can't serve the chat page on port " + std::to_string(webPort_) + ": " + why);
  }
  // Stored only after Listen has succeeded. On a failure web_ stays empty, and the code that tests
  // it goes on as a server without a page.
  web_ = std::move(web);
}

void ChatServer::AnnouncePlainSends() const {
  // Said once per process: the server works the same, only each send costs a system call.
  static bool announced = false;
  // The flag is set only when the plain path is in use, so a start with another path leaves the
  // warning available for a later activation.
  if (announced || serverSocket_.UsedSendPath() != SendPath::Plain) return;
  announced = true;
  qCWarning(LogServer).noquote() << LogText("sending with one send() per message: " +
                                            std::string(serverSocket_.WhyPlainSends()));
}

void ChatServer::Deactivate() {
  const bool wasActive = serverSocket_.Active();
  // Read before the socket closes, since the last line of this method still names the port.
  const int port = serverSocket_.BoundPort();
  serverSocket_.SetActive(false);
  web_.reset();
  RegistryDeactivated(ports_.lists);
  // The counter shows what it counts, none, rather than going blank.
  ports_.lists.ShowConnectionCount(std::to_string(ConnectionCount));
  idleSweep_.stop();
  // An entry left here would have the next sweep try to close a connection that is gone.
  slotlessSince_.clear();
  connectedSince_.clear();
  scrollback_.Clear();
  moderated_ = false;
  if (wasActive) qCInfo(LogServer, "deactivated: port %d closed, every connection dropped", port);
}

void ChatServer::ApplySettings(const ServerSettings& settings) {
  SetJoinTimeout(std::chrono::seconds{settings.joinTimeoutSeconds});
  SetMaxConnectionsPerAddress(settings.maxConnectionsPerAddress);
  SetWebPort(settings.webPort);
  serverSocket_.SetCommandRate(settings.commandsPerSecond, settings.commandBurst);
  // Kept in a member as well as given to the socket, because ServeWebPage passes the same time on
  // to the web front.
  deadPeerTimeout_ = std::chrono::seconds{settings.deadPeerSeconds};
  serverSocket_.SetDeadPeerTimeout(deadPeerTimeout_);
  SetWebFrontSettings({.trustedProxy = settings.webTrustedProxy,
                       .hosts = settings.webHosts,
                       .certificatePem = settings.webCertificatePem,
                       .privateKeyPem = settings.webPrivateKeyPem});
  scrollback_.SetCapacity(settings.webScrollback);
}

void ChatServer::SetJoinTimeout(std::chrono::seconds timeout) {
  joinTimeout_ = timeout;
  // A timeout of zero or less turns the sweep off. On a server that is not active the value is
  // only stored, and Activate starts the timer.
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
    // try_emplace keeps the first moment, so commands sent without joining buy no time: with a 30
    // s timeout, a connection made at 0 s that sends at 20 s is still due at 30 s. A join erases
    // the entry, so a user who leaves the chat starts a new period.
    slotlessSince_.try_emplace(connection, std::chrono::steady_clock::now());
  }
}

void ChatServer::CloseIdleConnections() {
  const auto now = std::chrono::steady_clock::now();
  // Collected first and closed afterwards: closing leads to the disconnect handler, which erases
  // from slotlessSince_ and would invalidate the iterator of the loop above.
  std::vector<ConnectionId> idle;
  for (const auto& [connection, since] : slotlessSince_) {
    if (now - since >= joinTimeout_) idle.push_back(connection);
  }
  for (const ConnectionId connection : idle) {
    serverSocket_.Close(connection, CloseReason::JoinTimeout);
  }
}

// The socket passes on only the address, so the reason is worked out again here: a ban first, then
// a full server, and what remains is the limit for one address.
void ChatServer::LogRefused(const IpAddress& address) {
  const std::string text = address.Text();
  std::string why;
  if (bans_.Covers(text, BanList::Clock::now())) {
    why = "the address is banned";
  } else if (serverSocket_.Count() >= serverSocket_.MaxConnections()) {
    why = "the server holds its most connections (" +
          std::to_string(serverSocket_.MaxConnections()) + ")";
  } else {
    why = "that address holds its most connections";
  }
  qCWarning(LogConnections).noquote() << LogText("connection refused from " + text + ": " + why);
}

void ChatServer::ReportBounded(ConnectionId source, const std::string& text) {
  // Taken out and emptied before the bound is checked, so advice can't stay behind and join a
  // later, unrelated report. Source 0 stands for no connection and is never held back.
  const FailureAdvice advice = std::exchange(pendingAdvice_, {});
  if (source != 0 && !reportBound_.Admit(source, ReportBound::Clock::now())) {
    if (!reportSweep_.isActive()) reportSweep_.start();
    return;
  }
  LogFailure(text, AdviceLogText(advice));
  reporter_.Report(text, advice);
}

void ChatServer::TellHeldReports(ConnectionId /*source*/, int held, const std::string& peer) {
  // The disconnect handler calls this for every closing connection, whether or not any report was
  // held.
  if (held <= 0) return;
  qCWarning(LogServer).noquote() << LogText(std::to_string(held) +
                                            " further failure reports from " + peer + " not shown");
}

void ChatServer::RunOperatorAction(const std::function<void()>& action) {
  serverSocket_.RunEvent(action);
}

void ChatServer::SetModeration(bool on) {
  RunOperatorAction([this, on] {
    moderated_ = on;
    qCInfo(LogModeration, on ? "moderation on" : "moderation off");
    if (on) {
      ModerationOn(serverSocket_);
    } else {
      ModerationOff(serverSocket_);
    }
  });
}

PasswordChangeResult ChatServer::ChangePassword(std::string_view oldText, std::string_view newText,
                                                std::string_view repeatText) {
  PasswordChangeResult result = PasswordChangeResult::Changed;
  // The lambda works on locals by reference and `result` is returned right after it, so RunEvent
  // has to finish the action before it returns.
  RunOperatorAction([&] {
    // Logged before the sends, whose failures would close connections inside them.
    switch (CheckPasswordChange(oldText, newText, repeatText)) {
      case PasswordChangeResult::Changed:
        qCInfo(LogModeration, "moderator password changed; moderation on");
        break;
      case PasswordChangeResult::WrongOldPassword:
        qCInfo(LogModeration, "moderator password not changed: the old password is wrong");
        break;
      case PasswordChangeResult::Mismatch:
        qCInfo(LogModeration,
               "moderator password not changed: the new one and its repetition differ");
        break;
    }
    // The check above only picks the log line. This call makes the change, and its result decides
    // what the caller sees and whether moderated_ is set.
    result = ChangeModeratorPassword(serverSocket_, oldText, newText, repeatText);
    if (result == PasswordChangeResult::Changed) moderated_ = true;
  });
  return result;
}

bool ChatServer::RemoveUser(int slot) {
  const auto holder = ConnectionHoldingSlot(slot);
  if (!holder) return false;
  // Only the connection is closed here; the slot is vacated by the disconnect handler, as for any
  // other close.
  serverSocket_.Close(*holder, CloseReason::Removed);
  return true;
}

std::optional<BanOutcome> ChatServer::Ban(std::string_view target, std::chrono::seconds duration) {
  std::optional<std::string> address;
  // A slot or nick is looked for first, so a text that is both a nick and an address means the
  // user. An unheld "#7" falls through to the address parser, which refuses it, and nothing is
  // banned.
  if (const auto slot = SlotNamed(target)) {
    if (const auto holder = ConnectionHoldingSlot(*slot)) {
      address = serverSocket_.PeerAddress(*holder);
    }
  } else {
    address = CanonicalAddress(target);
  }
  if (!address || address->empty()) return std::nullopt;
  // The ban is in force before the connections are closed, so a client that comes back at once is
  // already refused.
  bans_.Add(*address, duration, BanList::Clock::now());
  BanOutcome outcome{*address, duration, 0};
  qCInfo(LogConnections).noquote()
      << LogText("ban: " + *address + " for " + DurationText(duration));
  // One event: the connections leave the list together, once every disconnect has run.
  RunOperatorAction([&] {
    // Every connection from the address is closed, not only the one named. Walking by index works
    // because closed connections keep their places until the event ends; if they left at once, the
    // one behind each would be skipped.
    for (int position = 0; position < serverSocket_.Count(); ++position) {
      const ConnectionId connection = serverSocket_.ConnectionAt(position);
      if (serverSocket_.PeerAddress(connection) != *address) continue;
      serverSocket_.Close(connection, CloseReason::Banned);
      ++outcome.closed;
    }
  });
  return outcome;
}

bool ChatServer::Unban(std::string_view address) {
  // Brought to the same form as the stored keys, so a ban on an IPv4 address can also be lifted by
  // its IPv6 mapped form.
  const auto canonical = CanonicalAddress(address);
  if (!canonical || !bans_.Remove(*canonical)) return false;
  qCInfo(LogConnections).noquote() << LogText("ban lifted: " + *canonical);
  return true;
}

std::vector<velmira::Ban> ChatServer::Bans() { return bans_.Current(BanList::Clock::now()); }

std::optional<int> ChatServer::SlotNamed(std::string_view target) {
  // "#" and one to five digits name a slot; anything else is a nick, "#-1" or "#ana" included,
  // for a nick may begin with "#".
  constexpr std::size_t MostSlotDigits = 5;
  if (target.starts_with('#') && target.size() <= 1 + MostSlotDigits) {
    if (const auto slot = PlainNumber(target.substr(1), std::numeric_limits<int>::max())) {
      // A well-formed number settles the matter: with three users "#7" names nobody, even if
      // someone's nick is "#7". "#123456" has too many digits and is looked up as a nick.
      if (*slot < NextSlot && ConnectionHoldingSlot(*slot)) return slot;
      return std::nullopt;
    }
  }
  return FindSlotByNick(target);
}

std::vector<ConnectedUser> ChatServer::Users() const {
  std::vector<ConnectedUser> users;
  // Walking the slots gives the users in slot order and leaves out connections that never joined
  // or have left.
  for (int slot = 0; slot < NextSlot && slot < MaxSlots; ++slot) {
    const auto holder = ConnectionHoldingSlot(slot);
    if (!holder) continue;
    ConnectedUser user{.slot = slot,
                       .nick = NickTable[slot],
                       .name = NameTable[slot],
                       .pc = PcTable[slot],
                       .peerAddress = PeerText(*holder),
                       .connectedSince = {}};
    // A user without a noted time keeps the default time point rather than being left out.
    if (const auto since = connectedSince_.find(*holder); since != connectedSince_.end()) {
      user.connectedSince = since->second;
    }
    users.push_back(std::move(user));
  }
  return users;
}

std::string ChatServer::PeerText(ConnectionId connection) const {
  const std::string_view transport = serverSocket_.Transport(connection);
  std::string text = serverSocket_.PeerAddress(connection);
  if (!transport.empty()) text += " (" + std::string(transport) + ")";
  return text;
}

void ChatServer::ServerSocket1ClientConnect(ConnectionId connection) {
  // Wall-clock time, because Users hands it out as a moment; the join timeout measures a span and
  // uses the steady clock instead.
  connectedSince_[connection] = std::chrono::system_clock::now();
  // Logged before the S5 send, whose failure would close the connection inside it.
  qCInfo(LogConnections).noquote()
      << LogText(ConnectionText(connection) + " accepted from " + PeerText(connection));
  ClientConnected(ports_, connection);
  NoteSlotless(connection);
}

void ChatServer::ServerSocket1ClientRead(ConnectionId connection, std::string_view message) {
  // Noted even when the handler fails: a join may have stored the user before the failure.
  struct NoteAfter {
    ChatServer& server;
    ConnectionId connection;
    // The destructor runs on a plain return and while an exception unwinds, so either way the
    // timeout follows the membership that the handler left behind.
    ~NoteAfter() { server.NoteSlotless(connection); }
  } note{*this, connection};
  HandleMessage(ports_, message, connection);
}

void ChatServer::ServerSocket1ClientDisconnect(ConnectionId connection, CloseReason reason) {
  // Logged before the handler, which vacates the slot and sends S10.
  const std::string how = HowItClosed(reason);
  std::string line;
  // A user who left the chat earlier holds no slot by now and was logged by UserLeft, so its close
  // gets the connection line and not a second leave.
  if (const auto slot = JoinedSlotOf(connection)) {
    line = "leave: slot " + std::to_string(*slot) + ", nick " + Quoted(NickTable[*slot]) + ", " +
           ConnectionText(connection) + " (" + how + ")";
  } else {
    line = ConnectionText(connection) + " closed from " + PeerText(connection) + " (" + how + ")";
  }
  if (IsTrouble(reason)) {
    qCWarning(LogConnections).noquote() << LogText(line);
  } else {
    qCInfo(LogConnections).noquote() << LogText(line);
  }
  // Forget returns the held count and drops the source, so the count is told now; the sweep would
  // no longer find it.
  TellHeldReports(connection, reportBound_.Forget(connection), PeerText(connection));
  ClientDisconnected(ports_, connection);
  slotlessSince_.erase(connection);
  connectedSince_.erase(connection);
}

void ChatServer::ServerSocket1ClientError(ConnectionId /*connection*/, int /*errorEvent*/,
                                          int& errorCode) {
  // Errors on client connections are never reported; a failed send or receive still closes.
  errorCode = 0;
}

std::string ChatServer::ConnectionText(ConnectionId connection) {
  return "connection " + std::to_string(connection);
}

// Reads the tables by slot, so it must be called once the user's row is filled.
void ChatServer::UserJoined(ConnectionId connection, int slot) {
  qCInfo(LogChat).noquote() << LogText(
      "join: slot " + std::to_string(slot) + ", nick " + Quoted(NickTable[slot]) + ", name " +
      Quoted(NameTable[slot]) + ", PC " + Quoted(PcTable[slot]) + ", " +
      ConnectionText(connection) + " from " + PeerText(connection));
}

// Both nicks come as arguments because the table holds only one of them at a time.
void ChatServer::NickChanged(ConnectionId connection, int slot, std::string_view oldNick,
                             std::string_view newNick) {
  qCInfo(LogChat).noquote() << LogText("nick change: slot " + std::to_string(slot) + ", " +
                                       Quoted(oldNick) + " -> " + Quoted(newNick) + ", " +
                                       ConnectionText(connection));
}

// The nick is passed in, so the line does not depend on whether the rows behind this slot have
// already moved down.
void ChatServer::UserLeft(ConnectionId connection, int slot, std::string_view nick) {
  qCInfo(LogChat).noquote() << LogText("leave: slot " + std::to_string(slot) + ", nick " +
                                       Quoted(nick) + ", " + ConnectionText(connection) +
                                       " (left the chat)");
}

void ChatServer::PublicTextRelayed(std::string_view text) {
  // Nobody could ever read them without a page.
  if (web_) scrollback_.Add(text, std::chrono::system_clock::now());
}

void ChatServer::JoinAnswered(ConnectionId connection) {
  // A connection with an empty transport name gets no recent texts, since they go out as JSON and
  // not as a chat message. With nothing kept, nothing is sent.
  if (scrollback_.Count() == 0 || serverSocket_.Transport(connection).empty()) return;
  serverSocket_.SendText(connection, scrollback_.Json());
}

std::size_t ChatServer::ClearScrollback() {
  // Only the server's copies go; texts already sent to a page are not called back.
  const std::size_t forgotten = scrollback_.Clear();
  qCInfo(LogServer, "recent public texts cleared: %zu forgotten", forgotten);
  return forgotten;
}

}  // namespace velmira
