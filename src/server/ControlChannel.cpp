#include "server/ControlChannel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "net/OwnedTimer.h"
#include "posix/UnixSocket.h"
#include "protocol/UserRegistry.h"
#include "server/ChatServer.h"
#include "server/OperatorTexts.h"
#include "server/ServerLog.h"
#include "text/Windows1252.h"

namespace velmira {
namespace {

// A client that has not sent its whole request by then is dropped.
constexpr std::chrono::seconds RequestTimeout{10};

// Pending connections the system holds for the channel.
constexpr int ListenBacklog = 16;

// How long accepting waits when the process is out of descriptors.
constexpr std::chrono::milliseconds AcceptRetry{100};

// The socket file's mode: the server's user may read and write it, nobody else anything.
constexpr auto Owner = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

std::string TimeText(std::chrono::system_clock::time_point when) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toString(Qt::ISODate).toStdString();
}

std::string StatusText(ChatServer& server) {
  ConnectionLayer& socket = server.ServerSocket1();
  std::string text = "port " + std::to_string(socket.BoundPort()) + "\n";
  text += std::string("moderation ") + (server.Moderated() ? "on" : "off") + "\n";
  text += "connections " + std::to_string(socket.Count()) + "\n";
  text += "bans " + std::to_string(server.Bans().size()) + "\n";
  text += "slot\tnick\tname\tPC\taddress\tconnected since\n";
  for (const ConnectedUser& user : server.Users()) {
    text += std::to_string(user.slot) + "\t" + PrintableFromWindows1252(user.nick) + "\t" +
            PrintableFromWindows1252(user.name) + "\t" + PrintableFromWindows1252(user.pc) + "\t" +
            user.peerAddress + "\t" + TimeText(user.connectedSince) + "\n";
  }
  return text;
}

// Whether something answers on a Unix socket path. A server whose queue of pending connections is
// full answers too (EAGAIN): the socket is non-blocking, so the check never waits for it.
bool SomethingAnswers(const sockaddr_un& address) {
  auto probe = posix::UnixStreamSocket(true);
  if (!probe) return false;
  const auto connected = posix::Connect((*probe).Get(), address);
  return connected || connected.Error().WouldBlock();
}

// Binds a listening socket at `path` that only the server's user can reach from its first
// moment: it is bound in a private directory beside `path`, given mode 0600 (a socket needs no
// execute right), and only then moved in place.
std::optional<std::string> ListenPrivately(int fd, const std::string& path) {
  auto directory = posix::MakeTemporaryDirectory(path + ".XXXXXX");
  if (!directory) return directory.Error().Text();
  const std::filesystem::path hidden = std::filesystem::path(*directory) / "s";
  const auto address = posix::UnixAddress(hidden.native());
  std::optional<std::string> failure;
  std::error_code error;
  if (!address) {
    failure = "the path is too long for a socket";
  } else if (const auto bound = posix::Bind(fd, *address); !bound) {
    failure = bound.Error().Text();
  } else if (std::filesystem::permissions(hidden, Owner, error); error) {
    failure = "chmod: " + error.message();
  } else if (const auto listening = posix::Listen(fd, ListenBacklog); !listening) {
    failure = listening.Error().Text();
  } else if (std::filesystem::rename(hidden, path, error); error) {
    failure = "rename: " + error.message();
  }
  std::filesystem::remove_all(*directory, error);
  return failure;
}

}  // namespace

// One client of the channel: its socket, what it has sent so far, and the reply on its way. Its
// notifiers are its children and its deadline's timer is bound to it: they all go with it.
class ControlClient : public QObject {
 public:
  ControlClient(UniqueFd socket, QObject* parent)
      : QObject(parent),
        fd(std::move(socket)),
        reader(new QSocketNotifier(fd.Get(), QSocketNotifier::Read, this)),
        writer(new QSocketNotifier(fd.Get(), QSocketNotifier::Write, this)) {
    writer->setEnabled(false);
  }

  UniqueFd fd;
  QSocketNotifier* reader;
  QSocketNotifier* writer;
  std::string request;  // at most ControlRequestLimit + 1 bytes: one more tells a request too long
  std::string reply;
  std::size_t replySent = 0;
  bool answered = false;
};

std::optional<std::size_t> ControlFieldCount(std::string_view command) {
  if (command == "status" || command == "stop" || command == "bans") return 1;
  if (command == "moderation" || command == "remove" || command == "unban" ||
      command == "scrollback") {
    return 2;
  }
  if (command == "ban") return 3;
  if (command == "password") return 4;
  return std::nullopt;
}

ControlReply RunControlCommand(ChatServer& server, const std::vector<std::string>& fields) {
  const std::string& command = fields.at(0);
  if (command == "status") return {ControlExit::Ok, StatusText(server)};
  if (command == "stop") return {ControlExit::Ok, "stopping\n"};
  if (command == "moderation") {
    if (fields.at(1) != "on" && fields.at(1) != "off") {
      return {ControlExit::Usage, "moderation takes on or off\n"};
    }
    server.SetModeration(fields[1] == "on");
    return {ControlExit::Ok, "moderation " + fields[1] + "\n"};
  }
  if (command == "remove") {
    const auto slot = ChatServer::SlotNamed(fields.at(1));
    const std::string shown = Quoted(fields[1]);
    if (!slot || !server.RemoveUser(*slot)) {
      return {ControlExit::UnknownUser, "no user is " + shown + "\n"};
    }
    return {ControlExit::Ok, "removed " + shown + " from slot " + std::to_string(*slot) + "\n"};
  }
  if (command == "ban") {
    const auto duration = BanDuration(fields.at(2));
    if (!duration) {
      return {ControlExit::Usage,
              "a ban lasts a whole number of s, m, h or d (30s, 10m, 2h, 1d), up to 365d\n"};
    }
    const auto outcome = server.Ban(fields.at(1), *duration);
    if (!outcome) {
      return {ControlExit::UnknownUser, "no user or address is " + Quoted(fields[1]) + "\n"};
    }
    return {ControlExit::Ok, "banned " + outcome->address + " for " + DurationText(*duration) +
                                 "; " + std::to_string(outcome->closed) + " connection" +
                                 (outcome->closed == 1 ? "" : "s") + " closed\n"};
  }
  if (command == "unban") {
    if (!server.Unban(fields.at(1))) {
      return {ControlExit::Failed, Quoted(fields[1]) + " is not banned\n"};
    }
    return {ControlExit::Ok, "ban of " + fields[1] + " lifted\n"};
  }
  if (command == "scrollback") {
    if (fields.at(1) != "clear") return {ControlExit::Usage, "scrollback takes clear\n"};
    const std::size_t forgotten = server.ClearScrollback();
    return {ControlExit::Ok,
            "recent public texts cleared: " + std::to_string(forgotten) + " forgotten\n"};
  }
  if (command == "bans") {
    const auto bans = server.Bans();
    if (bans.empty()) return {ControlExit::Ok, "no bans\n"};
    std::string text;
    for (const Ban& ban : bans) text += ban.address + "\t" + DurationText(ban.left) + " left\n";
    return {ControlExit::Ok, text};
  }
  if (command == "password") {
    const PasswordChangeResult result =
        server.ChangePassword(fields.at(1), fields.at(2), fields.at(3));
    return {result == PasswordChangeResult::Changed ? ControlExit::Ok : ControlExit::Failed,
            std::string(PasswordChangeReply(result)) + "\n"};
  }
  return {ControlExit::Usage, "unknown command " + Quoted(command) + "\n"};
}

bool ControlPeerAllowed(unsigned peerUid, unsigned serverUid) {
  return peerUid == 0 || peerUid == serverUid;
}

std::optional<std::string> ControlSocketPath(const std::optional<std::string>& given) {
  if (const char* runtime = std::getenv("RUNTIME_DIRECTORY"); runtime != nullptr && *runtime) {
    const std::string directories(runtime);
    return directories.substr(0, directories.find(':')) + "/control";
  }
  return given;
}

ControlChannel::ControlChannel(ChatServer& server, std::function<void()> stop)
    : server_(server), stop_(std::move(stop)) {}

ControlChannel::~ControlChannel() {
  delete acceptNotifier_;  // before its descriptor closes
  if (listener_.Valid()) posix::Unlink(path_);
}

std::optional<std::string> ControlChannel::Listen(const std::string& path) {
  const auto address = posix::UnixAddress(path);
  if (!address) return "cannot listen on " + path + ": the path is too long for a socket";
  if (const auto existing = posix::LinkStatus(path)) {
    if (!S_ISSOCK((*existing).st_mode)) return path + " exists and is not a socket";
    if (SomethingAnswers(*address)) return "another server answers on " + path;
    // Left behind by a server that ended without removing it.
    posix::Unlink(path);
  }
  auto socket = posix::UnixStreamSocket(true);
  if (!socket) return "cannot listen on " + path + ": " + socket.Error().Text();
  if (const auto failure = ListenPrivately((*socket).Get(), path)) {
    return "cannot listen on " + path + ": " + *failure;
  }
  listener_ = std::move(*socket);
  path_ = path;
  acceptNotifier_ = new QSocketNotifier(listener_.Get(), QSocketNotifier::Read, this);
  connect(acceptNotifier_, &QSocketNotifier::activated, this, [this] { Accept(); });
  qCInfo(LogServer).noquote() << LogText("control socket " + path);
  return std::nullopt;
}

void ControlChannel::Accept() {
  for (;;) {
    auto accepted = posix::Accept(listener_.Get());
    if (!accepted) {
      if (accepted.Error().OutOfResources()) {
        PauseAccepting(accepted.Error());
      } else if (!accepted.Error().WouldBlock()) {
        qCWarning(LogServer).noquote() << LogText("control socket: " + accepted.Error().Text());
      }
      return;
    }
    outOfResources_ = false;
    auto* client = new ControlClient(std::move(*accepted), this);
    connect(client->reader, &QSocketNotifier::activated, this, [this, client] { Read(*client); });
    connect(client->writer, &QSocketNotifier::activated, this, [this, client] { Flush(*client); });
    const auto peer = posix::PeerCredentials(client->fd.Get());
    const unsigned own = ::geteuid();
    if (!peer || !ControlPeerAllowed((*peer).uid, own)) {
      const std::string who = peer ? "uid " + std::to_string((*peer).uid) : "an unknown user";
      qCWarning(LogServer).noquote() << LogText("control request refused: " + who);
      Reply(*client,
            {ControlExit::Refused, "refused: " + who + " is neither root nor the " +
                                       "server's user (uid " + std::to_string(own) + ")\n"});
      continue;
    }
    // Whatever it is doing by then, reading or being answered, a client goes at its deadline.
    StartOwnedTimer(client, RequestTimeout, [this, client] { Drop(*client); });
    Read(*client);
  }
}

void ControlChannel::PauseAccepting(const posix::SystemError& error) {
  // The waiting connection stays in the backlog and the socket stays readable: accepting again
  // at once would spin the event loop (and fill the log) until a descriptor closes.
  if (!outOfResources_) {
    qCWarning(LogServer).noquote()
        << LogText("control socket: " + error.Text() + "; accepting again as descriptors close");
  }
  outOfResources_ = true;
  acceptNotifier_->setEnabled(false);
  QTimer::singleShot(AcceptRetry, this, [this] { acceptNotifier_->setEnabled(true); });
}

void ControlChannel::Read(ControlClient& client) {
  bool ended = false;
  while (client.request.size() <= ControlRequestLimit) {
    char chunk[1024];
    const std::size_t room =
        std::min(sizeof chunk, ControlRequestLimit + 1 - client.request.size());
    const auto got = posix::Receive(client.fd.Get(), chunk, room);
    if (!got) {
      if (got.Error().WouldBlock()) break;
      ended = true;  // reset by the peer: what came before it may still be a whole request
      break;
    }
    if (*got == 0) {
      ended = true;
      break;
    }
    client.request.append(chunk, *got);
  }
  // What was read is answered first: a request may be followed at once by the end of its stream.
  Answer(client);
  if (!client.answered && ended) Drop(client);
}

void ControlChannel::Answer(ControlClient& client) {
  const std::string& request = client.request;
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = request.find(ControlFieldEnd, start)) != std::string::npos;
       start = end + 1) {
    fields.push_back(request.substr(start, end - start));
  }
  if (fields.empty()) {
    if (request.size() > ControlRequestLimit) Reply(client, {ControlExit::Usage, "too long\n"});
    return;
  }
  const auto count = ControlFieldCount(fields.front());
  if (!count) {
    Reply(client, {ControlExit::Usage, "unknown command " + Quoted(fields.front()) + "\n"});
    return;
  }
  if (fields.size() < *count) {
    if (request.size() > ControlRequestLimit) Reply(client, {ControlExit::Usage, "too long\n"});
    return;
  }
  fields.resize(*count);
  const ControlReply reply = RunControlCommand(server_, fields);
  Reply(client, reply);
  if (fields.front() == "stop" && reply.exitCode == ControlExit::Ok) {
    qCInfo(LogServer, "stop asked on the control socket");
    // After this event: the reply is on its way first.
    QTimer::singleShot(0, this, [this] { stop_(); });
  }
}

void ControlChannel::Reply(ControlClient& client, const ControlReply& reply) {
  client.answered = true;
  client.reader->setEnabled(false);
  client.reply = std::to_string(reply.exitCode) + "\n" + reply.text;
  Flush(client);
}

void ControlChannel::Flush(ControlClient& client) {
  while (client.replySent < client.reply.size()) {
    const auto sent =
        posix::Send(client.fd.Get(), std::string_view(client.reply).substr(client.replySent));
    if (!sent) {
      if (!sent.Error().WouldBlock()) break;  // the client left: nobody to answer
      client.writer->setEnabled(true);        // the rest when the socket takes more
      return;
    }
    client.replySent += *sent;
  }
  // Answered, or gone: the connection ends here.
  Drop(client);
}

void ControlChannel::Drop(ControlClient& client) {
  if (!client.fd.Valid()) return;
  // This may run inside one of the client's own notifiers: they are stopped now and go, with the
  // client, once the loop is back in control.
  client.reader->setEnabled(false);
  client.writer->setEnabled(false);
  client.fd.Reset();
  client.deleteLater();
}

}  // namespace velmira
