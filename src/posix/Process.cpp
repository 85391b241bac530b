/*
 * Wraps terminal, signal and file calls so that a failure comes back with the errno it left.
 * OnTermination and BlockTermination cover the same two signals: once blocked, they stay pending
 * until a wait runs under the mask handed back, and the handler runs then. The two yes-or-no
 * checks give no reason for a no.
 */
#include "posix/Process.h"

#include <fcntl.h>
#include <unistd.h>

namespace velmira::posix {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Result<termios> TerminalMode(int fd) {
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) return LastError("tcgetattr");
  return mode;
}

Result<Done> SetTerminalMode(int fd, const termios& mode) {
  return DoneOr(::tcsetattr(fd, TCSAFLUSH, &mode), "tcsetattr");
}

Result<winsize> WindowSize(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return LastError("ioctl(TIOCGWINSZ)");
  return size;
}

Result<Done> OnTermination(void (*handler)(int), bool restart) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = restart ? SA_RESTART : 0;
  for (const int signal : {SIGINT, SIGTERM}) {
    if (::sigaction(signal, &action, nullptr) != 0) return LastError("sigaction");
  }
  return Done{};
}

Result<Done> BlockTermination(sigset_t& waiting) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &blocked, &waiting) != 0) return LastError("sigprocmask");
  // The mask in force may already have blocked either signal; taking both out lets them end a wait
  // under `waiting`.
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGTERM);
  return Done{};
}

Result<UniqueFd> OpenForWriting(const std::string& path, mode_t mode) {
  // Without O_TRUNC an existing file keeps its bytes, and writing starts over them at offset 0.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return LastError("open");
  return UniqueFd(fd);
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace velmira::posix
