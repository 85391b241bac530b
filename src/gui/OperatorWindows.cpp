/*
 * Fills the three global window pointers and empties them again.
 */
#include "gui/OperatorWindows.h"

#include <QCoreApplication>
#include <QLineEdit>

#include "gui/UnidadContrasenaModerador.h"
#include "gui/UnidadModerador.h"
#include "gui/WindowSupport.h"

namespace velmira {

OperatorWindows::OperatorWindows(const ServerSettings& settings) {
  formMenuPrincipal = new TformMenuPrincipal(settings.defaultModeratorPassword);
  formMenuPrincipal->Server().ApplySettings(settings);
  formMenuPrincipal->Edit2->setText(DisplayText(settings.port));
  // Both moderation windows keep a reference to the server inside the main window, so that window
  // must be built before them.
  formContrasenaModerador = new TformContrasenaModerador(formMenuPrincipal->Server());
  formModerador = new TformModerador(formMenuPrincipal->Server());
}

OperatorWindows::~OperatorWindows() {
  // Whatever a close released goes first.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The shown window destructors null their own global, so a window that the posted deletions have
  // just destroyed is a null pointer here, on which delete does nothing.
  delete formMenuPrincipal;
  delete formContrasenaModerador;
  delete formModerador;
  formMenuPrincipal = nullptr;
  formContrasenaModerador = nullptr;
  formModerador = nullptr;
}

}  // namespace velmira
