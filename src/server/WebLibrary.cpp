#include "server/WebLibrary.h"

#include <unistd.h>

#include <QLibrary>
#include <filesystem>

#include "posix/Process.h"
#include "protocol/Failure.h"

namespace velmira {

std::string ServerFile(const std::string& name, const std::string& installedPath) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = self.parent_path() / name;
    if (posix::Exists(beside.string())) return beside.string();
  }
  return installedPath;
}

std::unique_ptr<WebFront> MakeWebFront(const WebFrontHooks& hooks) {
  // Kept loaded for the life of the process: what it made may outlive any one web front.
  static QLibrary library(
      QString::fromStdString(ServerFile("libvelmira-web.so", VELMIRA_WEB_LIBRARY)));
  const auto factory = reinterpret_cast<WebFrontFactory>(library.resolve(WebFrontFactoryName));
  if (factory == nullptr) {
    throw Failure("Can't load the web page's library: " + library.errorString().toStdString());
  }
  return std::unique_ptr<WebFront>(factory(hooks));
}

}  // namespace velmira
