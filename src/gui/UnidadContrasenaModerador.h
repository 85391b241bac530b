// The moderator password window: the operator types the current password and the new one twice;
// the new password is sent at once to every open connection in S13.
#pragma once

#include <QWidget>

#include "server/ChatServer.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace velmira {

class TformContrasenaModerador : public QWidget {
  Q_OBJECT

 public:
  // Created hidden; `server` is the main window's, which outlives every use of this window.
  explicit TformContrasenaModerador(ChatServer& server, QWidget* parent = nullptr);
  ~TformContrasenaModerador() override;

  QLabel* Label1 = nullptr;
  QLabel* Label4 = nullptr;
  QLineEdit* Edit3 = nullptr;  // the current password
  QLabel* Label2 = nullptr;
  QLineEdit* Edit1 = nullptr;  // the new password
  QLabel* Label3 = nullptr;
  QLineEdit* Edit2 = nullptr;  // the new password again
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;

 public slots:
  // "Cambiar contraseña", also Enter in any box: the password change, then a message box that
  // says how it went. A change closes (hides) the window; a refused one keeps it open, with the
  // boxes that were wrong emptied and the first of them focused.
  void Button1Click();
  // "Cerrar": the window closes (hides).
  void Button2Click();

 protected:
  // The three boxes are emptied whenever the window is shown or hidden: a password never stays
  // in a hidden window, and an old attempt never mixes with a new one. Shown, the focus is in
  // the old-password box, the first from the top.
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void EmptyBoxes();

  ChatServer& server_;
};

extern TformContrasenaModerador* formContrasenaModerador;

// What the password window says after a change: the refusal's reason, or that it was made.
QString PasswordChangeMessage(PasswordChangeResult result);

}  // namespace velmira
