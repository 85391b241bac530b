#include "client/ClientLoop.h"

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/ChatSession.h"
#include "client/LineEditor.h"
#include "client/MessageSplitter.h"
#include "client/TypedCommands.h"
#include "posix/InetSocket.h"
#include "posix/Process.h"
#include "posix/UniqueFd.h"
#include "posix/UnixSocket.h"

namespace velmira::client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Waiting for the server to accept the connection, and then for its slot number (S5).
constexpr auto ConnectPatience = 5s;
constexpr auto SlotPatience = 5s;
// Waiting for the nick list (S4) before typed lines are sent anyway.
constexpr auto JoinPatience = 3s;
// The protocol has no framing: the server takes whatever is waiting as one message, so each
// command goes out only once the previous one has surely been read alone.
constexpr auto SendGap = 150ms;
// After the last typed line of a pipe: quiet on both sides for this long, then leave...
constexpr auto QuietBeforeLeaving = 1s;
// ...or leave after this long in any case, however busy the chat.
constexpr auto MostWaitAfterInput = 10s;
// After an unexpected close, the waits before each new attempt: 1 s, doubled each time up to 30 s.
constexpr auto FirstRetryDelay = 1s;
constexpr auto LongestRetryDelay = 30s;
// A send that the system cannot take for this long counts as a lost connection.
constexpr auto SendPatience = 5s;
// The most taken from the socket at once, so that a flooding server cannot grow one read.
constexpr std::size_t MostAtOnce = 1 << 20;
// Piped lines waiting for their turn on the wire: beyond this many, the pipe is left unread
// until some have gone, so a long file is held by the pipe, not by the client.
constexpr std::size_t MostQueued = 64;
// A piped line longer than this (UTF-8 bytes, three for each byte it could be on the wire) can
// only be refused: it is refused at once, and the rest of it skipped.
constexpr std::size_t MostPendingInput = 3 * MaxTextBytes;

volatile sig_atomic_t signalled = 0;

void OnSignal(int) { signalled = signalled + 1; }

// SIGINT and SIGTERM stay blocked except while waiting in WaitFor, so that a signal can never slip
// in between the loop's look at `signalled` and the wait.
sigset_t waitingMask;

// A negative `timeoutMs` waits without a limit.
posix::Result<int> WaitFor(pollfd* fds, nfds_t count, int timeoutMs) {
  return posix::WaitForAny(fds, count,
                           timeoutMs < 0 ? std::nullopt : std::optional(milliseconds(timeoutMs)),
                           waitingMask);
}

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(when - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// The addresses of the server, in the resolver's order, or an error text.
struct Resolved {
  std::vector<addrinfo> addresses;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list{nullptr, &::freeaddrinfo};
  std::string error;
};

Resolved Resolve(const std::string& host, int port) {
  Resolved resolved;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    resolved.error = ::gai_strerror(rc);
    return resolved;
  }
  resolved.list.reset(found);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) resolved.addresses.push_back(*a);
  if (resolved.addresses.empty()) resolved.error = "ninguna direcci\u00F3n";
  return resolved;
}

// The client's life, one stage after the other:
//
//   Connecting    a non-blocking connect to each address in turn, until one is accepted
//   AwaitingSlot  the server speaks first: S5 with this client's slot number; then C1 goes out
//   Joining       until the nick list (S4) comes, or a while without it
//   Joined        typed lines go out one by one and what arrives is shown
//   Leaving       what was typed before leaving goes out, then C5; the client ends soon after
//   Waiting       the connection was lost after joining: the next attempt starts at the deadline
//
// A failure in any stage ends the client with status 1 and a line that says where it failed, but
// for one after the client has joined: then, unless --no-reconnect was given, it waits and starts
// again from Connecting, to join with its current nick. A terminal stays in the editor meanwhile;
// piped input waits in the pipe, and once it has ended and every line has gone, a lost connection
// ends the client as before.
class Client {
 public:
  explicit Client(const ClientOptions& options)
      : options_(options),
        where_(options.host + ":" + std::to_string(options.port)),
        session_(options.nick, options.verbose) {}

  int Run();

 private:
  enum class Stage { Connecting, AwaitingSlot, Joining, Joined, Leaving, Waiting };

  // Starts a connect to the next address; false when none is left.
  bool ConnectNext();
  void OnConnectReady();
  void OnSlotKnown();
  void EnterJoined();
  void OnTimePassed(Clock::time_point now);
  void OnSignalled();
  void WaitForEvents(Clock::time_point now);
  std::optional<Clock::time_point> NextDeadline() const;

  bool SendAll(const std::string& bytes);
  // Reads what is waiting; false when the connection is gone (the reason is in lost_).
  bool ReceiveAndShow();
  void OnConnectionLost();
  void ReadPipedInput();
  void TakeLine(const std::string& line);
  void DrainQueue(Clock::time_point now);
  void SendNext(Clock::time_point now);
  void Leave();
  void Fail(const std::string& text);
  // After a lost connection: waits to join again, or fails with `text` when it may not.
  void RetryOrFail(const std::string& text);
  void Reconnect();
  // Whether the client is between a lost connection and its next join.
  bool Rejoining() const {
    return everJoined_ && stage_ != Stage::Joined && stage_ != Stage::Leaving;
  }

  void Print(const std::string& line);
  void PrintAll(const std::vector<std::string>& lines);
  void Complain(const std::string& text);

  const ClientOptions& options_;
  const std::string where_;
  Stage stage_ = Stage::Connecting;
  std::optional<int> exitStatus_;
  // When the stage gives up waiting (Connecting, AwaitingSlot, Joining).
  Clock::time_point stageDeadline_{};

  Resolved resolved_;
  std::size_t nextAddress_ = 0;
  std::string connectError_ = "ninguna direcci\u00F3n";
  UniqueFd socket_;

  ChatSession session_;
  // The nick the next join asks for: the one given, then the one the client had when it lost
  // the connection.
  std::string joinNick_ = options_.nick;
  bool everJoined_ = false;
  Clock::duration retryDelay_ = FirstRetryDelay;
  // What was typed and not yet done, in order: commands wait for their turn on the wire, and a
  // local request (/who, /help) is answered when its turn comes, so answers keep the typed order.
  struct Typed {
    std::optional<ChatCommand> command;
    LocalRequest local = LocalRequest::None;
  };
  std::deque<Typed> queue_;

  // Standard input: a terminal gets the line editor once joined; a pipe is read as lines.
  const bool terminal_ = posix::IsTerminal(STDIN_FILENO) && posix::IsTerminal(STDOUT_FILENO);
  std::unique_ptr<LineEditor> editor_;
  std::string input_;
  bool skippingLine_ = false;  // the rest of a piped line already refused as too long
  bool inputOpen_ = true;

  std::optional<Clock::time_point> leaveSentAt_;
  Clock::time_point lastSend_{}, lastReceive_{}, inputEndedAt_{};
  // The latest read stopped at MostAtOnce, not at the end of what had come.
  bool readCutShort_ = false;
  std::string lost_;
};

int Client::Run() {
  resolved_ = Resolve(options_.host, options_.port);
  connectError_ = resolved_.error.empty() ? "ninguna direcci\u00F3n" : resolved_.error;
  if (!ConnectNext()) return 1;
  while (!exitStatus_) {
    const auto now = Clock::now();
    if (signalled > 1) return 130;
    if (signalled == 1) OnSignalled();
    OnTimePassed(now);
    if (exitStatus_) break;
    WaitForEvents(now);
    // The editor goes as soon as the client leaves, from outside its own callbacks.
    if (stage_ == Stage::Leaving) editor_.reset();
  }
  return *exitStatus_;
}

bool Client::ConnectNext() {
  while (nextAddress_ < resolved_.addresses.size()) {
    const addrinfo& a = resolved_.addresses[nextAddress_++];
    auto made = posix::StreamSocketFor(a.ai_family, a.ai_socktype, a.ai_protocol);
    if (!made) {
      socket_.Reset();
      connectError_ = made.Error().Reason();
      continue;
    }
    socket_ = std::move(*made);
    const auto connecting = posix::ConnectTo(socket_.Get(), a.ai_addr, a.ai_addrlen);
    if (connecting || connecting.Error().number == EINPROGRESS) {
      stage_ = Stage::Connecting;
      stageDeadline_ = Clock::now() + ConnectPatience;
      return true;
    }
    connectError_ = connecting.Error().Reason();
  }
  socket_.Reset();
  RetryOrFail("no se puede conectar con " + where_ + ": " + connectError_);
  return false;
}

void Client::OnConnectReady() {
  const auto pending = posix::PendingError(socket_.Get());
  const int soError = pending ? *pending : pending.Error().number;
  if (soError == 0) {
    stage_ = Stage::AwaitingSlot;
    stageDeadline_ = Clock::now() + SlotPatience;
    return;
  }
  connectError_ = std::strerror(soError);
  ConnectNext();
}

void Client::OnSlotKnown() {
  Print("* Conectado a " + where_);
  if (!SendAll(EncodeJoin(joinNick_, options_.fullName, options_.pcName))) {
    RetryOrFail("se ha perdido la conexi\u00F3n con " + where_ + " al entrar: " + lost_);
    return;
  }
  stage_ = Stage::Joining;
  stageDeadline_ = lastSend_ + JoinPatience;
}

void Client::EnterJoined() {
  stage_ = Stage::Joined;
  everJoined_ = true;
  retryDelay_ = FirstRetryDelay;
  if (!terminal_ || editor_) return;
  LineEditor::Hooks hooks;
  hooks.line = [this](const std::string& line) { TakeLine(line); };
  hooks.end = [this] {
    inputOpen_ = false;
    Leave();
  };
  hooks.complete = [this](std::string_view before, std::string_view word) {
    return CompletionsOf(before, word, session_.Nicks());
  };
  editor_ = std::make_unique<LineEditor>("> ", HistoryFile(), std::move(hooks));
}

void Client::OnSignalled() {
  if (Rejoining() && stage_ != Stage::Joining) {
    exitStatus_ = 0;  // out of the chat already: nothing to leave
    return;
  }
  switch (stage_) {
    case Stage::Connecting:
    case Stage::AwaitingSlot:
      Fail("interrumpido antes de entrar");
      break;
    case Stage::Waiting:
    case Stage::Joining:
    case Stage::Joined:
      queue_.clear();
      Leave();
      break;
    case Stage::Leaving:
      break;
  }
}

void Client::OnTimePassed(Clock::time_point now) {
  // Piped input that has ended waits no longer for a new connection than for a quiet chat.
  if (Rejoining() && !inputOpen_ && !editor_ && now >= inputEndedAt_ + MostWaitAfterInput) {
    Fail("sin conexi\u00F3n con " + where_ + " para las l\u00EDneas que quedaban");
    return;
  }
  switch (stage_) {
    case Stage::Waiting:
      if (now >= stageDeadline_) Reconnect();
      return;
    case Stage::Connecting:
      if (now >= stageDeadline_) {
        connectError_ = "sin respuesta en 5 segundos";
        ConnectNext();
      }
      return;
    case Stage::AwaitingSlot:
      if (now >= stageDeadline_) {
        RetryOrFail(where_ +
                    " no ha enviado un n\u00FAmero de puesto en 5 segundos; \u00BFes un servidor "
                    "Velmira?");
      }
      return;
    case Stage::Joining:
      if (now >= stageDeadline_) {
        Complain(where_ + " a\u00FAn no ha enviado la lista de nicks; se sigue sin ella");
        EnterJoined();
      }
      return;
    case Stage::Joined:
    case Stage::Leaving:
      PrintAll(session_.ExpireProfiles(now));
      if (leaveSentAt_ && now >= *leaveSentAt_ + SendGap) {
        exitStatus_ = 0;
        return;
      }
      DrainQueue(now);
      // The piped input has ended: leave once the chat has been quiet for a moment.
      if (stage_ == Stage::Joined && !inputOpen_ && queue_.empty() &&
          !session_.NextProfileDeadline()) {
        if (now >= std::min(std::max(lastSend_, lastReceive_) + QuietBeforeLeaving,
                            inputEndedAt_ + MostWaitAfterInput)) {
          Leave();
        }
      }
      return;
  }
}

std::optional<Clock::time_point> Client::NextDeadline() const {
  if (stage_ == Stage::Connecting || stage_ == Stage::AwaitingSlot || stage_ == Stage::Joining ||
      stage_ == Stage::Waiting) {
    return stageDeadline_;
  }
  std::optional<Clock::time_point> wake;
  auto earliest = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
  if (!queue_.empty()) earliest(lastSend_ + SendGap);
  if (leaveSentAt_) earliest(*leaveSentAt_ + SendGap);
  if (auto deadline = session_.NextProfileDeadline()) earliest(*deadline);
  if (stage_ == Stage::Joined && !inputOpen_) {
    earliest(std::min(std::max(lastSend_, lastReceive_) + QuietBeforeLeaving,
                      inputEndedAt_ + MostWaitAfterInput));
  }
  return wake;
}

void Client::WaitForEvents(Clock::time_point now) {
  const bool connecting = stage_ == Stage::Connecting;
  // The editor takes keys also while the client joins again; a pipe is read only when its lines
  // can go.
  const bool watchInput =
      inputOpen_ && (editor_ || (stage_ == Stage::Joined && queue_.size() < MostQueued));
  pollfd fds[2] = {{socket_.Get(), static_cast<short>(connecting ? POLLOUT : POLLIN), 0},
                   {STDIN_FILENO, POLLIN, 0}};
  const auto wake = NextDeadline();
  const auto ready = WaitFor(fds, watchInput ? 2 : 1, wake ? MillisecondsUntil(*wake, now) : -1);
  if (!ready) {
    if (ready.Error().number == EINTR) return;
    lost_ = ready.Error().Reason();
    OnConnectionLost();
    return;
  }
  if (fds[0].revents != 0) {
    if (connecting) {
      OnConnectReady();
      return;
    }
    if (!ReceiveAndShow()) {
      OnConnectionLost();
      return;
    }
    if (stage_ == Stage::AwaitingSlot && session_.Slot()) OnSlotKnown();
    if (stage_ == Stage::Joining && session_.Joined()) EnterJoined();
  }
  if (watchInput && fds[1].revents != 0) {
    if (editor_) {
      editor_->ReadKey();
    } else {
      ReadPipedInput();
    }
  }
}

void Client::OnConnectionLost() {
  if (leaveSentAt_) {
    exitStatus_ = 0;  // the server closed after the leave: the usual end
  } else if (stage_ == Stage::AwaitingSlot) {
    RetryOrFail("se ha perdido la conexi\u00F3n con " + where_ + " antes de entrar: " + lost_);
  } else {
    RetryOrFail("se ha perdido la conexi\u00F3n con " + where_ + ": " + lost_);
  }
}

void Client::RetryOrFail(const std::string& text) {
  const bool linesLeft = editor_ || inputOpen_ || !queue_.empty();
  if (!everJoined_ || !options_.reconnect || !linesLeft || stage_ == Stage::Leaving) {
    Fail(text);
    return;
  }
  if (stage_ == Stage::Joined || stage_ == Stage::Joining) {
    const std::string& nick = session_.OwnNick();
    if (!CheckJoinFields(nick, options_.fullName, options_.pcName)) joinNick_ = nick;
  }
  socket_.Reset();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(retryDelay_).count();
  Complain(text + "; se vuelve a conectar en " + std::to_string(seconds) + " s");
  stage_ = Stage::Waiting;
  stageDeadline_ = Clock::now() + retryDelay_;
  retryDelay_ = std::min<Clock::duration>(retryDelay_ * 2, LongestRetryDelay);
  lost_.clear();
}

// A new connection, a new session: what the old one knew of the chat is out of date.
void Client::Reconnect() {
  session_ = ChatSession(joinNick_, options_.verbose);
  readCutShort_ = false;
  lost_.clear();
  nextAddress_ = 0;
  ConnectNext();
}

void Client::Fail(const std::string& text) {
  editor_.reset();
  Complain(text);
  exitStatus_ = 1;
}

bool Client::SendAll(const std::string& bytes) {
  std::size_t sent = 0;
  const auto deadline = Clock::now() + SendPatience;
  while (sent < bytes.size()) {
    const auto n = posix::Send(socket_.Get(), std::string_view(bytes).substr(sent));
    if (n && *n > 0) {
      sent += *n;
      continue;
    }
    if (!n && n.Error().WouldBlock()) {
      pollfd p{socket_.Get(), POLLOUT, 0};
      const auto ready = WaitFor(&p, 1, MillisecondsUntil(deadline, Clock::now()));
      if ((ready && *ready > 0) || (!ready && ready.Error().number == EINTR)) continue;
      lost_ = "el servidor no acepta nada m\u00E1s";
      return false;
    }
    lost_ = n ? "the server takes nothing more" : n.Error().Reason();
    return false;
  }
  lastSend_ = Clock::now();
  return true;
}

// Takes every byte waiting now (as the server does), so that a long message that came in several
// segments is split as a whole, then shows each message in it.
bool Client::ReceiveAndShow() {
  std::string chunk;
  char buffer[ReadChunk];
  while (chunk.size() < MostAtOnce) {
    const auto n = posix::Receive(socket_.Get(), buffer, sizeof buffer);
    if (n && *n > 0) {
      chunk.append(buffer, *n);
      continue;
    }
    if (!n && n.Error().WouldBlock()) break;
    // Closed or failed: what came before still counts.
    lost_ = n ? "el servidor ha cerrado la conexi\u00F3n" : n.Error().Reason();
    break;
  }
  if (!chunk.empty()) {
    lastReceive_ = Clock::now();
    const auto messages = SplitReceivedChunk(chunk);
    const std::size_t verified = VerifiedMessages(messages, !readCutShort_);
    // What is left in the socket continues this read, whatever it looks like.
    readCutShort_ = chunk.size() >= MostAtOnce;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      PrintAll(session_.Receive(messages[i], i < verified));
    }
  }
  return lost_.empty();
}

void Client::TakeLine(const std::string& line) {
  if (stage_ == Stage::Leaving) return;
  TypedLine typed = ParseTypedLine(line);
  if (!typed.error.empty()) {
    // On a terminal a line whose text cannot go out comes back to be fixed rather than typed
    // again; a refused command is gone (the up arrow brings it back from the history).
    if (editor_ && typed.toBeFixed) editor_->Refill(line);
    Complain(typed.error);
  } else if (typed.command && typed.command->kind == CommandKind::Leave) {
    Leave();
  } else if (typed.command || typed.local != LocalRequest::None) {
    queue_.push_back({std::move(typed.command), typed.local});
  }
}

void Client::ReadPipedInput() {
  char buffer[4096];
  const auto n = posix::Read(STDIN_FILENO, buffer, sizeof buffer);
  if (!n && n.Error().WouldBlock()) return;
  if (n && *n > 0) {
    input_.append(buffer, *n);
  } else {
    inputOpen_ = false;
    inputEndedAt_ = Clock::now();
  }
  std::size_t newline;
  while ((newline = input_.find('\n')) != std::string::npos) {
    const std::string line = input_.substr(0, newline);
    input_.erase(0, newline + 1);
    if (skippingLine_) {
      skippingLine_ = false;
    } else {
      TakeLine(line);
    }
  }
  if (skippingLine_) input_.clear();
  if (input_.size() > MostPendingInput) {
    Complain("una l\u00EDnea de m\u00E1s de " + std::to_string(MostPendingInput) +
             " bytes no se ha enviado; en un mensaje caben " + std::to_string(MaxTextBytes) +
             " como mucho");
    input_.clear();
    skippingLine_ = true;
  }
  if (!inputOpen_ && !input_.empty()) {
    TakeLine(input_);
    input_.clear();
  }
}

// C5 goes after whatever was typed before it.
void Client::Leave() {
  if (stage_ == Stage::Leaving) return;
  // Without a slot there is no chat to leave.
  if (Rejoining() && stage_ != Stage::Joining) {
    exitStatus_ = 0;
    return;
  }
  stage_ = Stage::Leaving;
  queue_.push_back({ChatCommand{CommandKind::Leave, {}, {}, false}, LocalRequest::None});
}

// Answers the local requests at the front, then sends the next command once the gap has passed.
void Client::DrainQueue(Clock::time_point now) {
  while (!queue_.empty() && !queue_.front().command) {
    if (queue_.front().local == LocalRequest::Help) PrintAll(HelpLines());
    if (queue_.front().local == LocalRequest::Who) Print(session_.WhoLine());
    queue_.pop_front();
  }
  if (!queue_.empty() && now >= lastSend_ + SendGap) SendNext(now);
}

void Client::SendNext(Clock::time_point now) {
  ChatCommand command = std::move(*queue_.front().command);
  queue_.pop_front();
  // Checked when it goes, not when typed: the nick may have left or changed in between.
  if (auto refusal = RefusalOf(command, session_.Nicks(), session_.OwnNick())) {
    Complain(*refusal);
    return;
  }
  if (!SendAll(EncodeCommand(command, *session_.Slot(), session_.OwnNick()))) {
    OnConnectionLost();
    return;
  }
  if (command.kind == CommandKind::Leave) leaveSentAt_ = now;
  if (command.kind == CommandKind::ProfileQuery) session_.ExpectProfile(command.nick, now);
  if (command.kind == CommandKind::NickChange) session_.ExpectNickChange(command.nick);
  if (auto echo = EchoOf(command)) Print(*echo);
}

void Client::Print(const std::string& line) {
  if (editor_) {
    editor_->Show(line + "\n", stdout);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Client::PrintAll(const std::vector<std::string>& lines) {
  for (const auto& line : lines) Print(line);
}

void Client::Complain(const std::string& text) {
  const std::string line = "velmira-client: " + text + "\n";
  if (editor_) {
    editor_->Show(line, stderr);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int RunClient(const ClientOptions& options) {
  // No restart: the wait ends and the loop leaves the chat.
  posix::OnTermination(OnSignal, /*restart=*/false);
  posix::BlockTermination(waitingMask);
  std::signal(SIGPIPE, SIG_IGN);
  Client client(options);
  return client.Run();
}

}  // namespace velmira::client
