/*
 * Drives a browser by sending JSON commands over HTTP to a chromedriver process on loopback. The
 * constructor makes the profile folder, starts the driver, polls its status until it is ready and
 * then opens a session, whose id goes into the path of later commands. Those go through Command,
 * which lets Http do one exchange and unwraps the reply's value. An error reply becomes a
 * DriverError, whose code AlertText examines, while Eventually takes it as a reason to try again.
 * Shutdown undoes as much of the start as was reached, so a failed start and the destructor share
 * it.
 */
#include "WebDriver.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "harness/Loopback.h"
#include "harness/ServerProcess.h"
#include "support/WebSocketClient.h"

namespace velmira::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The key under which WebDriver hands out an element's id.
constexpr const char* ElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Keeps the WebDriver error code apart from the readable message, so a caller can tell one error
// from another without parsing text. As a std::runtime_error it is also caught by Eventually and
// Shutdown.
class DriverError : public std::runtime_error {
 public:
  DriverError(std::string error, const std::string& what)
      : std::runtime_error(what), error_(std::move(error)) {}
  const std::string& Error() const { return error_; }

 private:
  std::string error_;
};

struct HttpReply {
  int status = 0;
  std::string body;
};

// Closes the socket on each way out of Http. It cannot be copied, since two owners would close the
// same number twice; a negative number stands for no connection and is not closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// The reply's body is complete once the connection ends or Content-Length bytes follow the head.
bool ReplyComplete(const std::string& received) {
  const auto headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::string head = received.substr(0, headEnd);
  // Header names may come in either case. The cast matters because tolower is undefined for
  // negative char values.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The line break in the search text ties the match to the start of a header line, so a longer
  // name that ends in the same words is not taken for it.
  const auto at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  const auto length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  // With the head ending at 100 and a length of 20, the body starts at 104 and the reply is
  // complete from 124 bytes on.
  return received.size() - (headEnd + 4) >= length;
}

// One HTTP/1.1 request on a connection of its own to 127.0.0.1:`port`; nothing when the
// connection fails or no whole reply comes within `limit`.
std::optional<HttpReply> Http(int port, const char* method, const std::string& path,
                              const std::string& body, std::chrono::milliseconds limit) {
  const Descriptor socket(harness::ConnectLoopback(port));
  if (socket.Get() < 0) return std::nullopt;
  std::string request = std::string(method) + " " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  if (std::string_view(method) == "POST") {
    request += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  // send may take only part of the text, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // turns a closed connection into an error result instead of a signal that would end the test
  // process.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n =
        ::send(socket.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }

  const auto deadline = Clock::now() + limit;
  std::string received;
  char buffer[65536];
  while (!ReplyComplete(received)) {
    // Rounded up, so that a remainder of 0.4 ms is waited for as 1 ms rather than counting as no
    // time left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd waiting{socket.Get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(socket.Get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    // The peer's end of the stream also ends a reply that named no length; the check below still
    // refuses one without a whole head.
    if (n == 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  const auto headEnd = received.find("\r\n\r\n");
  if (!received.starts_with("HTTP/1.") || headEnd == std::string::npos) return std::nullopt;
  HttpReply reply;
  // In "HTTP/1.1 200 OK" the first blank is at 8, so the number is read from 9 and gives 200.
  reply.status = std::atoi(received.c_str() + received.find(' ') + 1);
  reply.body = received.substr(headEnd + 4);
  return reply;
}

QJsonArray Strings(std::initializer_list<const char*> items) {
  QJsonArray array;
  for (const char* item : items) array.append(QString::fromUtf8(item));
  return array;
}

}  // namespace

// The condition is tried at least once, even with a limit of zero, and once more when the limit
// runs out during the pause. A call in progress is not interrupted, so its own duration can come
// on top of the limit.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    try {
      if (done()) return true;
    } catch (const std::runtime_error&) {
      // An element replaced while it was read: the next look finds the new one.
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

WebDriver::WebDriver(const std::filesystem::path& logPath) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char profile[] = "/tmp/velmira-browser-XXXXXX";
  if (::mkdtemp(profile) == nullptr) throw std::runtime_error("no temporary profile folder");
  profile_ = profile;
  port_ = support::FreeLoopbackPort();
  driverPid_ = harness::Spawn(
      {ChromedriverBinary, "--port=" + std::to_string(port_), "--log-path=" + logPath.string()},
      {.path = "/dev/null"}, {.path = "/dev/null"}, {.path = "/dev/null"});
  const bool ready = Eventually(
      [&] {
        const auto reply = Http(port_, "GET", "/status", {}, 1s);
        return reply && reply->status == 200 &&
               QJsonDocument::fromJson(QByteArray::fromStdString(reply->body))["value"]["ready"]
                   .toBool();
      },
      10s);
  // No destructor runs for an object whose constructor throws, so the driver and the profile have
  // to be cleared away here.
  if (!ready) {
    Shutdown();
    throw std::runtime_error("chromedriver did not become ready");
  }

  QJsonObject chromeOptions{
      {"binary", ChromiumBinary},
      // The page over HTTPS is tested with a certificate made for the test, which no browser
      // trusts: the one warning a person would click through is let pass.
      {"args",
       Strings({"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--window-size=1280,800", "--ignore-certificate-errors"})}};
  // toArray returns a separate array, so the extended one has to be stored back into the options.
  QJsonArray args = chromeOptions["args"].toArray();
  args.append(QString::fromStdString("--user-data-dir=" + profile_.string()));
  chromeOptions["args"] = args;
  // Ignoring prompts leaves an open box in place for AlertText to read, and the logging preference
  // is what gives ConsoleErrors its entries.
  const QJsonObject capabilities{{"browserName", "chrome"},
                                 {"unhandledPromptBehavior", "ignore"},
                                 {"goog:loggingPrefs", QJsonObject{{"browser", "ALL"}}},
                                 {"goog:chromeOptions", chromeOptions}};
  try {
    const QJsonValue value =
        Command("POST", "/session",
                QJsonObject{{"capabilities", QJsonObject{{"alwaysMatch", capabilities}}}}, 30s);
    session_ = value["sessionId"].toString().toStdString();
  } catch (...) {
    Shutdown();
    throw;
  }
}

WebDriver::~WebDriver() { Shutdown(); }

// The profile goes last because the browser uses it until it has ended. Each step resets its
// field, so a second call finds nothing left to do.
void WebDriver::Shutdown() {
  if (!session_.empty()) {
    try {
      Command("DELETE", "/session/" + session_, std::nullopt, 10s);
    } catch (const std::runtime_error&) {
      // The driver goes below all the same.
    }
    session_.clear();
  }
  // The test on the id is essential: kill with -1 would signal every process that the user may
  // signal.
  if (driverPid_ > 0) {
    ::kill(driverPid_, SIGTERM);
    if (harness::WaitForExit(driverPid_, 5s) == -1) {
      ::kill(driverPid_, SIGKILL);
      harness::WaitForExit(driverPid_, 5s);
    }
    driverPid_ = -1;
  }
  if (!profile_.empty()) {
    // With an error code remove_all reports failure without throwing, which matters inside a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
    profile_.clear();
  }
}

QJsonValue WebDriver::Command(const char* method, const std::string& path,
                              const std::optional<QJsonObject>& body,
                              std::chrono::milliseconds limit) {
  const std::string text =
      body ? QJsonDocument(*body).toJson(QJsonDocument::Compact).toStdString() : std::string();
  const auto reply = Http(port_, method, path, text, limit);
  if (!reply) {
    throw std::runtime_error(std::string("no reply from chromedriver to ") + method + " " + path);
  }
  // Unwrapped before the status is looked at, because error replies carry their code and message
  // under the same key.
  const QJsonValue value = QJsonDocument::fromJson(QByteArray::fromStdString(reply->body))["value"];
  if (reply->status != 200) {
    const std::string error = value["error"].toString().toStdString();
    throw DriverError(error, std::string(method) + " " + path + ": HTTP " +
                                 std::to_string(reply->status) + " " + error + ": " +
                                 value["message"].toString().toStdString());
  }
  return value;
}

std::string WebDriver::ElementPath(const std::string& element) const {
  return "/session/" + session_ + "/element/" + element;
}

void WebDriver::Open(const std::string& url) {
  Command("POST", "/session/" + session_ + "/url",
          QJsonObject{{"url", QString::fromStdString(url)}}, 20s);
}

void WebDriver::Resize(int width, int height) {
  Command("POST", "/session/" + session_ + "/window/rect",
          QJsonObject{{"width", width}, {"height", height}});
}

std::vector<std::string> WebDriver::FindAll(const std::string& css) {
  const QJsonValue value =
      Command("POST", "/session/" + session_ + "/elements",
              QJsonObject{{"using", "css selector"}, {"value", QString::fromStdString(css)}});
  std::vector<std::string> elements;
  for (const QJsonValue& element : value.toArray()) {
    elements.push_back(element[ElementKey].toString().toStdString());
  }
  return elements;
}

// A timeout shows as an id that is still empty, so the answer of Eventually is not needed. Errors
// during the wait also end in the message below.
std::string WebDriver::Find(const std::string& css, std::chrono::milliseconds limit) {
  std::string found;
  Eventually(
      [&] {
        const auto elements = FindAll(css);
        if (!elements.empty()) found = elements.front();
        return !elements.empty();
      },
      limit);
  if (found.empty()) throw std::runtime_error("no element matches " + css);
  return found;
}

void WebDriver::Type(const std::string& element, const std::string& keys) {
  Command("POST", ElementPath(element) + "/value",
          QJsonObject{{"text", QString::fromStdString(keys)}});
}

std::string WebDriver::Active() {
  return Command("GET", "/session/" + session_ + "/element/active")[ElementKey]
      .toString()
      .toStdString();
}

void WebDriver::Click(const std::string& element) {
  // The empty object still sends a JSON body of "{}", which WebDriver requires of a POST; leaving
  // the argument out would send no text at all.
  Command("POST", ElementPath(element) + "/click", QJsonObject{});
}

std::string WebDriver::Text(const std::string& element) {
  return Command("GET", ElementPath(element) + "/text").toString().toStdString();
}

std::string WebDriver::Property(const std::string& element, const std::string& name) {
  // toString gives an empty text for a JSON value that is not a string, so a numeric or boolean
  // property reads as empty.
  return Command("GET", ElementPath(element) + "/property/" + name).toString().toStdString();
}

bool WebDriver::Displayed(const std::string& element) {
  return Command("GET", ElementPath(element) + "/displayed").toBool();
}

std::optional<std::string> WebDriver::AlertText() {
  try {
    return Command("GET", "/session/" + session_ + "/alert/text").toString().toStdString();
  } catch (const DriverError& e) {
    if (e.Error() == "no such alert") return std::nullopt;
    throw;
  }
}

QJsonValue WebDriver::Run(const std::string& script) {
  return Command("POST", "/session/" + session_ + "/execute/sync",
                 QJsonObject{{"script", QString::fromStdString(script)}, {"args", QJsonArray{}}});
}

std::string WebDriver::Title() {
  return Command("GET", "/session/" + session_ + "/title").toString().toStdString();
}

std::string WebDriver::Screenshot() {
  const QJsonValue value =
      Command("GET", "/session/" + session_ + "/screenshot", std::nullopt, 20s);
  return QByteArray::fromBase64(value.toString().toLatin1()).toStdString();
}

std::vector<std::string> WebDriver::ConsoleErrors() {
  const QJsonValue value =
      Command("POST", "/session/" + session_ + "/se/log", QJsonObject{{"type", "browser"}});
  std::vector<std::string> errors;
  for (const QJsonValue& entry : value.toArray()) {
    if (entry["level"].toString() == "SEVERE") {
      errors.push_back(entry["message"].toString().toStdString());
    }
  }
  return errors;
}

}  // namespace velmira::e2e
