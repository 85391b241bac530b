// The operator's three windows, made and unmade together: formMenuPrincipal first, then
// formContrasenaModerador and formModerador, hidden, both driving the main window's server.
// Start-up and the widget tests build them through this one owner.
#pragma once

#include "gui/UnidadMenuPrincipal.h"
#include "server/Setting.h"

namespace velmira {

class OperatorWindows {
 public:
  explicit OperatorWindows(const ServerSettings& settings);
  // Deletes whichever of the three are still alive: a window released by closing it is gone
  // already. Destroying the main window destroys the server socket, which closes every
  // connection without a message.
  ~OperatorWindows();
  OperatorWindows(const OperatorWindows&) = delete;
  OperatorWindows& operator=(const OperatorWindows&) = delete;
};

}  // namespace velmira
