#include "client/ClientLoop.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "client/ChatSession.h"
#include "client/MessageSplitter.h"
#include "client/TypedCommands.h"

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
// A send that the system cannot take for this long counts as a lost connection.
constexpr auto SendPatience = 5s;

volatile sig_atomic_t signalled = 0;

void OnSignal(int) { signalled = signalled + 1; }

// SIGINT and SIGTERM stay blocked except while waiting in WaitFor, so that a signal can never slip
// in between the loop's look at `signalled` and the wait.
sigset_t waitingMask;

int WaitFor(pollfd* fds, nfds_t count, int timeoutMs) {
  if (timeoutMs < 0) return ::ppoll(fds, count, nullptr, &waitingMask);
  const timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1'000'000L};
  return ::ppoll(fds, count, &timeout, &waitingMask);
}

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintAll(const std::vector<std::string>& lines) {
  for (const auto& line : lines) Print(line);
}

void Complain(const std::string& text) {
  const std::string line = "velmira-client: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(when - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// A connected socket, or an error text.
struct Connected {
  int fd = -1;
  std::string error;
};

Connected Connect(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return {-1, ::gai_strerror(rc)};
  }
  std::string error = "no address";
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = WaitFor(&p, 1, static_cast<int>(milliseconds(ConnectPatience).count()));
      if (rc == 0) {
        error = "no answer within 5 seconds";
        rc = -1;
      } else if (rc > 0) {
        int soError = 0;
        socklen_t length = sizeof soError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
        rc = soError == 0 ? 0 : -1;
        if (soError != 0) error = std::strerror(soError);
      } else {
        error = std::strerror(errno);
        rc = -1;
      }
    } else if (rc != 0) {
      error = std::strerror(errno);
    }
    if (rc != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return {fd, fd < 0 ? error : std::string()};
}

class Client {
 public:
  explicit Client(const ClientOptions& options)
      : options_(options), where_(options.host + ":" + std::to_string(options.port)) {}

  int Run();

 private:
  bool SendAll(const std::string& bytes);
  // Reads what is waiting; false when the connection is gone (the reason is in lost_).
  bool ReceiveAndShow();
  void ReadInput();
  void TakeLine(std::string_view line);
  void AnswerLocal();
  void SendNext(Clock::time_point now);
  void Leave();

  const ClientOptions& options_;
  const std::string where_;
  int fd_ = -1;
  ChatSession session_;
  // What was typed and not yet done, in order: commands wait for their turn on the wire, and a
  // local request (/who, /help) is answered when its turn comes, so answers keep the typed order.
  struct Typed {
    std::optional<ChatCommand> command;
    LocalRequest local = LocalRequest::None;
  };
  std::deque<Typed> queue_;
  std::string input_;
  bool inputOpen_ = true;
  bool leaving_ = false;
  std::optional<Clock::time_point> leaveSentAt_;
  Clock::time_point lastSend_{}, lastReceive_{}, inputEndedAt_{};
  std::string lost_;
};

bool Client::SendAll(const std::string& bytes) {
  std::size_t sent = 0;
  const auto deadline = Clock::now() + SendPatience;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      const int rc = WaitFor(&p, 1, MillisecondsUntil(deadline, Clock::now()));
      if (rc > 0 || (rc < 0 && errno == EINTR)) continue;
      lost_ = "the server takes nothing more";
      return false;
    }
    lost_ = std::strerror(errno);
    return false;
  }
  lastSend_ = Clock::now();
  return true;
}

// Takes every byte waiting now (as the server does), so that a long message that came in several
// segments is split as a whole, then shows each message in it.
bool Client::ReceiveAndShow() {
  constexpr std::size_t MostAtOnce = 1 << 20;
  std::string chunk;
  char buffer[65536];
  while (chunk.size() < MostAtOnce) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      chunk.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Closed or failed: what came before still counts.
    lost_ = n == 0 ? "the server closed the connection" : std::strerror(errno);
    break;
  }
  if (!chunk.empty()) {
    lastReceive_ = Clock::now();
    for (const auto& message : SplitReceivedChunk(chunk)) PrintAll(session_.Receive(message));
  }
  return lost_.empty();
}

void Client::TakeLine(std::string_view line) {
  if (leaving_) return;
  TypedLine typed = ParseTypedLine(line);
  if (!typed.error.empty()) {
    Complain(typed.error);
  } else if (typed.command && typed.command->kind == CommandKind::Leave) {
    Leave();
  } else if (typed.command || typed.local != LocalRequest::None) {
    queue_.push_back({std::move(typed.command), typed.local});
  }
}

void Client::ReadInput() {
  char buffer[4096];
  const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n > 0) {
    input_.append(buffer, static_cast<std::size_t>(n));
  } else {
    inputOpen_ = false;
    inputEndedAt_ = Clock::now();
  }
  std::size_t newline;
  while ((newline = input_.find('\n')) != std::string::npos) {
    const std::string line = input_.substr(0, newline);
    input_.erase(0, newline + 1);
    TakeLine(line);
  }
  if (!inputOpen_ && !input_.empty()) {
    TakeLine(input_);
    input_.clear();
  }
}

// C5 goes after whatever was typed before it.
void Client::Leave() {
  if (leaving_) return;
  leaving_ = true;
  queue_.push_back({ChatCommand{CommandKind::Leave, {}, {}, false}, LocalRequest::None});
}

void Client::AnswerLocal() {
  while (!queue_.empty() && !queue_.front().command) {
    if (queue_.front().local == LocalRequest::Help) PrintAll(HelpLines());
    if (queue_.front().local == LocalRequest::Who) Print(session_.WhoLine());
    queue_.pop_front();
  }
}

void Client::SendNext(Clock::time_point now) {
  ChatCommand command = std::move(*queue_.front().command);
  queue_.pop_front();
  if (!SendAll(EncodeCommand(command, *session_.Slot()))) return;
  if (command.kind == CommandKind::Leave) leaveSentAt_ = now;
  if (command.kind == CommandKind::ProfileQuery) session_.ExpectProfile(command.nick, now);
  if (auto echo = EchoOf(command)) Print(*echo);
}

int Client::Run() {
  Connected connected = Connect(options_.host, options_.port);
  if (connected.fd < 0) {
    Complain("cannot connect to " + where_ + ": " + connected.error);
    return 1;
  }
  fd_ = connected.fd;

  // The server speaks first: S5 with this client's slot number.
  const auto slotDeadline = Clock::now() + SlotPatience;
  while (!session_.Slot()) {
    pollfd p{fd_, POLLIN, 0};
    const int rc = WaitFor(&p, 1, MillisecondsUntil(slotDeadline, Clock::now()));
    if (rc < 0 && errno == EINTR && signalled == 0) continue;
    if (rc <= 0) {
      Complain(rc == 0 ? where_ + " sent no slot number within 5 seconds; is it a Velmira server?"
                       : "interrupted before joining");
      ::close(fd_);
      return 1;
    }
    if (!ReceiveAndShow()) {
      Complain("lost the connection to " + where_ + " before joining: " + lost_);
      ::close(fd_);
      return 1;
    }
  }
  Print("* Connected to " + where_);

  if (!SendAll(EncodeJoin(options_.nick, options_.fullName, options_.pcName))) {
    Complain("lost the connection to " + where_ + " while joining: " + lost_);
    ::close(fd_);
    return 1;
  }
  const auto joinDeadline = lastSend_ + JoinPatience;
  bool joinWarned = false;

  for (;;) {
    const auto now = Clock::now();
    PrintAll(session_.ExpireProfiles(now));
    const bool joined = session_.Joined() || now >= joinDeadline;
    if (!session_.Joined() && now >= joinDeadline && !joinWarned) {
      Complain("no nick list from " + where_ + " yet; going on without it");
      joinWarned = true;
    }
    if (signalled > 1) {
      ::close(fd_);
      return 130;
    }
    if (signalled == 1 && !leaving_) {
      queue_.clear();
      Leave();
    }

    if (leaveSentAt_ && now >= *leaveSentAt_ + SendGap) {
      ::close(fd_);
      return 0;
    }
    if (joined) AnswerLocal();
    if (joined && !queue_.empty() && now >= lastSend_ + SendGap) {
      SendNext(now);
      if (!lost_.empty()) break;
      continue;
    }
    // The input has ended: leave once the chat has been quiet for a moment.
    std::optional<Clock::time_point> leaveAt;
    if (!inputOpen_ && !leaving_ && queue_.empty() && !session_.NextProfileDeadline()) {
      leaveAt = std::min(std::max(lastSend_, lastReceive_) + QuietBeforeLeaving,
                         inputEndedAt_ + MostWaitAfterInput);
      if (now >= *leaveAt) {
        Leave();
        continue;
      }
    }

    std::optional<Clock::time_point> wake = leaveAt;
    auto earliest = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
    if (!queue_.empty()) earliest(joined ? lastSend_ + SendGap : joinDeadline);
    if (leaveSentAt_) earliest(*leaveSentAt_ + SendGap);
    if (auto deadline = session_.NextProfileDeadline()) earliest(*deadline);
    if (!session_.Joined() && !joinWarned) earliest(joinDeadline);

    pollfd fds[2] = {{fd_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const bool watchInput = inputOpen_ && !leaving_ && joined;
    const int rc = WaitFor(fds, watchInput ? 2 : 1, wake ? MillisecondsUntil(*wake, now) : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      lost_ = std::strerror(errno);
      break;
    }
    if (fds[0].revents != 0 && !ReceiveAndShow()) {
      if (leaveSentAt_) {
        ::close(fd_);
        return 0;
      }
      break;
    }
    if (watchInput && fds[1].revents != 0) ReadInput();
  }
  Complain("lost the connection to " + where_ + ": " + lost_);
  ::close(fd_);
  return 1;
}

}  // namespace

int RunClient(const ClientOptions& options) {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the wait ends and the loop leaves the chat
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &blocked, &waitingMask);
  sigdelset(&waitingMask, SIGINT);
  sigdelset(&waitingMask, SIGTERM);
  ::signal(SIGPIPE, SIG_IGN);
  Client client(options);
  return client.Run();
}

}  // namespace velmira::client
