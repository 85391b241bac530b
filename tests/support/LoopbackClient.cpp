/*
 * Keeps one non-blocking socket and the bytes read from it that no caller has taken yet. Each read
 * turns its limit into a fixed deadline and loops over Fill, which drains the socket through
 * TakeWaiting and sleeps in Wait when nothing came. The reads then cut their result from the front
 * of received_, so any surplus serves the next call. Once peerClosed_ is set the socket is not
 * read again, but bytes already received can still be taken.
 */
#include "support/LoopbackClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/Printing.h"

namespace velmira::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll() takes a negative timeout as no limit. Fractions are cut: 0.4 ms
// left gives 0, a poll that returns at once.
std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  0ms);
}

void PollSocket(int fd, short events, std::chrono::milliseconds atMost) {
  pollfd waiting{fd, events, 0};
  ::poll(&waiting, 1, static_cast<int>(atMost.count()));
}

}  // namespace

LoopbackClient::LoopbackClient(int port, LoopbackOptions options)
    : fd_(bench::ConnectLoopback(port, options.receiveBuffer, options.from)),
      wait_(options.wait ? std::move(options.wait) : PollSocket) {
  // Set only after the connect; TakeWaiting relies on it, since its loop ends on EAGAIN where a
  // blocking recv would hang.
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

LoopbackClient::~LoopbackClient() { Close(); }

void LoopbackClient::Wait(short events, Clock::time_point deadline) {
  wait_(fd_, events, Remaining(deadline));
}

std::size_t LoopbackClient::Send(std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < deadline) {
      Wait(POLLOUT, deadline);
    } else {
      break;
    }
  }
  return done;
}

bool LoopbackClient::TakeWaiting() {
  if (fd_ < 0 || peerClosed_) return false;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got > 0) {
      received_.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      peerClosed_ = true;  // end of stream, or reset
      return false;
    }
  }
}

// Drains before it looks at the deadline, so even a limit of 0 collects what is already waiting.
// Bytes that arrive together with the close still count as true; the next call returns false.
bool LoopbackClient::Fill(Clock::time_point deadline) {
  while (true) {
    const std::size_t before = received_.size();
    const bool open = TakeWaiting();
    if (received_.size() > before) return true;
    if (!open || Clock::now() >= deadline) return false;
    Wait(POLLIN, deadline);
  }
}

std::string LoopbackClient::ReadExactly(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (received_.size() < count && Fill(deadline)) {
  }
  const std::size_t n = std::min(count, received_.size());
  std::string out = received_.substr(0, n);
  received_.erase(0, n);
  return out;
}

std::string LoopbackClient::ReadExpected(std::string_view expected,
                                         std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Stops at the first differing byte instead of waiting out the limit: with "abcd" expected and
  // "ax" received, "ax" is returned at once.
  while (received_.size() < expected.size() &&
         std::string_view(received_) == expected.substr(0, received_.size()) && Fill(deadline)) {
  }
  const std::size_t n = std::min(expected.size(), received_.size());
  std::string out = received_.substr(0, n);
  received_.erase(0, n);
  return out;
}

std::string LoopbackClient::ReadFor(std::chrono::milliseconds window) {
  const auto deadline = Clock::now() + window;
  while (Fill(deadline)) {
  }
  std::string out;
  out.swap(received_);
  return out;
}

bool LoopbackClient::ClosedByPeer(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Fill(deadline)) {
  }
  return peerClosed_;
}

void LoopbackClient::Reset() {
  if (fd_ < 0) return;
  // Lingering on with a time of 0 makes close() drop unsent data and send a reset.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

void LoopbackClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as gone, so the destructor after a Close or Reset doesn't close a descriptor
  // number that may have been reused.
  fd_ = -1;
}

::testing::AssertionResult Receives(LoopbackClient& client, std::string_view expected,
                                    std::chrono::milliseconds limit) {
  const std::string got = client.ReadExpected(expected, limit);
  if (got == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "within " << limit.count() << " ms the stream "
         << (client.PeerClosed() ? "(then closed by the server) " : "") << "began\n  "
         << (got.empty() ? "(with nothing)" : Hex(got)) << "\ninstead of\n  " << Hex(expected);
}

bool ExpectReceives(LoopbackClient& client, std::string_view expected,
                    std::chrono::milliseconds limit, std::source_location where) {
  const ::testing::AssertionResult result = Receives(client, expected, limit);
  if (!result)
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << result.message();
  return static_cast<bool>(result);
}

}  // namespace velmira::testing
