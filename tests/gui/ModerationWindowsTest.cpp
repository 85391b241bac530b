// The moderator window and the moderator password window, built as start-up builds them and
// driven through their buttons, with real loopback clients on the main window's server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "WidgetTestSupport.h"
#include "gui/OperatorWindows.h"
#include "gui/UnidadContrasenaModerador.h"
#include "gui/UnidadMenuPrincipal.h"
#include "gui/UnidadModerador.h"
#include "protocol/UserRegistry.h"
#include "support/EventLoopWait.h"
#include "support/Fakes.h"
#include "support/LoopbackClient.h"
#include "support/Printing.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;
using support::Hex;
using support::InThisThread;
using support::LoopbackClient;
using support::ModalBoxWatcher;
using support::PrintTo;
using support::Receives;
using support::SeenBox;
using support::Settle;
using support::SlotAssign;
using support::WaitUntil;
using support::Wire;

class ModerationWindowsTest : public ::testing::Test {
 protected:
  ModerationWindowsTest() {
    ResetRegistry();
    windows_ = std::make_unique<OperatorWindows>(ServerSettings{});
  }
  ~ModerationWindowsTest() override {
    clients.clear();
    windows_.reset();
    ResetRegistry();
  }

  std::unique_ptr<OperatorWindows> windows_;

  // Activates on a port the system chooses and connects `count` clients, each greeted with S5.
  void OpenConnections(int count) {
    ChatServer& server = formMenuPrincipal->Server();
    server.Activate("0");
    const int port = server.ServerSocket1().BoundPort();
    for (int slot = 0; slot < count; ++slot) {
      clients.push_back(std::make_unique<LoopbackClient>(port, InThisThread()));
      ASSERT_TRUE(clients.back()->Connected());
      ASSERT_TRUE(Receives(*clients.back(), SlotAssign(slot, "brumal")));
    }
  }

  // Every client received exactly `bytes` since its greeting, and nothing follows.
  void ExpectEachClientReceived(const std::string& bytes) {
    for (std::size_t position = 0; position < clients.size(); ++position) {
      EXPECT_TRUE(Receives(*clients[position], bytes)) << "position " << position;
    }
    Settle();
    for (std::size_t position = 0; position < clients.size(); ++position) {
      EXPECT_EQ(Hex(clients[position]->ReadFor(0ms)), "") << "position " << position;
    }
  }

  // Presses a button and answers every message box it opens; returns what they showed.
  static std::vector<SeenBox> Press(QPushButton* button) {
    ModalBoxWatcher watcher;
    button->click();
    return watcher.boxes;
  }

  static std::vector<QString> TabOrder(int presses) {
    std::vector<QString> order;
    for (int press = 0; press < presses; ++press) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      order.push_back(QApplication::focusWidget()->objectName());
    }
    return order;
  }

  static void ExpectFixedWindowWithoutMinMax(const QWidget& window, QSize size) {
    EXPECT_EQ(window.size(), size);
    EXPECT_EQ(window.minimumSize(), size);
    EXPECT_EQ(window.maximumSize(), size);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(window.isVisible());
  }

  std::vector<std::unique_ptr<LoopbackClient>> clients;
};

TEST_F(ModerationWindowsTest, ModeratorWindowIsBuiltAsDesigned) {
  TformModerador& w = *formModerador;
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Moderador"));
  ExpectFixedWindowWithoutMinMax(w, QSize(152, 73));
  EXPECT_EQ(w.Label1->text(), QStringLiteral("Establecer moderador"));
  EXPECT_TRUE(w.Label1->font().bold());
  EXPECT_EQ(w.Label1->font().pixelSize(), 13);
  EXPECT_EQ(w.BitBtn1->text(), QStringLiteral("Activar"));
  EXPECT_EQ(w.BitBtn2->text(), QStringLiteral("Desactivar"));
  EXPECT_EQ(w.Label2->text(), QStringLiteral("Moderación desactivada"));
  EXPECT_LE(w.Label2->geometry().bottom(), w.BitBtn1->y());

  w.show();
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == w.BitBtn1; }));
  EXPECT_EQ(TabOrder(2), (std::vector<QString>{"BitBtn2", "BitBtn1"}));
}

struct ModeratorCase {
  const char* description;
  const char* button;
  int connections;
  std::string message;  // UTF-8, what each connection receives
  QString stateShown;   // by the window when it is shown again
};

class ModeratorButtonTest : public ModerationWindowsTest,
                            public ::testing::WithParamInterface<ModeratorCase> {};

TEST_P(ModeratorButtonTest, SendsToEveryConnectionAndHidesTheWindow) {
  const ModeratorCase& c = GetParam();
  if (c.connections > 0) OpenConnections(c.connections);
  formModerador->show();

  auto* button = formModerador->findChild<QPushButton*>(QString::fromUtf8(c.button));
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(Press(button).empty());
  EXPECT_FALSE(formModerador->isVisible());
  ExpectEachClientReceived(Wire(c.message));
  formModerador->show();
  EXPECT_EQ(formModerador->Label2->text(), c.stateShown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModeratorButtonTest,
    ::testing::Values(ModeratorCase{"on_three_connections", "BitBtn1", 3, "13ôbrumal",
                                    QStringLiteral("Moderación activada")},
                      ModeratorCase{"off_three_connections", "BitBtn2", 3, "17ô",
                                    QStringLiteral("Moderación desactivada")},
                      ModeratorCase{"on_inactive_server", "BitBtn1", 0, "",
                                    QStringLiteral("Moderación activada")},
                      ModeratorCase{"off_inactive_server", "BitBtn2", 0, "",
                                    QStringLiteral("Moderación desactivada")}),
    support::RowName);

TEST_F(ModerationWindowsTest, PasswordWindowIsBuiltAsDesigned) {
  TformContrasenaModerador& w = *formContrasenaModerador;
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Contraseña para moderador"));
  ExpectFixedWindowWithoutMinMax(w, QSize(282, 209));
  EXPECT_EQ(w.Label1->text(), QStringLiteral("Establecer contraseña para el Moderador"));
  EXPECT_EQ(w.Label4->text(), QStringLiteral("Contraseña anterior"));
  EXPECT_EQ(w.Label2->text(), QStringLiteral("Contraseña nueva"));
  EXPECT_EQ(w.Label3->text(), QStringLiteral("Reintroduzca contraseña nueva"));
  EXPECT_EQ(w.Button1->text(), QStringLiteral("Cambiar contraseña"));
  EXPECT_EQ(w.Button2->text(), QStringLiteral("Cerrar"));
  // The old-password box stands at the top.
  EXPECT_LT(w.Edit3->y(), w.Edit1->y());
  EXPECT_LT(w.Edit1->y(), w.Edit2->y());

  for (QLineEdit* box : {w.Edit3, w.Edit1, w.Edit2}) {
    SCOPED_TRACE(box->objectName().toStdString());
    EXPECT_TRUE(box->text().isEmpty());
    EXPECT_EQ(box->echoMode(), QLineEdit::Password);
    QStyleOptionFrame option;
    option.initFrom(box);
    EXPECT_EQ(box->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &option, box), '*');
  }
}

TEST_F(ModerationWindowsTest, PasswordWindowStartsInTheOldPasswordAndTabsDownFromIt) {
  TformContrasenaModerador& w = *formContrasenaModerador;
  w.show();
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == w.Edit3; }));
  EXPECT_EQ(TabOrder(5), (std::vector<QString>{"Edit1", "Edit2", "Button1", "Button2", "Edit3"}));
}

// Enter in any of the boxes changes the password, as the button does.
TEST_F(ModerationWindowsTest, EnterInAPasswordBoxChangesThePassword) {
  OpenConnections(1);
  TformContrasenaModerador& w = *formContrasenaModerador;
  w.show();
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  QTest::keyClicks(w.Edit3, QStringLiteral("brumal"));
  QTest::keyClick(w.Edit3, Qt::Key_Tab);
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("niebla"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("niebla"));
  ASSERT_EQ(QApplication::focusWidget(), w.Edit2);

  ModalBoxWatcher watcher;
  QTest::keyClick(w.Edit2, Qt::Key_Return);
  ASSERT_TRUE(WaitUntil([&] { return !watcher.boxes.empty(); }));
  EXPECT_EQ(watcher.boxes.front().text, QStringLiteral("Contraseña cambiada."));
  EXPECT_EQ(ModeratorPassword, "niebla");
  EXPECT_FALSE(w.isVisible());
  ExpectEachClientReceived(Wire("13ôniebla"));
}

struct PasswordCase {
  const char* description;
  QString oldText;
  QString newText;
  QString repeatText;
  QString box;          // the message shown
  std::string after;    // ModeratorPassword afterwards, UTF-8
  std::string message;  // UTF-8, what each connection receives
  // A refusal keeps the window open with the boxes that were right, and the focus in the first
  // box left to type again; a change hides it.
  bool staysOpen = false;
  std::vector<QString> boxesLeft{};  // old, new, repeat
  const char* focused = nullptr;
};

class PasswordButtonTest : public ModerationWindowsTest,
                           public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordButtonTest, ChangesAndHidesOrRefusesKeepingWhatWasRight) {
  const PasswordCase& c = GetParam();
  OpenConnections(2);
  TformContrasenaModerador& w = *formContrasenaModerador;
  w.show();
  w.Edit3->setText(c.oldText);
  w.Edit1->setText(c.newText);
  w.Edit2->setText(c.repeatText);

  const std::vector<SeenBox> boxes = Press(w.Button1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes.front().text, c.box);
  EXPECT_EQ(boxes.front().title, QStringLiteral("Velmira Servidor de Chat"));
  EXPECT_EQ(boxes.front().icon, QMessageBox::NoIcon);
  EXPECT_EQ(boxes.front().textFormat, Qt::PlainText);
  EXPECT_TRUE(boxes.front().onlyOk);
  EXPECT_EQ(ModeratorPassword, Wire(c.after)) << Hex(ModeratorPassword);
  ExpectEachClientReceived(Wire(c.message));
  EXPECT_EQ(w.isVisible(), c.staysOpen);
  if (c.staysOpen) {
    EXPECT_EQ((std::vector<QString>{w.Edit3->text(), w.Edit1->text(), w.Edit2->text()}),
              c.boxesLeft);
    EXPECT_EQ(w.focusWidget()->objectName(), QString::fromUtf8(c.focused));
    w.hide();
  }

  // No password stays in the hidden window, and the next attempt starts from empty boxes.
  for (QLineEdit* box : {w.Edit3, w.Edit1, w.Edit2}) EXPECT_EQ(box->text(), QString());
  w.show();
  for (QLineEdit* box : {w.Edit3, w.Edit1, w.Edit2}) EXPECT_EQ(box->text(), QString());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PasswordButtonTest,
    ::testing::Values(
        PasswordCase{"changed", "brumal", "niebla", "niebla",
                     QStringLiteral("Contraseña cambiada."), "niebla", "13ôniebla"},
        PasswordCase{"changed_to_windows_1252_letters", "brumal", QStringLiteral("niño€"),
                     QStringLiteral("niño€"), QStringLiteral("Contraseña cambiada."), "niño€",
                     "13ôniño€"},
        PasswordCase{"changed_to_empty", "brumal", "", "", QStringLiteral("Contraseña cambiada."),
                     "", "13ô"},
        PasswordCase{"old_in_another_case",
                     "BRUMAL",
                     "niebla",
                     "niebla",
                     QStringLiteral("Contraseña anterior incorrecta."),
                     "brumal",
                     "",
                     true,
                     {"", "niebla", "niebla"},
                     "Edit3"},
        PasswordCase{"wrong_old_before_mismatch",
                     "otra",
                     "niebla",
                     "nube",
                     QStringLiteral("Contraseña anterior incorrecta."),
                     "brumal",
                     "",
                     true,
                     {"", "niebla", "nube"},
                     "Edit3"},
        PasswordCase{"mismatch",
                     "brumal",
                     "niebla",
                     "nube",
                     QStringLiteral("Las contraseñas no coinciden."),
                     "brumal",
                     "",
                     true,
                     {"brumal", "", ""},
                     "Edit1"},
        // Clients take Windows-1252 only; such a password is refused before any comparison.
        PasswordCase{"new_outside_windows_1252",
                     "brumal",
                     QStringLiteral("n✓"),
                     QStringLiteral("n✓"),
                     QStringLiteral("La contraseña contiene caracteres no válidos."),
                     "brumal",
                     "",
                     true,
                     {"brumal", QStringLiteral("n✓"), QStringLiteral("n✓")},
                     "Edit3"},
        PasswordCase{"old_outside_windows_1252",
                     QStringLiteral("brumal✓"),
                     "niebla",
                     "niebla",
                     QStringLiteral("La contraseña contiene caracteres no válidos."),
                     "brumal",
                     "",
                     true,
                     {QStringLiteral("brumal✓"), "niebla", "niebla"},
                     "Edit3"}),
    support::RowName);

TEST_F(ModerationWindowsTest, CerrarOnlyHidesThePasswordWindow) {
  OpenConnections(1);
  TformContrasenaModerador& w = *formContrasenaModerador;
  w.show();
  w.Edit3->setText(QStringLiteral("brumal"));
  w.Edit1->setText(QStringLiteral("niebla"));
  w.Edit2->setText(QStringLiteral("niebla"));

  EXPECT_TRUE(Press(w.Button2).empty());
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(ModeratorPassword, "brumal");
  ExpectEachClientReceived("");
  w.show();
  EXPECT_EQ(w.Edit1->text(), QString()) << "shown again with empty boxes";
}

}  // namespace
}  // namespace velmira
