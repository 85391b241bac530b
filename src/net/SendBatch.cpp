#include "net/SendBatch.h"

#include <liburing.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "posix/UnixSocket.h"

namespace velmira {

namespace {

// Submission entries of the ring: more than the connections the server keeps, so that a
// round to every connection goes in one submission.
constexpr unsigned RingEntries = 128;

void SendEach(std::span<BatchedSend> sends) {
  for (BatchedSend& send : sends) {
    const auto sent = posix::Send(send.fd, send.bytes);
    send.result = sent ? static_cast<decltype(send.result)>(*sent) : -sent.Error().number;
  }
}

class PlainBatch final : public SendBatch {
 public:
  explicit PlainBatch(std::string whyPlain) : whyPlain_(std::move(whyPlain)) {}
  void Submit(std::span<BatchedSend> sends) override { SendEach(sends); }
  SendPath Path() const override { return SendPath::Plain; }
  std::string_view WhyPlain() const override { return whyPlain_; }

 private:
  std::string whyPlain_;
};

class RingBatch final : public SendBatch {
 public:
  RingBatch() = default;
  RingBatch(const RingBatch&) = delete;
  RingBatch& operator=(const RingBatch&) = delete;
  ~RingBatch() override {
    if (ready_) ::io_uring_queue_exit(&ring_);
  }

  // Sets the ring up with the most helpful flags the kernel knows: one thread submits, its
  // completions run only when it asks for them (no interrupting task work), and a failing
  // entry does not stop the ones behind it. Returns 0 or minus the system's error code.
  int Setup() {
    constexpr unsigned Flags[] = {
        IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL,
        IORING_SETUP_SUBMIT_ALL, 0u};
    int result = -EINVAL;
    for (const unsigned flags : Flags) {
      io_uring_params params{};
      params.flags = flags;
      result = ::io_uring_queue_init_params(RingEntries, &ring_, &params);
      // EINVAL: an older kernel that lacks one of the flags; anything else is final.
      if (result != -EINVAL) break;
    }
    ready_ = result == 0;
    return result;
  }

  void Submit(std::span<BatchedSend> sends) override {
    // A lone send (a private message, an answer to one client) costs less as a plain send():
    // the ring pays only when it carries several.
    if (sends.size() == 1) {
      SendEach(sends);
      return;
    }
    for (std::size_t next = 0; next < sends.size();) {
      const std::size_t count = std::min<std::size_t>(sends.size() - next, RingEntries);
      for (std::size_t i = next; i < next + count; ++i) {
        io_uring_sqe* entry = ::io_uring_get_sqe(&ring_);
        // The sockets are non-blocking: a full one completes at once with -EAGAIN.
        ::io_uring_prep_send(entry, sends[i].fd, sends[i].bytes.data(), sends[i].bytes.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
        ::io_uring_sqe_set_data64(entry, i);
      }
      std::size_t reaped = 0;
      while (reaped < count) {
        const int entered =
            ::io_uring_submit_and_wait(&ring_, static_cast<unsigned>(count - reaped));
        if (entered < 0 && entered != -EINTR && entered != -EAGAIN && entered != -EBUSY) {
          // The ring itself failed: what has no completion counts as a failed send.
          for (std::size_t i = next; i < next + count; ++i) {
            if (sends[i].result == 0 && !sends[i].bytes.empty()) sends[i].result = entered;
          }
          break;
        }
        unsigned head;
        unsigned seen = 0;
        io_uring_cqe* completion;
        io_uring_for_each_cqe(&ring_, head, completion) {
          sends[completion->user_data].result = completion->res;
          ++seen;
        }
        ::io_uring_cq_advance(&ring_, seen);
        reaped += seen;
      }
      next += count;
    }
  }
  SendPath Path() const override { return SendPath::Ring; }

 private:
  io_uring ring_{};
  bool ready_ = false;
};

}  // namespace

SendPath RequestedSendPath() {
  const char* off = std::getenv("VELMIRA_NO_IO_URING");
  return off != nullptr && *off != 0 && std::strcmp(off, "0") != 0 ? SendPath::Plain
                                                                   : SendPath::Ring;
}

std::unique_ptr<SendBatch> MakeSendBatch(SendPath wanted) {
  if (wanted == SendPath::Plain) {
    return std::make_unique<PlainBatch>("io_uring turned off (VELMIRA_NO_IO_URING)");
  }
  auto ring = std::make_unique<RingBatch>();
  if (const int result = ring->Setup(); result != 0) {
    return std::make_unique<PlainBatch>("io_uring_setup: " + std::string(std::strerror(-result)));
  }
  return ring;
}

}  // namespace velmira
