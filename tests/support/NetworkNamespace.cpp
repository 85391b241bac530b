#include "support/NetworkNamespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "harness/ServerProcess.h"

namespace velmira::support {
namespace {

using namespace std::chrono_literals;

// Where iproute2's ip command is, or empty.
std::string IpCommand() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// Runs `ip` with `arguments` to its end (bounded); empty when it succeeded, else what it said.
std::string Ip(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{IpCommand()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const harness::RunResult result = harness::RunToEnd(argv, 10s);
  if (result.exitStatus == 0) return {};
  std::string command = "ip";
  for (const std::string& argument : arguments) command += " " + argument;
  return command + " failed (" + std::to_string(result.exitStatus) + "): " + result.err;
}

}  // namespace

NetworkNamespace::NetworkNamespace() {
  if (::geteuid() != 0) {
    why_ = "a network namespace needs root";
    return;
  }
  if (IpCommand().empty()) {
    why_ = "the ip command (iproute2) is not installed";
    return;
  }
  const std::string id = std::to_string(::getpid());
  name_ = "velmira-" + id;
  hostSide_ = "vmh" + id;
  const std::string peerSide = "vmp" + id;
  // A /28 of its own per process id, so that tests running at once never share one.
  const unsigned block = static_cast<unsigned>(::getpid()) % 16000u;
  const std::string prefix =
      "10." + std::to_string(200 + block / 4000) + "." + std::to_string(block % 4000 / 16) + ".";
  const unsigned base = block % 16 * 16;
  hostAddress_ = prefix + std::to_string(base + 1);
  peerAddress_ = prefix + std::to_string(base + 2);
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"netns", "add", name_},
           {"link", "add", hostSide_, "type", "veth", "peer", "name", peerSide},
           {"link", "set", peerSide, "netns", name_},
           {"addr", "add", hostAddress_ + "/28", "dev", hostSide_},
           {"link", "set", hostSide_, "up"},
           {"-n", name_, "addr", "add", peerAddress_ + "/28", "dev", peerSide},
           {"-n", name_, "link", "set", peerSide, "up"},
           {"-n", name_, "link", "set", "lo", "up"},
       }) {
    if (std::string failed = Ip(step); !failed.empty()) {
      why_ = failed;
      return;
    }
  }
  ready_ = true;
}

NetworkNamespace::~NetworkNamespace() {
  KillPeer();
  if (name_.empty()) return;
  // Deleting the namespace deletes its end of the pair, and with it the host's end.
  Ip({"netns", "del", name_});
  if (!hostSide_.empty()) Ip({"link", "del", hostSide_});
}

int NetworkNamespace::ConnectFromInside(int port, const std::string& bytes) {
  if (!ready_) return -1;
  const std::string path = "/var/run/netns/" + name_;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The child: only system calls from here on, then it holds the connection until killed.
    const int netns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0 || ::setns(netns, CLONE_NEWNET) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, hostAddress_.c_str(), &address.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(3);
    }
    ::usleep(100'000);  // the server's S5 first
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(4);
    for (;;) ::pause();
  }
  peer_ = child;
  return child;
}

bool NetworkNamespace::CutLink() {
  return ready_ && Ip({"link", "set", hostSide_, "down"}).empty();
}

void NetworkNamespace::KillPeer() {
  if (peer_ <= 0) return;
  ::kill(peer_, SIGKILL);
  ::waitpid(peer_, nullptr, 0);
  peer_ = -1;
}

}  // namespace velmira::support
