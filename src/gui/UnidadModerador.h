// The moderator window: switches the clients' moderated mode on (S13 with the moderator
// password) or off (S17) on every open connection.
#pragma once

#include <QWidget>

#include "server/ChatServer.h"

class QLabel;
class QPushButton;

namespace velmira {

class TformModerador : public QWidget {
  Q_OBJECT

 public:
  // Created hidden; `server` is the main window's, which outlives every use of this window.
  explicit TformModerador(ChatServer& server, QWidget* parent = nullptr);
  ~TformModerador() override;

  QLabel* Label1 = nullptr;
  // Whether the clients were last told that moderation is on (ModerationStateText).
  QLabel* Label2 = nullptr;
  QPushButton* BitBtn1 = nullptr;
  QPushButton* BitBtn2 = nullptr;

 public slots:
  // "Activar": S13 to every open connection, then the window closes (hides).
  void BitBtn1Click();
  // "Desactivar": S17 to every open connection, then the window closes (hides).
  void BitBtn2Click();

 protected:
  // The state shown is the server's at the moment the window is shown.
  void showEvent(QShowEvent* event) override;

 private:
  ChatServer& server_;
};

extern TformModerador* formModerador;

// "Moderación activada" or "Moderación desactivada".
QString ModerationStateText(bool moderated);

}  // namespace velmira
