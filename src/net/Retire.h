// Stops a socket notifier that may be running its own event (deactivation from an operator click
// while a report box is open): it goes once the event loop is back in control.
#pragma once

#include <QSocketNotifier>

namespace velmira {

inline void Retire(QSocketNotifier*& notifier) {
  if (notifier == nullptr) return;
  notifier->setEnabled(false);
  notifier->disconnect();
  notifier->deleteLater();
  notifier = nullptr;
}

}  // namespace velmira
