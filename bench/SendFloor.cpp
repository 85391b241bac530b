#include "SendFloor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "Loopback.h"

namespace velmira::bench {
namespace {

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
  int Add(int fd) {
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
};

}  // namespace

std::optional<double> MeasureSendFloorMicros(int connections, int bytes, double seconds) {
  LoopbackListener listener(connections);
  if (!listener.Listening()) return std::nullopt;
  Descriptors open;
  std::vector<int> senders;
  std::vector<int> receivers;
  const int on = 1;
  for (int i = 0; i < connections; ++i) {
    const int receiver = open.Add(ConnectLoopback(listener.Port()));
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
  do {
    const double before = ThreadCpuMicros();
    for (const int sender : senders) {
      if (::send(sender, message.data(), message.size(), MSG_NOSIGNAL) < 0) return std::nullopt;
    }
    perSend.push_back((ThreadCpuMicros() - before) / connections);
    for (const int receiver : receivers) {
      while (::recv(receiver, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
      }
    }
  } while (std::chrono::steady_clock::now() < end);
  const auto middle = perSend.begin() + std::ssize(perSend) / 2;
  std::nth_element(perSend.begin(), middle, perSend.end());
  return *middle;
}

}  // namespace velmira::bench
