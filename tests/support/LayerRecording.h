// The connection layer driven by the test's own event loop, with every event it raises recorded
// together with what its list looked like while the event ran. A fixture derives from
// LayerRecording and hands it its ConnectionLayer; hooks let a test act inside an event. Header
// only: the tests that use it link the connection layer themselves.
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/ConnectionLayer.h"

namespace velmira::support {

// Runs the event loop until `done` holds or the limit passes; returns `done()`.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // not a busy wait
  }
  return done();
}

// Runs the event loop for `window`.
inline void Pump(std::chrono::milliseconds window) {
  PumpUntil([] { return false; }, window);
}

// Cuts a read before every '|' after its first byte.
inline std::vector<std::string_view> CutAtBars(ConnectionId, std::string_view bytes) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t bar = bytes.find('|', 1); bar != std::string_view::npos;
       bar = bytes.find('|', bar + 1)) {
    parts.push_back(bytes.substr(start, bar - start));
    start = bar;
  }
  parts.push_back(bytes.substr(start));
  return parts;
}

class LayerRecording {
 protected:
  // Records `socket`'s events from now on; the socket must go before this object does.
  void Record(ConnectionLayer& socket) {
    const auto where = [&socket](ConnectionId id) {
      return std::to_string(id) + " at " + std::to_string(socket.PositionOf(id)) + " of " +
             std::to_string(socket.Count());
    };
    ConnectionLayer::Handlers handlers;
    handlers.clientConnect = [this, where](ConnectionId id) {
      events.push_back("connect " + where(id));
      if (onConnect) onConnect(id);
    };
    handlers.clientRead = [this](ConnectionId id, std::string_view bytes) {
      reads.emplace_back(id, std::string(bytes));
      if (onRead) onRead(id, bytes);
    };
    handlers.cutRead = [this](ConnectionId id, std::string_view bytes) {
      return cutRead ? cutRead(id, bytes) : std::vector<std::string_view>{bytes};
    };
    handlers.clientDisconnect = [this, where](ConnectionId id, CloseReason reason) {
      closeReasons[id] = reason;
      events.push_back("disconnect " + where(id));
      if (onDisconnect) onDisconnect(id);
    };
    handlers.clientError = [this](ConnectionId, int, int& code) {
      ++errors;
      code = 0;
    };
    handlers.connectionRefused = [this](const IpAddress&) { ++refused; };
    handlers.servedFirst = [this](ConnectionId id) { return servedFirst && servedFirst(id); };
    handlers.reportFailure = [this](ConnectionId, const std::string& text) {
      reports.push_back(text);
    };
    socket.SetHandlers(std::move(handlers));
  }

  std::vector<std::string> events;                   // "connect 2 at 1 of 2", "disconnect..."
  std::map<ConnectionId, CloseReason> closeReasons;  // as each disconnect event told it
  std::vector<std::pair<ConnectionId, std::string>> reads;
  std::vector<std::string> reports;
  int errors = 0;
  int refused = 0;
  std::function<void(ConnectionId)> onConnect;
  std::function<void(ConnectionId, std::string_view)> onRead;
  std::function<void(ConnectionId)> onDisconnect;
  std::function<std::vector<std::string_view>(ConnectionId, std::string_view)> cutRead;
  std::function<bool(ConnectionId)> servedFirst;
};

}  // namespace velmira::support
