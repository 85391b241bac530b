// The process's own system calls in plain POSIX: terminals, signals and plain files. As in
// UnixSocket.h, each call is wrapped once and a failure comes back as the call's name and the
// system's text.
#pragma once

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <string>

#include "posix/UniqueFd.h"
#include "posix/UnixSocket.h"

namespace velmira::posix {

// Whether `fd` is a terminal.
bool IsTerminal(int fd);

// A terminal's mode (tcgetattr), and setting it once what is waiting has been written and what
// was typed ahead dropped (tcsetattr TCSAFLUSH).
Result<termios> TerminalMode(int fd);
Result<Done> SetTerminalMode(int fd, const termios& mode);
// A terminal's size in characters (TIOCGWINSZ).
Result<winsize> WindowSize(int fd);

// Runs `handler` for SIGINT and SIGTERM; with `restart`, interrupted calls carry on (SA_RESTART)
// instead of failing with EINTR.
Result<Done> OnTermination(void (*handler)(int), bool restart);

// Blocks SIGINT and SIGTERM; `waiting` becomes the mask that was in force without them, for the
// waits that let them in (WaitForAny).
Result<Done> BlockTermination(sigset_t& waiting);

// Opens `path` for writing, made with `mode` when missing, close-on-exec.
Result<UniqueFd> OpenForWriting(const std::string& path, mode_t mode);

// Whether something exists at `path` (access F_OK).
bool Exists(const std::string& path);

}  // namespace velmira::posix
