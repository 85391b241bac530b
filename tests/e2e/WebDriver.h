// A headless Chromium driven through chromedriver, for the tests of the chat page. The driver
// runs on a free loopback port; the test speaks W3C WebDriver to it (HTTP/1.1 and JSON, one
// request per connection). Every request and every wait is bounded.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmira::e2e {

// Where Debian puts the browser and its driver.
inline constexpr const char* ChromiumBinary = "/usr/bin/chromium";
inline constexpr const char* ChromedriverBinary = "/usr/bin/chromedriver";

// Calls `done` until it returns true or `limit` passes; returns its last answer.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

class WebDriver {
 public:
  // Starts chromedriver (its log in `logPath`) and a headless browser session with a profile in
  // a temporary folder. Throws std::runtime_error with the reason when either fails.
  explicit WebDriver(const std::filesystem::path& logPath);
  // Ends the session (the browser with it), stops the driver and removes the profile.
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  void Open(const std::string& url);
  void Resize(int width, int height);

  // The elements that `css` selects now, by their WebDriver ids.
  std::vector<std::string> FindAll(const std::string& css);
  // The first element that `css` selects, waiting for it at most `limit`; throws when none.
  std::string Find(const std::string& css,
                   std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Types `keys` into the element as a person would ("\uE007" is the Enter key).
  void Type(const std::string& element, const std::string& keys);
  // The element that has the keyboard's focus.
  std::string Active();
  void Click(const std::string& element);
  // The text that the element shows, as the browser renders it.
  std::string Text(const std::string& element);
  // The element's DOM property `name` as text ("value" of an input, "textContent"...).
  std::string Property(const std::string& element, const std::string& name);
  bool Displayed(const std::string& element);
  // The text of an open alert, confirm or prompt box, if one is open.
  std::optional<std::string> AlertText();
  // Runs `script` (a function body) in the page; returns what it returns, as JSON.
  QJsonValue Run(const std::string& script);
  // The page's title.
  std::string Title();
  // The page as a PNG image.
  std::string Screenshot();
  // What the browser's console reported as errors since the last call (a script's failure, a
  // load or a script refused by the page's content security policy...).
  std::vector<std::string> ConsoleErrors();

 private:
  // Sends one command; returns its "value". Throws std::runtime_error on an HTTP or WebDriver
  // error, with the error's message.
  QJsonValue Command(const char* method, const std::string& path,
                     const std::optional<QJsonObject>& body = std::nullopt,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string ElementPath(const std::string& element) const;
  // What the destructor does; also where the constructor gives up.
  void Shutdown();

  int driverPid_ = -1;
  int port_ = 0;
  std::filesystem::path profile_;
  std::string session_;
};

}  // namespace velmira::e2e
