// The connection layer against real loopback clients, driven by the event loop of the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "harness/ServerProcess.h"
#include "net/ConnectionLayer.h"
#include "net/SendBatch.h"
#include "protocol/Failure.h"
#include "support/EventLoopWait.h"
#include "support/LayerRecording.h"
#include "support/LoopbackClient.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::CutAtBars;
using support::ExpectReceives;
using support::InThisThread;
using support::LoopbackClient;
using support::Pump;
using support::PumpUntil;
using support::Receives;

// This process's resident memory in KiB, from /proc; 0 if unknown.
long ResidentKiB() {
  const auto sample = harness::SampleProcess(::getpid());
  return sample && sample->residentKiB > 0 ? sample->residentKiB : 0;
}

// The server's end of a client's connection, found among this process's descriptors; -1 if none.
int ServerEndOf(const LoopbackClient& client) {
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  if (::getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&own), &length) != 0) return -1;
  // The server's end sees the client in IPv6's mapped form; the port sits at the same place.
  const auto portOf = [](const sockaddr_storage& address) {
    return reinterpret_cast<const sockaddr_in*>(&address)->sin_port;
  };
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    length = sizeof peer;
    if (fd != client.Fd() && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) && portOf(peer) == portOf(own) &&
        IpAddress::Of(peer) == IpAddress::Of(own)) {
      return fd;
    }
  }
  return -1;
}

// Records each submission of a batch of sends, then hands it to the real path.
class RecordingBatch : public SendBatch {
 public:
  explicit RecordingBatch(std::unique_ptr<SendBatch> inner) : inner_(std::move(inner)) {}
  void Submit(std::span<BatchedSend> sends) override {
    if (!recording) {
      inner_->Submit(sends);
      return;
    }
    std::vector<std::pair<int, std::string>> submission;
    for (const BatchedSend& send : sends) submission.emplace_back(send.fd, send.bytes);
    submissions.push_back(std::move(submission));
    inner_->Submit(sends);
  }
  SendPath Path() const override { return inner_->Path(); }
  std::string_view WhyPlain() const override { return inner_->WhyPlain(); }

  bool recording = false;
  std::vector<std::vector<std::pair<int, std::string>>> submissions;  // descriptor and bytes

 private:
  std::unique_ptr<SendBatch> inner_;
};

std::unique_ptr<RecordingBatch> RecordingBatchOn(SendPath path) {
  return std::make_unique<RecordingBatch>(MakeSendBatch(path));
}

// Records every event with what the layer looked like while it ran. Every case runs on both
// send paths: io_uring and the plain send() of the fallback.
class ConnectionLayerTest : public ::testing::TestWithParam<SendPath>,
                            protected support::LayerRecording {
 protected:
  void SetUp() override {
    Record(socket);
    socket.SetPort(0);
    socket.SetActive(true);
    port = socket.BoundPort();
  }

  // A client of the server in this thread; a small receive buffer makes the server's sends back
  // up quickly.
  std::unique_ptr<LoopbackClient> Connect(int receiveBuffer = 0) {
    auto client = std::make_unique<LoopbackClient>(port, InThisThread(receiveBuffer));
    const std::size_t before = events.size();
    EXPECT_TRUE(PumpUntil([&] { return events.size() > before; })) << "no connect event";
    return client;
  }

  std::unique_ptr<RecordingBatch> ownedBatch = RecordingBatchOn(GetParam());
  RecordingBatch& batch = *ownedBatch;
  ConnectionLayer socket{nullptr, std::move(ownedBatch)};
  int port = 0;
};

TEST_P(ConnectionLayerTest, ConnectionsAreListedInOrderOfAcceptanceAndAppendedBeforeTheirEvent) {
  onConnect = [this](ConnectionId id) { socket.Send(socket.PositionOf(id), "hello"); };
  auto a = Connect();
  auto b = Connect();
  auto c = Connect();
  EXPECT_EQ(events, (std::vector<std::string>{"connect 1 at 0 of 1", "connect 2 at 1 of 2",
                                              "connect 3 at 2 of 3"}));
  EXPECT_TRUE(Receives(*c, "hello")) << "the first bytes a connection receives are its connect's";
}

TEST_P(ConnectionLayerTest, EveryWaitingByteIsOneMessage) {
  auto a = Connect();
  a->Send(std::string("2\xF4hi") + "2\xF4yo");
  ASSERT_TRUE(PumpUntil([&] { return !reads.empty(); }));
  Pump(50ms);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].second, std::string("2\xF4hi2\xF4yo"));
}

// When a crowd of connections is ready at once, the ones served first are read first, and the
// others are all read in later turns.
TEST_P(ConnectionLayerTest, ConnectionsServedFirstGoAheadOfACrowd) {
  std::vector<std::unique_ptr<LoopbackClient>> crowd;
  for (int i = 0; i < 20; ++i) crowd.push_back(Connect());
  const ConnectionId favoured = 20;
  servedFirst = [&](ConnectionId id) { return id == favoured; };
  for (auto& client : crowd) client->Send("x");
  ::usleep(50000);  // every one of them is ready before the loop looks
  ASSERT_TRUE(PumpUntil([&] { return reads.size() == crowd.size(); }));
  EXPECT_EQ(reads.front().first, favoured);
}

TEST_P(ConnectionLayerTest, CutReadIsHandledAsOneReadEventPerPart) {
  cutRead = CutAtBars;
  auto a = Connect();
  a->Send("one|two|three");
  ASSERT_TRUE(PumpUntil([&] { return reads.size() >= 3; }));
  Pump(20ms);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].second, "one");
  EXPECT_EQ(reads[1].second, "|two");
  EXPECT_EQ(reads[2].second, "|three");
}

// A part that closes its own connection (a failed send) ends the read: later parts are dropped.
TEST_P(ConnectionLayerTest, PartsAfterTheConnectionFailedAreNotHandled) {
  cutRead = CutAtBars;
  auto a = Connect();
  socket.SetSendQueueLimit(1024);
  onRead = [this](ConnectionId id, std::string_view) {
    // Past the bound: closed as a failed send.
    socket.SendAfter(socket.PositionOf(id), std::string(2048, 'x'), 10ms);
  };
  a->Send("one|two");
  ASSERT_TRUE(PumpUntil([&] { return socket.Count() == 0; }));
  Pump(20ms);
  EXPECT_EQ(reads.size(), 1u);
}

TEST_P(ConnectionLayerTest, MovedConnectionTakesItsNewPositionForSends) {
  auto a = Connect();
  auto b = Connect();
  auto c = Connect();
  socket.Move(3, 0);
  EXPECT_EQ(socket.PositionOf(3), 0);
  EXPECT_EQ(socket.PositionOf(1), 1);
  EXPECT_EQ(socket.ConnectionAt(2), 2);
  socket.Move(3, 2);
  EXPECT_EQ(socket.ConnectionAt(0), 1);
  EXPECT_EQ(socket.ConnectionAt(2), 3);
  socket.Move(1, 1);
  socket.Send(0, "to b");
  socket.Send(1, "to a");
  ExpectReceives(*a, "to a");
  ExpectReceives(*b, "to b");
}

// A message that waits for its deadline holds back what follows it on the same connection, in
// order, while every other connection is served at once.
TEST_P(ConnectionLayerTest, WaitingMessageHoldsItsLineOnlyAndKeepsItsOrder) {
  auto a = Connect();
  auto b = Connect();
  const auto handed = Clock::now();
  socket.RunEvent([&] {
    socket.SendAfter(0, "late;", 100ms);
    socket.Send(0, "next;");
    socket.Send(1, "now");
  });
  ASSERT_TRUE(Receives(*b, "now"));
  EXPECT_EQ(a->ReadFor(0ms), "") << "nothing overtakes the waiting message";
  ExpectReceives(*a, "late;next;");
  EXPECT_GE(Clock::now() - handed, 100ms);
}

TEST_P(ConnectionLayerTest, WaitingBytesCountAgainstTheSendBound) {
  socket.SetSendQueueLimit(1000);
  auto a = Connect();
  int disconnects = 0;
  onDisconnect = [&](ConnectionId) { ++disconnects; };
  socket.RunEvent([&] {
    socket.SendAfter(0, std::string(600, 'w'), 100ms);
    socket.Send(0, std::string(600, 'x'));
  });
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(socket.Count(), 0);
}

// A connection that closes while a message waits for it, or a deactivation, drops what waits.
TEST_P(ConnectionLayerTest, WaitingMessagesAreDroppedWhenTheirConnectionCloses) {
  auto a = Connect();
  auto b = Connect();
  socket.RunEvent([&] {
    socket.SendAfter(0, "for a", 50ms);
    socket.SendAfter(1, "for b", 50ms);
  });
  a->Close();
  ASSERT_TRUE(PumpUntil([&] { return socket.Count() == 1; }));
  socket.SetActive(false);
  EXPECT_EQ(b->ReadFor(100ms), "");
  EXPECT_TRUE(reports.empty());
}

TEST_P(ConnectionLayerTest, ClosedConnectionStaysListedUntilItsEventEnds) {
  auto a = Connect();
  auto b = Connect();
  auto c = Connect();
  int countAfterSend = -1;
  onDisconnect = [&](ConnectionId id) {
    // Still listed, still takes sends, and positions have not moved.
    socket.Send(socket.PositionOf(id), "bye");
    socket.Send(2, "to c");
    countAfterSend = socket.Count();
  };
  b->Close();
  ASSERT_TRUE(PumpUntil([&] { return events.size() == 4; }));
  EXPECT_EQ(events[3], "disconnect 2 at 1 of 3");
  EXPECT_EQ(closeReasons[2], CloseReason::PeerClosed);
  EXPECT_EQ(countAfterSend, 3);
  EXPECT_EQ(socket.Count(), 2) << "gone once the event has been handled";
  EXPECT_EQ(socket.PositionOf(3), 1) << "the one behind moves up";
  ExpectReceives(*c, "to c");
}

// A send that fails hard does not stop the event or the submission: the disconnect runs after
// it, as an event of its own, while the connection is still listed; it runs once.
TEST_P(ConnectionLayerTest, FailedSendRunsTheDisconnectAfterTheSubmissionAndOnce) {
  auto a = Connect();
  auto b = Connect();
  b->Reset();
  Pump(0ms);  // nothing handled yet for b: the test runs the next events itself
  ::usleep(50000);
  std::vector<std::string> seen;
  onDisconnect = [&](ConnectionId id) {
    seen.push_back("disconnect " + std::to_string(id) + " at " +
                   std::to_string(socket.PositionOf(id)) + " of " + std::to_string(socket.Count()));
  };
  // The peer is gone: a send to it fails hard (the first or, at the latest, the next).
  for (int i = 0; i < 3 && seen.empty(); ++i) {
    socket.RunEvent([&] {
      socket.Send(1, std::string(1000, 'x'));
      socket.Send(0, "to a;");
      seen.push_back("event ends, count " + std::to_string(socket.Count()));
    });
  }
  ASSERT_EQ(seen.size(), 2u) << "a disconnect runs after the event that found the failure";
  EXPECT_EQ(seen[1], "disconnect 2 at 1 of 2");
  EXPECT_EQ(closeReasons[2], CloseReason::Reset);
  EXPECT_EQ(socket.Count(), 1);
  socket.Send(0, "after");
  Pump(50ms);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("disconnect"); }),
            1);
  EXPECT_TRUE(reports.empty()) << "client connection errors are never reported";
  const std::string toA = a->ReadFor(100ms);
  EXPECT_TRUE(toA.ends_with("to a;after")) << "the others' sends of the submission went out";
}

// One message per send, at most one send per connection in a submission, each connection's
// messages in order: what an event sends goes out in rounds, in one submission each.
TEST_P(ConnectionLayerTest, EachSendCarriesOneMessageAndEachSubmissionOnePerConnection) {
  auto a = Connect();
  auto b = Connect();
  auto c = Connect();
  batch.recording = true;
  socket.RunEvent([&] {
    socket.Send(0, "a1");
    socket.Send(1, "b1");
    socket.Send(0, "a2");
    socket.Send(0, "a3");
    socket.Send(2, "c1");
    socket.Send(1, "b2");
  });
  const int fa = ServerEndOf(*a);
  const int fb = ServerEndOf(*b);
  const int fc = ServerEndOf(*c);
  using Submission = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(batch.submissions,
            (std::vector<Submission>{
                {{fa, "a1"}, {fb, "b1"}, {fc, "c1"}}, {{fa, "a2"}, {fb, "b2"}}, {{fa, "a3"}}}));
  ExpectReceives(*a, "a1a2a3");
  ExpectReceives(*b, "b1b2");
  ExpectReceives(*c, "c1");
}

// The connections found ready in one turn are read one event each, and what those events send
// goes to the system in one submission; a connection that one of them closes still gets what
// was sent to it first.
TEST_P(ConnectionLayerTest, ReadyConnectionsOfOneTurnSendTogether) {
  auto a = Connect();
  auto b = Connect();
  auto c = Connect();
  onRead = [this](ConnectionId id, std::string_view bytes) {
    socket.Send(socket.PositionOf(id), "re " + std::string(bytes));
    if (bytes == "bye") socket.Close(id, CloseReason::Removed);
  };
  batch.recording = true;
  // Sent before the event loop runs again: all three are ready in the same turn.
  a->Send("one");
  b->Send("bye");
  c->Send("two");
  ASSERT_TRUE(PumpUntil([&] { return reads.size() == 3; }));
  ExpectReceives(*a, "re one");
  ExpectReceives(*c, "re two");
  ASSERT_TRUE(b->ClosedByPeer());
  EXPECT_EQ(b->Received(), "re bye");
  // The close sent what the turn had gathered so far; the rest went together at its end.
  std::size_t sends = 0;
  for (const auto& submission : batch.submissions) sends += submission.size();
  EXPECT_EQ(sends, 3u);
  EXPECT_LE(batch.submissions.size(), 2u);
}

// A connection whose bytes wait in its queue keeps every later message behind them, and its
// queue goes on one message per send when the socket takes bytes again; two such connections
// drain side by side, in the same submissions, each from where the system stopped taking it.
TEST_P(ConnectionLayerTest, QueuedConnectionsDrainOneMessagePerSendInOrder) {
  socket.SetSendQueueLimit(16u << 20);
  auto a = Connect(4096);
  auto b = Connect(4096);
  batch.recording = true;
  std::string expected;
  socket.RunEvent([&] {
    for (int i = 0; expected.size() < (6u << 20); ++i) {
      const std::string message = std::to_string(i) + ";" + std::string(999, 'q');
      socket.Send(0, message);
      socket.Send(1, message);
      expected += message;
    }
  });
  ASSERT_GT(socket.QueuedBytes(1), 0u) << "the system took it all: the test proves nothing";
  ASSERT_GT(socket.QueuedBytes(2), 0u);
  EXPECT_EQ(a->ReadExactly(expected.size(), 5s) == expected, true);
  EXPECT_EQ(b->ReadExactly(expected.size(), 5s) == expected, true);
  // A message's last 'q' followed by anything is the start of the next one in the same send.
  for (const auto& submission : batch.submissions) {
    for (const auto& [fd, bytes] : submission) {
      const std::size_t firstQ = bytes.find('q');
      ASSERT_TRUE(firstQ == std::string::npos ||
                  bytes.find_first_not_of('q', firstQ) == std::string::npos)
          << "two messages in one send: " << bytes.substr(0, 20);
    }
  }
  EXPECT_EQ(socket.QueuedBytes(1), 0u);
  EXPECT_EQ(socket.QueuedBytes(2), 0u);
}

TEST_P(ConnectionLayerTest, SendsTakeThePathAskedForWhereTheSystemHasIt) {
  EXPECT_EQ(socket.UsedSendPath() == SendPath::Plain, !socket.WhyPlainSends().empty());
  if (GetParam() == SendPath::Plain) {
    EXPECT_EQ(socket.UsedSendPath(), SendPath::Plain);
  } else if (socket.UsedSendPath() != SendPath::Ring) {
    GTEST_SKIP() << "io_uring cannot be set up here: " << socket.WhyPlainSends();
  }
}

TEST_P(ConnectionLayerTest, DeactivationClosesEveryConnectionSilently) {
  auto a = Connect();
  auto b = Connect();
  const std::size_t before = events.size();
  socket.SetActive(false);
  EXPECT_EQ(socket.Count(), 0);
  EXPECT_FALSE(socket.Active());
  EXPECT_TRUE(a->ClosedByPeer());
  EXPECT_TRUE(b->ClosedByPeer());
  EXPECT_EQ(events.size(), before) << "no disconnect event";
  EXPECT_EQ(socket.LocalHostName(), "");
}

TEST_P(ConnectionLayerTest, QueuedBytesArriveWholeAndInOrder) {
  socket.SetSendQueueLimit(16u << 20);
  auto a = Connect(4096);
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    std::string message =
        "3\xF4" + std::to_string(i) + std::string(2000, static_cast<char>('a' + i % 26));
    socket.Send(0, message);
    expected += message;
  }
  // Six megabytes through a small receive buffer, one message per send: slow on a loaded machine.
  const std::string received = a->ReadExactly(expected.size(), 30s);
  ASSERT_EQ(received.size(), expected.size()) << (a->PeerClosed() ? "closed" : "");
  EXPECT_EQ(received == expected, true);
  EXPECT_EQ(a->ReadFor(20ms), "") << "nothing follows";
  EXPECT_FALSE(a->PeerClosed());
}

TEST_P(ConnectionLayerTest, ClientThatStopsReadingIsClosedAtTheBound) {
  socket.SetSendQueueLimit(256 * 1024);
  auto a = Connect(4096);
  int disconnectsDuringSends = 0;
  onDisconnect = [&](ConnectionId) { ++disconnectsDuringSends; };
  std::string sent;
  socket.RunEvent([&] {
    for (int i = 0; i < 2000 && disconnectsDuringSends == 0; ++i) {
      const std::string message =
          std::to_string(i) + std::string(16 * 1024, static_cast<char>('a' + i % 26));
      socket.Send(0, message);
      sent += message;
    }
  });
  EXPECT_EQ(disconnectsDuringSends, 1) << "closed as a failed send, inside the send";
  EXPECT_EQ(closeReasons[1], CloseReason::SlowReader);
  EXPECT_EQ(socket.Count(), 0);
  ASSERT_TRUE(a->ClosedByPeer());
  // What arrived is the start of what was sent, in order: at most the last message is cut short
  // by the close, and nothing follows a cut.
  const std::string& received = a->Received();
  EXPECT_LT(received.size(), sent.size());
  EXPECT_TRUE(sent.compare(0, received.size(), received) == 0);
}

TEST_P(ConnectionLayerTest, ConnectionsBeyondTheLimitAreClosedUnseen) {
  socket.SetMaxConnections(2);
  auto a = Connect();
  auto b = Connect();
  LoopbackClient c(port, InThisThread());
  ASSERT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(socket.Count(), 2);
}

// One address may hold only so many connections; the next is turned away as the one past the
// connection limit is, and a place freed by a close is taken again.
TEST_P(ConnectionLayerTest, AddressBeyondItsLimitIsTurnedAwayUnseen) {
  socket.SetMaxConnectionsPerAddress(2);
  auto a = Connect();
  auto b = Connect();
  LoopbackClient c(port, InThisThread());
  ASSERT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(socket.PeerAddress(1), "127.0.0.1");
  a->Close();
  ASSERT_TRUE(PumpUntil([&] { return socket.Count() == 1; }));
  auto d = Connect();
  EXPECT_EQ(socket.Count(), 2);
}

// Closing a connection from the server side runs its disconnect once, like a peer's close.
TEST_P(ConnectionLayerTest, ServerSideCloseRunsTheDisconnectEventOnce) {
  auto a = Connect();
  auto b = Connect();
  socket.Close(1, CloseReason::Removed);
  socket.Close(1, CloseReason::Removed);
  EXPECT_EQ(events.back(), "disconnect 1 at 0 of 2");
  EXPECT_EQ(closeReasons[1], CloseReason::Removed);
  EXPECT_EQ(socket.Count(), 1);
  ASSERT_TRUE(a->ClosedByPeer());
  Pump(20ms);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("disconnect"); }),
            1);
}

TEST_P(ConnectionLayerTest, PortRules) {
  socket.SetPort(0);  // the same value: nothing happens
  try {
    socket.SetPort(port + 1);
    FAIL() << "changing the port while active must fail";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Text(), "Can't change value while socket is active");
  }
  EXPECT_EQ(socket.Port(), 0);

  ConnectionLayer other;
  other.SetPort(port);
  try {
    other.SetActive(true);
    FAIL() << "a port in use must fail";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Text(), "Windows socket error: Address already in use (98), on API 'bind'");
  }
  EXPECT_FALSE(other.Active());
}

TEST_P(ConnectionLayerTest, RestartedServerBindsItsPortAgainAtOnce) {
  auto a = Connect();
  a->Send("x");
  Pump(20ms);
  const int fixed = port;
  socket.SetActive(false);  // the server closes first: its side keeps TIME_WAIT
  Pump(20ms);
  socket.SetPort(fixed);
  EXPECT_NO_THROW(socket.SetActive(true));
  EXPECT_EQ(socket.BoundPort(), fixed);
}

TEST_P(ConnectionLayerTest, FailureInAnEventIsReportedAfterItAndChangesNothingElse) {
  onRead = [](ConnectionId, std::string_view) { throw Failure("boom"); };
  auto a = Connect();
  a->Send("anything");
  ASSERT_TRUE(PumpUntil([&] { return !reports.empty(); }));
  EXPECT_EQ(reports, (std::vector<std::string>{"boom"}));
  EXPECT_EQ(socket.Count(), 1);
}

// A reader that keeps up only just: it takes a little at a time, so the system's buffers stay
// full and the server's queue for it never empties, hovering just under the bound, while a long
// relay goes through. Bytes already sent must leave the queue: the server stays flat however much
// it relays, and every byte arrives once, in order.
TEST_P(ConnectionLayerTest, SteadySlowReaderKeepsTheServerFlat) {
  constexpr std::size_t Limit = std::size_t{1} << 20;
  constexpr std::size_t MessageSize = 3000;  // not a divisor of any buffer size: messages wrap
  constexpr std::size_t Backlog = Limit - 16 * 1024;
  constexpr std::size_t Relayed = ((std::size_t{224} << 20) / MessageSize) * MessageSize;
  constexpr std::size_t WarmUp = std::size_t{16} << 20;
  constexpr std::size_t ReadStep = 64 * 1024;
  constexpr long GrowthLimitKiB = 24 * 1024;
  socket.SetSendQueueLimit(Limit);
  // The system's buffers on both ends are fixed and small. Grown by the system as the reader
  // keeps taking, they would soak up the backlog in a few large gulps and let the queue run
  // empty now and then, which hides the fault.
  auto reader = Connect(64 * 1024);
  ASSERT_TRUE(reader->Connected());
  const int serverEnd = ServerEndOf(*reader);
  ASSERT_GE(serverEnd, 0);
  const int sendBuffer = 64 * 1024;
  ASSERT_EQ(::setsockopt(serverEnd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
  const ConnectionId id = 1;

  // Message i: the code, its number in eight digits, then a letter that changes with i. Written
  // over the same string each time: the loop allocates nothing, so the process's growth is the
  // server's.
  auto write = [](std::string& text, std::size_t i) {
    text.assign(MessageSize, static_cast<char>('a' + i % 26));
    char number[32];
    std::snprintf(number, sizeof number, "3\xF4%08zu", i);
    text.replace(0, std::strlen(number), number);
  };

  std::size_t sent = 0;      // bytes handed to Send
  std::size_t received = 0;  // bytes the reader has taken and checked
  std::size_t nextMessage = 0;
  std::size_t checkedIndex = 0;
  std::string outgoing(MessageSize, '\0');
  std::string expected(MessageSize, '\0');
  write(expected, 0);
  std::size_t emptyAfterWarmUp = 0;  // top-ups that found the queue empty: the reader caught up
  long warmKiB = 0;
  bool inOrder = true;
  std::vector<char> buffer(ReadStep);
  bool readerClosed = false;
  const auto deadline = Clock::now() + 25s;

  while (received < Relayed && Clock::now() < deadline && !readerClosed) {
    // Top the queue up to just under the bound, whole messages only.
    socket.RunEvent([&] {
      if (warmKiB != 0 && sent < Relayed && socket.QueuedBytes(id) == 0) ++emptyAfterWarmUp;
      while (sent < Relayed && socket.Count() == 1 &&
             socket.QueuedBytes(id) + MessageSize <= Backlog) {
        write(outgoing, nextMessage++);
        socket.Send(0, outgoing);
        sent += MessageSize;
      }
    });

    // The reader takes one small step and checks it against what was sent.
    const ssize_t got = ::recv(reader->Fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got == 0) readerClosed = true;
    for (ssize_t k = 0; k < got && inOrder; ++k) {
      const std::size_t index = received / MessageSize;
      if (index != checkedIndex) {
        checkedIndex = index;
        write(expected, index);
      }
      inOrder = buffer[static_cast<std::size_t>(k)] == expected[received % MessageSize];
      ++received;
    }
    ASSERT_TRUE(inOrder) << "byte " << received - 1 << " differs";

    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (warmKiB == 0 && received >= WarmUp) warmKiB = ResidentKiB();
  }

  const long endKiB = ResidentKiB();
  std::printf(
      "relayed %zu MiB of %zu; resident %ld KiB after warm-up, %ld KiB at the end; "
      "queue empty %zu times after warm-up\n",
      received >> 20, Relayed >> 20, warmKiB, endKiB, emptyAfterWarmUp);
  EXPECT_FALSE(readerClosed) << "the reader was never past the bound";
  ASSERT_EQ(received, Relayed) << "the relay did not finish in time";
  EXPECT_EQ(emptyAfterWarmUp, 0u) << "the reader caught up: the test proves nothing";
  EXPECT_LT(endKiB - warmKiB, GrowthLimitKiB);
}

INSTANTIATE_TEST_SUITE_P(Paths, ConnectionLayerTest,
                         ::testing::Values(SendPath::Ring, SendPath::Plain),
                         [](const ::testing::TestParamInfo<SendPath>& row) {
                           return row.param == SendPath::Ring ? "Ring" : "Plain";
                         });

}  // namespace
}  // namespace velmira
