#include "LoadGenerator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "StreamMatch.h"
#include "protocol/Wire.h"

namespace velmira::bench {
namespace {

// Beyond this many unmatched bytes on one connection the stream is not what the benchmark
// expects, and the run stops instead of buffering without end.
constexpr std::size_t MaxPendingBytes = std::size_t{1} << 20;
// Size of the one read buffer that all connections share. A recv that fills it completely means
// more may be waiting, see ReadAvailable.
constexpr std::size_t ReadChunk = 64 * 1024;

// The join burst: the chatting clients' turns, and the chat before the burst starts.
constexpr auto ChatTurn = std::chrono::milliseconds(20);
constexpr auto ChatLeadIn = std::chrono::milliseconds(200);

// Prefix of a wire message: the code in decimal, then the separator. Commands and expected
// messages are both built on it, so both sides of a comparison follow the same format.
std::string Code(int code) { return std::to_string(code) + CodeSeparator; }

std::string Nick(int client) { return "bench" + std::to_string(client); }

double Micros(Clock::duration elapsed) {
  return std::chrono::duration<double, std::micro>(elapsed).count();
}

// The cast to the clock's own tick drops what is smaller than a tick; 0.25 becomes 250 ms.
Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Two lowercase digits per byte with a space between bytes: the bytes 0x0A 0xFF give "0a ff". Used
// in error texts, because the protocol's separators need not be printable.
std::string Hex(std::string_view bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // A plain char may be signed; without the cast a byte above 0x7F would give a negative index
    // into Digits.
    const auto byte = static_cast<unsigned char>(c);
    if (!out.empty()) out += ' ';
    out += Digits[byte >> 4];
    out += Digits[byte & 0xF];
  }
  return out;
}

// Takes the reason from errno, so the failed call must be the last thing that set it.
// FinishConnect assigns errno itself to fit this.
std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// State of one connection. A descriptor of -1 means that no socket was opened yet, which the
// destructor relies on.
struct LoadGenerator::Client {
  int fd = -1;
  std::string nick;
  std::string pending;           // received, not yet matched
  long long roundReceived = -1;  // public: the last round whose S3 arrived here
  // Holds ids that index the messages of RunPrivate, in the order they were launched. An id is
  // removed when its text has been matched.
  std::vector<int> awaited;      // private: the messages on their way to this client
};

// Sizes clients_ for the steady clients and the joiners together, so that an index stays valid for
// the whole run and references into the vector can be held across calls.
LoadGenerator::LoadGenerator(const BenchOptions& options, std::string host, int port, int serverPid)
    : options_(options),
      host_(std::move(host)),
      port_(port),
      serverPid_(serverPid),
      clients_(static_cast<std::size_t>(options.clients + options.joiners)),
      readBuffer_(ReadChunk),
      random_(options.pairs) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw SystemError("epoll_create1");
  for (int i = 0; i < options.clients; ++i) clients_[static_cast<std::size_t>(i)].nick = Nick(i);
  // Joiners sit behind the steady clients: with 100 clients, joiner 0 is index 100 and is called
  // "burst0".
  for (int j = 0; j < options.joiners; ++j) {
    clients_[static_cast<std::size_t>(options.clients + j)].nick = "burst" + std::to_string(j);
  }
}

LoadGenerator::~LoadGenerator() {
  for (auto& client : clients_) {
    if (client.fd >= 0) ::close(client.fd);
  }
  if (epoll_ >= 0) ::close(epoll_);
}

// Counted from the moment of the call, so a wait that asks for a new deadline gets the full
// timeout again.
Clock::time_point LoadGenerator::Deadline() const {
  return Clock::now() + Seconds(options_.timeoutSeconds);
}

// Pads with 'x' up to the configured size: sequence 42 with 8 text bytes gives "42;xxxxx". A
// number that is already longer is not cut, as that would cost the uniqueness.
std::string LoadGenerator::Text(long long sequence) const {
  // The sequence number and ';' make every text unique and no text a prefix of another.
  std::string text = std::to_string(sequence) + ';';
  if (text.size() < static_cast<std::size_t>(options_.textBytes)) {
    text.resize(static_cast<std::size_t>(options_.textBytes), 'x');
  }
  return text;
}

std::optional<harness::ProcessSample> LoadGenerator::Sample() const {
  return harness::SampleProcess(serverPid_);
}

// Builds the tail of an error message. The hex dump stops after 64 bytes, since pending may hold
// up to a megabyte.
std::string LoadGenerator::Describe(int index) const {
  const Client& client = clients_[static_cast<std::size_t>(index)];
  const std::string_view pending = client.pending;
  std::string text = "client " + std::to_string(index) + " (" + client.nick + ")";
  if (pending.empty()) return text + ", which has nothing unmatched";
  return text + ", which holds " + std::to_string(pending.size()) +
         " unmatched bytes: " + Hex(pending.substr(0, 64)) + (pending.size() > 64 ? " ..." : "");
}

// Opens the socket, starts the connection and registers it with epoll. True means it is already
// up; on false the caller must see that FinishConnect runs once the socket is writable, before
// anything is sent.
bool LoadGenerator::StartConnect(int index) {
  Client& client = clients_[static_cast<std::size_t>(index)];
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  // inet_pton takes numeric addresses only, so a host name ends here as well.
  if (::inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("'" + host_ + "' is not an IPv4 address");
  }
  // Non-blocking, so that a burst can have many connects in progress at once and ReadAvailable can
  // read until nothing is left without getting stuck.
  client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (client.fd < 0) throw SystemError("socket");
  // Without TCP_NODELAY a small command could be held back until earlier data is acknowledged, and
  // that delay would show up in the measured latencies.
  const int on = 1;
  ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const bool up =
      ::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!up && errno != EINPROGRESS) {
    throw SystemError("connect to " + host_ + ":" + std::to_string(port_));
  }
  // Until it is up, writability tells that it is (or that it failed).
  epoll_event event{};
  event.events = up ? EPOLLIN : EPOLLIN | EPOLLOUT;
  // PumpUntil gets this index back with the event and finds the client by it.
  event.data.u32 = static_cast<std::uint32_t>(index);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, client.fd, &event) != 0) throw SystemError("epoll_ctl");
  return up;
}

// Second half of a connect that was in progress. Writability only says that the attempt is over;
// SO_ERROR says how it ended.
void LoadGenerator::FinishConnect(int index) {
  const int fd = clients_[static_cast<std::size_t>(index)].fd;
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    errno = error;
    throw SystemError("connect to " + host_ + ":" + std::to_string(port_));
  }
  epoll_event event{};
  // Drops EPOLLOUT. Epoll is level-triggered here, so an idle connected socket would otherwise be
  // reported as writable again and again and PumpUntil would spin.
  event.events = EPOLLIN;
  event.data.u32 = static_cast<std::uint32_t>(index);
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) != 0) throw SystemError("epoll_ctl");
}

// Blocking variant for Join, which opens one connection at a time. It polls this socket alone;
// what arrives for other clients meanwhile waits in the kernel until the next PumpUntil.
void LoadGenerator::Connect(int index) {
  if (StartConnect(index)) return;
  pollfd waiting{clients_[static_cast<std::size_t>(index)].fd, POLLOUT, 0};
  const int timeoutMs = static_cast<int>(options_.timeoutSeconds * 1000);
  if (::poll(&waiting, 1, timeoutMs) != 1) {
    throw std::runtime_error("connect to " + host_ + ":" + std::to_string(port_) + " timed out");
  }
  FinishConnect(index);
}

// Returns once the kernel has taken every byte, which says nothing about the server having read
// them. One send may take only a part, so the view is shortened and the rest tried again.
void LoadGenerator::SendWhole(int index, std::string_view bytes) {
  const int fd = clients_[static_cast<std::size_t>(index)].fd;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, reported below,
    // instead of a SIGPIPE that would end the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket's send buffer is full. The timeout applies to one such stall, not to the whole
      // message; no connection is read while waiting here.
      pollfd waiting{fd, POLLOUT, 0};
      if (::poll(&waiting, 1, static_cast<int>(options_.timeoutSeconds * 1000)) != 1) {
        throw std::runtime_error("the server took nothing from " + Describe(index));
      }
    } else {
      throw SystemError("send on " + Describe(index));
    }
  }
}

// Moves what the kernel holds for this client to the end of its pending bytes. A message may
// arrive in pieces or several in one read, so no boundaries are assumed here; matching is left to
// the callbacks.
void LoadGenerator::ReadAvailable(int index) {
  Client& client = clients_[static_cast<std::size_t>(index)];
  while (true) {
    const ssize_t got = ::recv(client.fd, readBuffer_.data(), readBuffer_.size(), 0);
    if (got > 0) {
      client.pending.append(readBuffer_.data(), static_cast<std::size_t>(got));
      // Checked after a chunk is appended, so the buffer can pass the limit by at most one chunk
      // before the run stops.
      if (client.pending.size() > MaxPendingBytes) {
        throw std::runtime_error("unexpected bytes pile up on " + Describe(index));
      }
      // A short read means the socket was emptied, which saves a recv that would only return
      // EAGAIN. Anything arriving later is reported by the next epoll_wait.
      if (static_cast<std::size_t>(got) < readBuffer_.size()) return;
    } else if (got == 0) {
      throw std::runtime_error("the server closed " + Describe(index));
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      throw SystemError("recv on " + Describe(index));
    }
  }
}

// Reads ready connections and calls onData with the client's index until done() holds (true) or
// the deadline passes (false). The condition is tested before the clock, so a condition that
// already holds returns true even past the deadline. It is not tested between the events of one
// batch, so onData must cope with calls that come after the goal was reached.
bool LoadGenerator::PumpUntil(const std::function<bool()>& done,
                              const std::function<void(int)>& onData, Clock::time_point deadline) {
  std::array<epoll_event, 128> events;
  while (!done()) {
    // Rounded up, because epoll_wait counts whole milliseconds: with 0.3 ms left, rounding down
    // would give 0 and report a timeout too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(left.count()));
    if (ready < 0) {
      // A signal is no failure; the loop works out the remaining time anew.
      if (errno == EINTR) continue;
      throw SystemError("epoll_wait");
    }
    for (int e = 0; e < ready; ++e) {
      const int index = static_cast<int>(events[static_cast<std::size_t>(e)].data.u32);
      ReadAvailable(index);
      onData(index);
    }
  }
  return true;
}

// Brings in the steady clients strictly one after another. Slots follow the order of connecting,
// so client i has to get slot i; RunPrivate later names the sender by that number. A client counts
// as joined only when it has its S4 and the earlier clients have their S2.
JoinResult LoadGenerator::Join() {
  JoinResult result;
  result.clients = options_.clients;
  // Taken before the first connection, as the baseline for the memory figures.
  if (const auto sample = Sample()) result.idleKiB = sample->residentKiB;
  const auto start = Clock::now();
  std::string nickList;
  for (int i = 0; i < options_.clients; ++i) {
    Client& joiner = clients_[static_cast<std::size_t>(i)];
    Connect(i);

    // S5 first: the slot (the position the connection was appended at) and the password.
    const std::string slotAssign =
        Code(CodeSlotAssign) + std::to_string(i) + SectionSeparator + options_.password;
    bool assigned = false;
    const bool gotSlot = PumpUntil([&] { return assigned; },
                                   [&](int c) {
                                     // Data for other clients is read too, but stays in their
                                     // pending bytes untouched.
                                     if (c == i)
                                       assigned =
                                           TakeExpected(joiner.pending, slotAssign, skipped_);
                                   },
                                   Deadline());
    if (!gotSlot) {
      throw std::runtime_error("no S5 \"" + Hex(slotAssign) + "\" reached " + Describe(i) +
                               " (a server with other clients, or another password?)");
    }

    // C1; S2 to every earlier client, then after the server's pause S4 to the joiner.
    const std::string join = Code(CodeJoin) + joiner.nick + GraveSeparator + "Bench client " +
                             std::to_string(i) + BangSeparator + "bench-pc";
    // The list grows by one nick per client, and the last nick is followed by a separator as well:
    // for client 1 it holds bench0, separator, bench1, separator.
    nickList += joiner.nick;
    nickList += SectionSeparator;
    const std::string nickListMessage = Code(CodeNickList) + nickList;
    const std::string joinedMessage = Code(CodeUserJoined) + joiner.nick;
    std::vector<char> arrived(static_cast<std::size_t>(i) + 1, 0);
    // One S4 for the joiner and i messages S2 for the earlier clients: client 3 waits for 4
    // arrivals. The arrived flags keep a client from being counted twice.
    int waiting = i + 1;
    SendWhole(i, join);
    const bool joined = PumpUntil(
        [&] { return waiting == 0; },
        [&](int c) {
          if (c > i || arrived[static_cast<std::size_t>(c)]) return;
          const std::string& expected = c == i ? nickListMessage : joinedMessage;
          if (TakeExpected(clients_[static_cast<std::size_t>(c)].pending, expected, skipped_)) {
            arrived[static_cast<std::size_t>(c)] = 1;
            --waiting;
          }
        },
        Deadline());
    if (!joined) {
      // The first client still without its message. If that is the joiner itself, the S4 is
      // missing, otherwise an S2.
      const auto missing = std::find(arrived.begin(), arrived.end(), 0) - arrived.begin();
      throw std::runtime_error("joining client " + std::to_string(i) + ": no " +
                               (missing == i ? "S4" : "S2") + " reached " +
                               Describe(static_cast<int>(missing)));
    }
    if (i == 0) {
      if (const auto sample = Sample()) result.oneClientKiB = sample->residentKiB;
    }
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (const auto sample = Sample()) result.allClientsKiB = sample->residentKiB;
  return result;
}

SteadyResult LoadGenerator::RunPublic() {
  SteadyResult result;
  result.mode = "public";
  const int count = options_.clients;
  long long round = 0;
  int remaining = 0;
  std::string command;
  std::string expected;
  const std::function<bool()> allArrived = [&] { return remaining == 0; };
  const std::function<void(int)> onData = [&](int c) {
    Client& client = clients_[static_cast<std::size_t>(c)];
    if (client.roundReceived == round) return;
    if (TakeExpected(client.pending, expected, skipped_)) {
      client.roundReceived = round;
      --remaining;
    }
  };
  // One round: the sender's C2, then every connection's S3. Returns when the last one arrived.
  auto runRound = [&]() -> Clock::time_point {
    ++round;
    const std::string text = Text(++sequence_);
    command.assign(Code(CodePublicText)).append(text);
    expected.assign(Code(CodePublicTextOut)).append(text);
    remaining = count;
    const int sender = static_cast<int>(round % count);
    const auto sent = Clock::now();
    SendWhole(sender, command);
    if (!PumpUntil(allArrived, onData, sent + Seconds(options_.timeoutSeconds))) {
      std::string late;
      for (int c = 0; c < count; ++c) {
        if (clients_[static_cast<std::size_t>(c)].roundReceived != round) {
          late = Describe(c);
          break;
        }
      }
      throw std::runtime_error("public round " + std::to_string(round) + ": " +
                               std::to_string(remaining) + " of " + std::to_string(count) +
                               " S3 missing after the timeout, e.g. at " + late);
    }
    const auto last = Clock::now();
    result.latencyMicros.push_back(Micros(last - sent));
    return last;
  };

  const auto warmupEnd = Clock::now() + Seconds(options_.warmupSeconds);
  while (Clock::now() < warmupEnd) runRound();
  result.latencyMicros.clear();

  const auto before = Sample();
  const double ownBefore = harness::OwnCpuSeconds();
  const auto windowStart = Clock::now();
  const auto windowEnd = windowStart + Seconds(options_.durationSeconds);
  result.latencyMicros.reserve(static_cast<std::size_t>(options_.durationSeconds * 5000));
  Clock::time_point last;
  do {
    last = runRound();
    ++result.units;
  } while (last < windowEnd);
  const auto after = Sample();
  result.generatorCpuSeconds = harness::OwnCpuSeconds() - ownBefore;
  result.seconds = std::chrono::duration<double>(last - windowStart).count();
  result.deliveries = result.units * count;
  if (before && after) result.serverCpuSeconds = after->cpuSeconds - before->cpuSeconds;
  return result;
}

SteadyResult LoadGenerator::RunPrivate() {
  SteadyResult result;
  result.mode = "private";
  const int count = options_.clients;

  struct Message {
    int sender = 0;
    std::string expected;
    Clock::time_point sent;
  };
  std::vector<Message> messages(static_cast<std::size_t>(options_.inflight));
  std::vector<int> idleSenders(static_cast<std::size_t>(count));
  for (int c = 0; c < count; ++c) idleSenders[static_cast<std::size_t>(c)] = c;
  int onTheirWay = 0;
  bool launching = true;
  bool measuring = false;
  bool progressed = false;
  std::string command;
  std::vector<std::string_view> candidates;

  // A message from an idle sender (one message per sender at a time: two commands sent back to
  // back could reach the server in one read) to a random other client.
  auto launch = [&](int id) {
    const auto pick =
        std::uniform_int_distribution<std::size_t>(0, idleSenders.size() - 1)(random_);
    const int sender = idleSenders[pick];
    idleSenders[pick] = idleSenders.back();
    idleSenders.pop_back();
    int target = sender;
    if (count > 1) {
      target = std::uniform_int_distribution<int>(0, count - 2)(random_);
      if (target >= sender) ++target;
    }
    const std::string text = Text(++sequence_);
    Message& message = messages[static_cast<std::size_t>(id)];
    message.sender = sender;
    message.expected.assign(Code(CodePrivateTextOut))
        .append(clients_[static_cast<std::size_t>(sender)].nick)
        .append(1, GraveSeparator)
        .append(text);
    command.assign(Code(CodePrivateText))
        .append(std::to_string(sender))
        .append(1, GraveSeparator)
        .append(clients_[static_cast<std::size_t>(target)].nick)
        .append(1, BangSeparator)
        .append(text);
    clients_[static_cast<std::size_t>(target)].awaited.push_back(id);
    ++onTheirWay;
    message.sent = Clock::now();
    SendWhole(sender, command);
  };

  const std::function<void(int)> onData = [&](int c) {
    Client& client = clients_[static_cast<std::size_t>(c)];
    while (!client.awaited.empty()) {
      candidates.clear();
      for (const int id : client.awaited) {
        candidates.emplace_back(messages[static_cast<std::size_t>(id)].expected);
      }
      const int found = TakeFirstExpected(client.pending, candidates, skipped_);
      if (found < 0) return;
      const int id = client.awaited[static_cast<std::size_t>(found)];
      client.awaited.erase(client.awaited.begin() + found);
      const Message& message = messages[static_cast<std::size_t>(id)];
      if (measuring) {
        result.latencyMicros.push_back(Micros(Clock::now() - message.sent));
        ++result.units;
      }
      idleSenders.push_back(message.sender);
      --onTheirWay;
      progressed = true;
      if (launching) launch(id);
    }
  };

  // Runs until `end`; fails when nothing at all arrives for the timeout.
  auto runUntil = [&](Clock::time_point end) {
    while (Clock::now() < end) {
      progressed = false;
      if (!PumpUntil([&] { return progressed || Clock::now() >= end; }, onData, Deadline())) {
        throw std::runtime_error("private text: nothing arrived within the timeout; " +
                                 std::to_string(onTheirWay) + " messages on their way");
      }
    }
  };

  for (int id = 0; id < options_.inflight; ++id) launch(id);
  runUntil(Clock::now() + Seconds(options_.warmupSeconds));

  const auto before = Sample();
  const double ownBefore = harness::OwnCpuSeconds();
  const auto windowStart = Clock::now();
  result.latencyMicros.reserve(static_cast<std::size_t>(options_.durationSeconds * 50000));
  measuring = true;
  runUntil(windowStart + Seconds(options_.durationSeconds));
  measuring = false;
  const auto windowStop = Clock::now();
  const auto after = Sample();
  result.generatorCpuSeconds = harness::OwnCpuSeconds() - ownBefore;
  result.seconds = std::chrono::duration<double>(windowStop - windowStart).count();
  result.deliveries = result.units;
  if (before && after) result.serverCpuSeconds = after->cpuSeconds - before->cpuSeconds;

  // Let the last messages land, so that a following run starts from quiet connections.
  launching = false;
  if (!PumpUntil([&] { return onTheirWay == 0; }, onData, Deadline())) {
    throw std::runtime_error("private text: " + std::to_string(onTheirWay) +
                             " messages never arrived");
  }
  return result;
}

// Measures how the server copes with many clients joining at once while two others chat. Clients 0
// and 1 must have joined before. The chat runs alone first, then the joiners connect together, and
// pumping goes on until the burst is complete or its limit passes; in the latter case the result
// names a joiner still waiting.
BurstResult LoadGenerator::RunJoinBurst() {
  BurstResult result;
  const int first = options_.clients;  // the joiners are the clients from here on
  const int joiners = options_.joiners;
  result.joiners = joiners;
  result.limitSeconds = options_.burstLimitSeconds;
  // The burst's streams hold much that is not checked (S5, S2 and S3 to the joiners, S2 and the
  // own S3 to the chatting clients); it is not counted as unexpected.
  const std::size_t skippedBefore = skipped_;

  // Clients 0 and 1 chat; each has at most one message on its way, to the other: two commands
  // from one client could reach the server in one read and be taken for one.
  struct Chat {
    bool waiting = false;
    bool measured = false;  // sent while the burst lasted
    std::string expected;
    Clock::time_point sent;
  };
  std::array<Chat, 2> chat;  // by sender
  long long turn = 0;
  bool bursting = false;
  std::string command;
  auto chatTurn = [&] {
    const int sender = static_cast<int>(turn % 2);
    // The pattern repeats every four turns: public from 0, public from 1, private from 0, private
    // from 1.
    const bool isPublic = (turn / 2) % 2 == 0;
    ++turn;
    Chat& message = chat[static_cast<std::size_t>(sender)];
    // The previous text of this sender has not arrived yet. The turn is dropped and, during the
    // burst, counted, so a slow server shows in this figure as well as in the latencies.
    if (message.waiting) {
      if (bursting) ++result.chatHeldBack;
      return;
    }
    const int target = 1 - sender;
    const std::string text = Text(++sequence_);
    if (isPublic) {
      command.assign(Code(CodePublicText)).append(text);
      message.expected.assign(Code(CodePublicTextOut)).append(text);
    } else {
      command.assign(Code(CodePrivateText))
          .append(std::to_string(sender))
          .append(1, GraveSeparator)
          .append(Nick(target))
          .append(1, BangSeparator)
          .append(text);
      message.expected.assign(Code(CodePrivateTextOut))
          .append(Nick(sender))
          .append(1, GraveSeparator)
          .append(text);
    }
    message.waiting = true;
    // Decided when sending: a text sent during the burst still counts if it lands after it.
    message.measured = bursting;
    message.sent = Clock::now();
    SendWhole(sender, command);
  };

  enum class Stage : unsigned char { Connecting, JoinSent, Joined };
  std::vector<Stage> stages(static_cast<std::size_t>(joiners), Stage::Connecting);
  std::vector<double> joinedAt;  // seconds from the burst's start, in the order of arrival
  std::vector<char> heard(static_cast<std::size_t>(joiners), 0);
  Clock::time_point burstStart;
  auto since = [&](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // Runs once per joiner, either right after StartConnect or from onData when the connect
  // completes. The last one fixes the time at which all were connected.
  auto sendJoin = [&](int c) {
    const int j = c - first;
    SendWhole(c, Code(CodeJoin) + clients_[static_cast<std::size_t>(c)].nick + GraveSeparator +
                     "Burst client " + std::to_string(j) + BangSeparator + "bench-pc");
    stages[static_cast<std::size_t>(j)] = Stage::JoinSent;
    if (++result.connected == joiners) result.connectedSeconds = since(burstStart);
  };

  const std::function<void(int)> onData = [&](int c) {
    Client& client = clients_[static_cast<std::size_t>(c)];
    if (c < 2) {
      // Each of the two clients waits for the text of the other, so client 0 looks at the entry of
      // sender 1.
      Chat& from = chat[static_cast<std::size_t>(1 - c)];
      if (from.waiting && TakeExpected(client.pending, from.expected, skipped_)) {
        from.waiting = false;
        if (from.measured) result.chatLatencyMicros.push_back(Micros(Clock::now() - from.sent));
      }
      // With no text awaited, the rest is burst traffic, and dropping it keeps pending below its
      // limit. While one is awaited the bytes must stay, because they may hold its beginning.
      if (!from.waiting) client.pending.clear();
      return;
    }
    if (c < first) {  // the other clients of a steady state look on
      client.pending.clear();
      return;
    }
    Stage& stage = stages[static_cast<std::size_t>(c - first)];
    if (stage == Stage::Connecting) {
      // The callback gets no event flags, so it asks again, without waiting, whether the connect
      // is over. After a successful one it carries on below, as data may have arrived along with
      // it.
      pollfd writable{client.fd, POLLOUT, 0};
      if (::poll(&writable, 1, 0) != 1) return;
      FinishConnect(c);
      sendJoin(c);
    }
    // The server's first message to a connection is its S5, sent when it accepts it.
    if (!client.pending.empty() && !heard[static_cast<std::size_t>(c - first)]) {
      // Noted before the nick list is looked for, since a match takes bytes out of pending.
      heard[static_cast<std::size_t>(c - first)] = 1;
      if (++result.accepted == joiners) result.acceptedSeconds = since(burstStart);
    }
    if (stage == Stage::JoinSent && TakeNickList(client.pending, client.nick, skipped_)) {
      stage = Stage::Joined;
      joinedAt.push_back(since(burstStart));
      // The last join ends the burst right here, inside the pump, so that later chat texts are not
      // measured.
      if (++result.joined == joiners) bursting = false;
    }
    if (stage == Stage::Joined) client.pending.clear();
  };

  // Pumps, taking the chat's turns, until `finished` holds (true) or `deadline` passes (false).
  auto nextTurn = Clock::now();
  // nextTurn lives outside, so the rhythm carries over from the lead-in into the burst.
  auto chatUntil = [&](const std::function<bool()>& finished, Clock::time_point deadline) {
    while (!finished()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      if (now >= nextTurn) {
        chatTurn();
        nextTurn += ChatTurn;
        // A turn due at 100 ms but taken at 150 ms would put the next at 120 ms, already past; it
        // is set to 170 ms instead.
        if (nextTurn <= now) nextTurn = now + ChatTurn;  // a late turn is not caught up
      }
      // Its result is not needed: false only means that a turn is due or the deadline came, and
      // the outer loop tests both.
      PumpUntil([&] { return finished() || Clock::now() >= nextTurn; }, onData,
                std::min(nextTurn, deadline));
    }
    return true;
  };

  const auto leadInEnd = Clock::now() + ChatLeadIn;
  chatUntil([&] { return Clock::now() >= leadInEnd; }, leadInEnd);

  bursting = true;
  burstStart = Clock::now();
  for (int c = first; c < first + joiners; ++c) {
    // Where the connect is still in progress, onData sends the join once epoll reports the socket.
    if (StartConnect(c)) sendJoin(c);
  }
  const auto limit = burstStart + Seconds(options_.burstLimitSeconds);
  chatUntil([&] { return result.Complete(); }, limit);
  bursting = false;
  if (!result.Complete()) {
    const auto waiting = std::find_if(stages.begin(), stages.end(),
                                      [](Stage stage) { return stage != Stage::Joined; });
    result.waiting = Describe(first + static_cast<int>(waiting - stages.begin()));
    // Late joiners are no longer watched: the figures stand as they were at the limit.
    for (int j = 0; j < joiners; ++j) {
      // Joined connections stay registered and go on being read. The others lose only their
      // registration; their sockets stay open until the destructor.
      if (stages[static_cast<std::size_t>(j)] == Stage::Joined) continue;
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, clients_[static_cast<std::size_t>(first + j)].fd, nullptr);
    }
  }
  if (result.Complete()) result.joinedSeconds = joinedAt.back();
  // Rounded up: with 5 joiners the third arrival, joinedAt[2], marks the half.
  const auto half = static_cast<std::size_t>((joiners + 1) / 2);
  if (joinedAt.size() >= half) result.halfJoinedSeconds = joinedAt[half - 1];

  // The text still on its way lands before the run goes on; it may wait behind joins that the
  // server has yet to handle.
  const auto drained =
      Clock::now() + Seconds(std::max(options_.timeoutSeconds, options_.burstLimitSeconds));
  // No further turns are taken, so at most two texts are outstanding. Those sent during the burst
  // still add their latency here.
  if (!PumpUntil([&] { return !chat[0].waiting && !chat[1].waiting; }, onData, drained)) {
    // The text of sender 0 is awaited at client 1 and the other way round.
    throw std::runtime_error("join burst: a chat message never arrived, at " +
                             Describe(chat[0].waiting ? 1 : 0));
  }
  skipped_ = skippedBefore;
  return result;
}

}  // namespace velmira::bench
