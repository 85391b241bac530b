/*
 * Times small sends over loopback pairs whose two ends are held by one thread, once with send()
 * calls and once through an io_uring. MeasureRounds opens the pairs, repeats rounds until the time
 * is up and takes the median; the two public functions differ in the callback that makes a round's
 * sends. Only that callback is timed, so connecting and draining stay out of the figure. A failed
 * setup or a failed round discards the whole measurement.
 */
#include "SendFloor.h"

#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "harness/Loopback.h"

namespace velmira::bench {
namespace {

// Counts only this thread's CPU time, so the difference of two readings leaves out time spent
// asleep or preempted.
double ThreadCpuMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Closes every descriptor it holds.
struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (const int fd : fds) ::close(fd);
  }
  // Passes fd through, so that a call can be wrapped and its result still tested; -1 is not
  // stored.
  int Add(int fd) {
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
};

using SendRound = std::function<bool(const std::vector<int>&, const std::string&)>;

// Rounds of one small send on each of `connections` loopback pairs of its own, `send` making
// each round's sends; the median CPU microseconds per send.
std::optional<double> MeasureRounds(int connections, int bytes, double seconds,
                                    const SendRound& sendRound) {
  harness::LoopbackListener listener(connections);
  if (!listener.Listening()) return std::nullopt;
  Descriptors open;
  std::vector<int> senders;
  std::vector<int> receivers;
  const int on = 1;
  for (int i = 0; i < connections; ++i) {
    // The kernel completes the handshake from the listener's backlog, so this blocking connect
    // returns before Accept is called and one thread can make both ends.
    const int receiver = open.Add(harness::ConnectLoopback(listener.Port()));
    if (receiver < 0) return std::nullopt;
    const int sender = open.Add(listener.Accept(std::chrono::seconds(5)));
    if (sender < 0) return std::nullopt;
    ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    senders.push_back(sender);
    receivers.push_back(receiver);
  }

  const std::string message(static_cast<std::size_t>(std::max(bytes, 1)), 'x');
  std::vector<char> drain(64 * 1024);
  std::vector<double> perSend;
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(seconds));
  // The body runs at least once, even for zero seconds, so there is a sample to take the median
  // of.
  do {
    const double before = ThreadCpuMicros();
    if (!sendRound(senders, message)) return std::nullopt;
    // A round that costs 40 microseconds on 8 connections is stored as 5 per send.
    perSend.push_back((ThreadCpuMicros() - before) / connections);
    // Emptying the receivers after the clock is read keeps their buffers from filling up, which
    // would make a later send block or fail.
    for (const int receiver : receivers) {
      while (::recv(receiver, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
      }
    }
  } while (std::chrono::steady_clock::now() < end);
  // For an even count this is the upper of the two middle values: with 4 samples, index 2, the
  // third smallest.
  const auto middle = perSend.begin() + std::ssize(perSend) / 2;
  std::nth_element(perSend.begin(), middle, perSend.end());
  return *middle;
}

}  // namespace

std::optional<double> MeasureSendFloorMicros(int connections, int bytes, double seconds) {
  return MeasureRounds(connections, bytes, seconds,
                       [](const std::vector<int>& senders, const std::string& message) {
                         for (const int sender : senders) {
                           if (::send(sender, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
                             return false;
                           }
                         }
                         return true;
                       });
}

std::optional<double> MeasureBatchedSendFloorMicros(int connections, int bytes, double seconds) {
  // The server's ring: the same flags, falling back the same way.
  io_uring ring{};
  int result = -EINVAL;
  // Each step asks for less. -EINVAL means that the kernel does not know the flags, so the next
  // set is tried; success or another error ends the search.
  for (const unsigned flags :
       {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL,
        unsigned{IORING_SETUP_SUBMIT_ALL}, 0u}) {
    io_uring_params params{};
    params.flags = flags;
    result = ::io_uring_queue_init_params(128, &ring, &params);
    if (result != -EINVAL) break;
  }
  if (result != 0) return std::nullopt;
  // The ring has 128 entries and a round is queued whole before it is submitted, so more
  // connections than that are not used.
  const auto floor =
      MeasureRounds(std::min(connections, 128), bytes, seconds,
                    [&ring](const std::vector<int>& senders, const std::string& message) {
                      for (const int sender : senders) {
                        io_uring_sqe* entry = ::io_uring_get_sqe(&ring);
                        ::io_uring_prep_send(entry, sender, message.data(), message.size(),
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
                      }
                      const auto count = static_cast<unsigned>(senders.size());
                      // Waiting for every completion here keeps the whole cost of the round inside
                      // the timed part and leaves message unused by the kernel afterwards.
                      if (::io_uring_submit_and_wait(&ring, count) < 0) return false;
                      bool allSent = true;
                      unsigned head;
                      io_uring_cqe* completion;
                      io_uring_for_each_cqe(&ring, head, completion) {
                        // A short send fails the round too, as does a full buffer, which
                        // MSG_DONTWAIT turns into an error result.
                        allSent = allSent && completion->res == static_cast<int>(message.size());
                      }
                      ::io_uring_cq_advance(&ring, count);
                      return allSent;
                    });
  ::io_uring_queue_exit(&ring);
  return floor;
}

}  // namespace velmira::bench
