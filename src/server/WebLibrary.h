// Where the server finds the files it runs or loads at run time, and the web page's library,
// loaded the first time a web port is set.
#pragma once

#include <memory>
#include <string>

#include "web/WebFront.h"

namespace velmira {

// A file of the server's own: beside the running program when it is there (the build tree),
// else at its installed path.
std::string ServerFile(const std::string& name, const std::string& installedPath);

// A web front made by the web page's library, loaded once per process. Throws Failure with the
// reason when the library cannot be loaded.
std::unique_ptr<WebFront> MakeWebFront(const WebFrontHooks& hooks);

}  // namespace velmira
