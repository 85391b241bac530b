#include "server/ControlChannel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDateTime>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "protocol/UserRegistry.h"
#include "server/ChatServer.h"
#include "server/ServerLog.h"
#include "text/Windows1252.h"

namespace velmira {
namespace {

// A client that has not sent its whole request by then is dropped.
constexpr int RequestTimeoutMs = 10'000;

// The password window's texts, so that both ways of changing the password answer alike.
const char* PasswordOutcome(PasswordChangeResult result) {
  switch (result) {
    case PasswordChangeResult::Changed:
      return "Contraseña cambiada.\n";
    case PasswordChangeResult::WrongOldPassword:
      return "Contraseña anterior incorrecta.\n";
    case PasswordChangeResult::Mismatch:
      return "Las contraseñas no coinciden.\n";
  }
  return "\n";
}

std::string TimeText(std::chrono::system_clock::time_point when) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toString(Qt::ISODate).toStdString();
}

std::string StatusText(ChatServer& server) {
  ServerSocket& socket = server.ServerSocket1();
  std::string text = "port " + std::to_string(socket.BoundPort()) + "\n";
  text += std::string("moderation ") + (server.Moderated() ? "on" : "off") + "\n";
  text += "connections " + std::to_string(socket.Count()) + "\n";
  text += "slot\tnick\tname\tPC\taddress\tconnected since\n";
  for (const ConnectedUser& user : server.Users()) {
    text += std::to_string(user.slot) + "\t" + PrintableFromWindows1252(user.nick) + "\t" +
            PrintableFromWindows1252(user.name) + "\t" + PrintableFromWindows1252(user.pc) + "\t" +
            user.peerAddress + "\t" + TimeText(user.connectedSince) + "\n";
  }
  return text;
}

// Whether something answers on a Unix socket path.
bool SomethingAnswers(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

}  // namespace

std::optional<std::size_t> ControlFieldCount(std::string_view command) {
  if (command == "status" || command == "stop") return 1;
  if (command == "moderation" || command == "remove") return 2;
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
  if (command == "password") {
    const PasswordChangeResult result =
        server.ChangePassword(fields.at(1), fields.at(2), fields.at(3));
    return {result == PasswordChangeResult::Changed ? ControlExit::Ok : ControlExit::Failed,
            PasswordOutcome(result)};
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
  if (listener_ != nullptr) {
    listener_->close();
    ::unlink(path_.c_str());
  }
}

std::optional<std::string> ControlChannel::Listen(const std::string& path) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return path + " exists and is not a socket";
    if (SomethingAnswers(path)) return "another server answers on " + path;
    // Left behind by a server that ended without removing it.
    ::unlink(path.c_str());
  }
  listener_ = new QLocalServer(this);
  // Made for the server's user alone from the start (Qt binds in a private directory, sets the
  // mode, then moves the socket in place); 0600, since a socket needs no execute right.
  listener_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!listener_->listen(QString::fromStdString(path))) {
    std::string reason = listener_->errorString().toStdString();
    delete listener_;
    listener_ = nullptr;
    return "cannot listen on " + path + ": " + reason;
  }
  ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
  path_ = path;
  connect(listener_, &QLocalServer::newConnection, this, [this] { Accept(); });
  qCInfo(LogServer).noquote() << LogText("control socket " + path);
  return std::nullopt;
}

void ControlChannel::Accept() {
  while (QLocalSocket* socket = listener_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool known = ::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET,
                                    SO_PEERCRED, &peer, &length) == 0;
    const unsigned own = ::geteuid();
    if (!known || !ControlPeerAllowed(peer.uid, own)) {
      const std::string who = known ? "uid " + std::to_string(peer.uid) : "an unknown user";
      qCWarning(LogServer).noquote() << LogText("control request refused: " + who);
      Reply(socket,
            {ControlExit::Refused, "refused: " + who + " is neither root nor the " +
                                       "server's user (uid " + std::to_string(own) + ")\n"});
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Read(socket); });
    QTimer::singleShot(RequestTimeoutMs, socket, [socket] { socket->abort(); });
    Read(socket);
  }
}

void ControlChannel::Read(QLocalSocket* socket) {
  if (socket->property("answered").toBool()) return;
  // The bytes so far stay on the socket until the request is whole.
  const QByteArray waiting = socket->peek(static_cast<qint64>(ControlRequestLimit) + 1);
  const std::string request(waiting.constData(), static_cast<std::size_t>(waiting.size()));
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = request.find(ControlFieldEnd, start)) != std::string::npos;
       start = end + 1) {
    fields.push_back(request.substr(start, end - start));
  }
  if (fields.empty()) {
    if (request.size() > ControlRequestLimit) Reply(socket, {ControlExit::Usage, "too long\n"});
    return;
  }
  const auto count = ControlFieldCount(fields.front());
  if (!count) {
    Reply(socket, {ControlExit::Usage, "unknown command " + Quoted(fields.front()) + "\n"});
    return;
  }
  if (fields.size() < *count) {
    if (request.size() > ControlRequestLimit) Reply(socket, {ControlExit::Usage, "too long\n"});
    return;
  }
  fields.resize(*count);
  const ControlReply reply = RunControlCommand(server_, fields);
  Reply(socket, reply);
  if (fields.front() == "stop" && reply.exitCode == ControlExit::Ok) {
    qCInfo(LogServer, "stop asked on the control socket");
    // After this event: the reply is on its way first.
    QTimer::singleShot(0, this, [this] { stop_(); });
  }
}

void ControlChannel::Reply(QLocalSocket* socket, const ControlReply& reply) {
  socket->setProperty("answered", true);
  const std::string bytes = std::to_string(reply.exitCode) + "\n" + reply.text;
  socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
  socket->flush();
  // Leaves once what was written has gone.
  socket->disconnectFromServer();
}

}  // namespace velmira
