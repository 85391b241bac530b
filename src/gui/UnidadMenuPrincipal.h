// The operator's main window: the port, activation and deactivation, the three user lists and
// the connection counter, the buttons that open the two moderation windows, and the end of the
// program. It owns the server (and with it the server socket ServerSocket1) and is the server's
// user list view.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/WindowFailureReporter.h"
#include "protocol/Interfaces.h"
#include "server/ChatServer.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QStatusBar;

namespace velmira {

// The status line of the main window: "Detenido", or the port listened on and, when the chat
// page is served, its address on this computer.
QString ServerStatusText(ChatServer& server);

// What the operator is asked before the program ends with `connections` open; nothing when none
// is open.
std::optional<QString> EndQuestion(int connections);

class TformMenuPrincipal : public QWidget, public UserListView {
  Q_OBJECT

 public:
  explicit TformMenuPrincipal(std::string defaultModeratorPassword, QWidget* parent = nullptr);
  ~TformMenuPrincipal() override;

  ChatServer& Server() { return server_; }
  WindowFailureReporter& Reporter() { return reporter_; }

  // UserListView: the lists and Label3 show the registry's Windows-1252 bytes.
  void ClearColumn(UserColumn column) override;
  void AppendToColumn(UserColumn column, std::string_view text) override;
  void ShowConnectionCount(std::string_view caption) override;

  QLabel* Label1 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QLabel* Label7 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QLabel* Label4 = nullptr;
  QListWidget* ListBox1 = nullptr;
  QLabel* Label5 = nullptr;
  QListWidget* ListBox2 = nullptr;
  QLabel* Label6 = nullptr;
  QListWidget* ListBox3 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button4 = nullptr;
  QPushButton* Button5 = nullptr;
  QPushButton* Button3 = nullptr;
  // The lists' context menu: "Desconectar usuario" and "Bloquear 1 hora".
  QMenu* UserMenu = nullptr;
  // The status line under the buttons: ServerStatusText, or the text of the last failure report.
  QStatusBar* StatusBar1 = nullptr;

 public slots:
  // Activation with the port typed in Edit2; Edit1 then shows the host name. A failure is
  // reported in the failure box and leaves the later steps undone.
  void Button1Click();
  // Deactivation: every connection closed without a message, Edit1, the lists, the counter and
  // the registry emptied.
  void Button2Click();
  // Ends the event loop without closing the window (FormClose does not run). With connections
  // open the operator is asked first; the server is deactivated (and the log says so) before the
  // loop ends.
  void Button3Click();
  // Show formModerador / formContrasenaModerador without modality, or bring them to the front.
  void Button4Click();
  void Button5Click();
  // The context menu of a list, for the user of the row under `position` (list coordinates).
  void ShowUserMenu(QListWidget* list, const QPoint& position);
  // Asks the operator to confirm, naming the nick, then closes the connection of the user shown
  // at `row` as the control command's remove does. The user is the one shown when asked, even
  // if slots moved while the question was open.
  void DisconnectUserAt(int row);
  // The same question, then the user's address is banned for an hour (every connection from it
  // closes); the status line says so for a while.
  void BlockUserAt(int row);

 protected:
  // FormClose: releases the three windows and ends the event loop, after the same question as
  // Button3Click; a declined question keeps the window open.
  void closeEvent(QCloseEvent* event) override;
  // The group box and its lists grow with the window; the buttons keep to its bottom edge.
  void resizeEvent(QResizeEvent* event) override;
  // Enter presses the default button Button1 unless a focused button takes it itself.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void FormClose(QCloseEvent* event);
  // The slot of the user shown at `row` once the operator has said yes to `question` (%1: the
  // nick), found again after the question; nothing when declined or gone.
  std::optional<int> ConfirmedUserAt(int row, const QString& question);
  QListWidget* ListBoxFor(UserColumn column) const;
  void SetUpUserList(QListWidget* list);
  // Asks before the program ends with connections open, then deactivates; false when declined.
  bool EndServer();
  void ShowStatus();
  // Places every control for the window's present size.
  void LayOut();

  // How a control follows the window's growth beyond its designed size: the shares of the extra
  // width by which it moves and widens, and whether it moves down or grows by the extra height.
  struct Stretch {
    QWidget* control;
    QRect designed;
    double moveRight, widen;
    bool moveDown, heighten;
  };
  std::vector<Stretch> stretches_;
  int designedHeight_ = 0;  // the client area as designed, with the status line

  int menuRow_ = -1;  // the row the context menu was opened on

  WindowFailureReporter reporter_;
  ChatServer server_;
};

extern TformMenuPrincipal* formMenuPrincipal;

}  // namespace velmira
