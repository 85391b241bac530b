// How the connection layer hands the sends of one event to the system: all of them in one
// io_uring submission, or one send() each where io_uring cannot be set up (an old kernel,
// kernel.io_uring_disabled, a container or a seccomp filter that forbids it).
//
// Either way every entry is one send of its bytes on a non-blocking socket, tried once, and its
// result is what send() would have returned: the bytes taken, or minus the system's error code.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmira {

enum class SendPath {
  Ring,   // io_uring: one system call for the whole batch
  Plain,  // one send() per entry
};

struct BatchedSend {
  int fd = -1;
  std::string_view bytes;
  long result = 0;  // bytes taken, or -errno
};

class SendBatch {
 public:
  virtual ~SendBatch() = default;
  // Tries every entry once and fills in its result; returns when all results are in.
  virtual void Submit(std::span<BatchedSend> sends) = 0;
  virtual SendPath Path() const = 0;
  // On the plain path, why io_uring is not used; empty on the ring.
  virtual std::string_view WhyPlain() const { return {}; }
};

// The path the environment asks for: Plain when VELMIRA_NO_IO_URING is set and not "0".
SendPath RequestedSendPath();

// A batch on `wanted`; where io_uring cannot be set up, a plain one that says why.
std::unique_ptr<SendBatch> MakeSendBatch(SendPath wanted);

}  // namespace velmira
