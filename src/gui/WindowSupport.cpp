/*
 * Carries text between Windows-1252 bytes and QString, and builds the frames, fonts, controls and
 * message boxes of the windows. Both conversions pass through UTF-8. The frame functions set flags
 * and size first and then centre the window, while the control functions return children owned by
 * their parent widget. Captions are measured in the font actually found, so labels and button rows
 * can grow past their designed places.
 */
#include "gui/WindowSupport.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QTranslator>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "text/Windows1252.h"

namespace velmira {

QString DisplayText(std::string_view windows1252) {
  const std::string utf8 = Windows1252ToUtf8(windows1252);
  // The length is passed along, so a zero byte inside the text does not cut it short.
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::optional<std::string> TypedBytes(const QString& text) {
  return Utf8ToWindows1252(text.toStdString());
}

std::string TypedBytesOrQuestionMarks(const QString& text) {
  std::string bytes;
  // Goes by code points, not UTF-16 units: a character outside the basic plane, stored as two
  // units, gives one '?' instead of two.
  for (const char32_t character : text.toUcs4()) {
    const std::optional<std::string> encoded = TypedBytes(QString::fromUcs4(&character, 1));
    bytes += encoded ? *encoded : std::string("?");
  }
  return bytes;
}

namespace {

// CustomizeWindowHint switches off the default title bar hints, so a minimise or maximise box
// appears only where a caller adds its flag.
constexpr Qt::WindowFlags FrameFlags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                       Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

void CentreOnScreen(QWidget& window, int width, int height) {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // The available area leaves out task bars and may not start at 0,0, hence the added origin. In
    // an area of 1920 × 1040 at 0,0, a window of 152 × 73 goes to 884,483.
    window.move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
  }
}

}  // namespace

void SetFixedWindowFrame(QWidget& window, int width, int height, bool minimiseBox) {
  Qt::WindowFlags flags = FrameFlags | Qt::MSWindowsFixedSizeDialogHint;
  if (minimiseBox) flags |= Qt::WindowMinimizeButtonHint;
  // setWindowFlags hides a window that is already visible, so the frame has to be set before the
  // window is shown.
  window.setWindowFlags(flags);
  window.setFixedSize(width, height);
  CentreOnScreen(window, width, height);
}

void SetResizableWindowFrame(QWidget& window, int width, int height) {
  window.setWindowFlags(FrameFlags | Qt::WindowMinMaxButtonsHint);
  window.setMinimumSize(width, height);
  window.resize(width, height);
  CentreOnScreen(window, width, height);
}

namespace {

// Arial's widths under other names, then the narrowest sans serif that Debian ships. Qt takes the
// first family of a list that is installed; it does not resolve aliases inside a list.
QStringList ArialStandIns() {
  return {QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
          QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans Condensed")};
}

constexpr int ButtonGap = 3;
// What a push button draws around its caption: frame and margins on both sides.
constexpr int ButtonCaptionPadding = 12;

int CaptionWidth(const QPushButton& button) {
  // The caption as drawn: "&x" shows x underlined, "&&" shows a single &.
  const QString text = button.text();
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Skips the marker and takes the next character as it is: "&Salir" measures as "Salir" and "A
    // && B" as "A & B". A lone & at the very end is kept.
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  return button.fontMetrics().horizontalAdvance(shown) + ButtonCaptionPadding;
}

}  // namespace

QFont WindowFont() {
  QFont font;
  font.setFamilies(
      QStringList{QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif")} +
      ArialStandIns());
  // A size in pixels, unlike one in points, does not change with the screen's resolution setting,
  // and the designed places are in pixels too.
  font.setPixelSize(11);
  return font;
}

QFont ArialFont(int pixelHeight, bool bold) {
  QFont font;
  font.setFamilies(ArialStandIns());
  font.setPixelSize(pixelHeight);
  font.setBold(bold);
  return font;
}

QLabel* NewLabel(QWidget& parent, const char* name, const QString& caption, QRect place,
                 const std::optional<QFont>& font) {
  auto* label = new QLabel(caption, &parent);
  label->setObjectName(QString::fromUtf8(name));
  if (font) label->setFont(*font);
  label->setTextFormat(Qt::PlainText);
  // Measured only after the font and text format are set, since the size hint depends on both.
  const QSize needed = label->sizeHint();
  place.setWidth(std::max(place.width(), needed.width()));
  place.setHeight(std::max(place.height(), needed.height()));
  label->setGeometry(place);
  return label;
}

QLineEdit* NewEdit(QWidget& parent, const char* name, const QString& text, QRect place) {
  auto* edit = new QLineEdit(text, &parent);
  edit->setObjectName(QString::fromUtf8(name));
  edit->setGeometry(place);
  return edit;
}

QPushButton* NewButton(QWidget& parent, const char* name, const QString& caption, QRect place) {
  auto* button = new QPushButton(caption, &parent);
  button->setObjectName(QString::fromUtf8(name));
  // Qt turns this on by itself only for buttons inside a QDialog; without it a focused button in a
  // plain QWidget ignores Enter.
  button->setAutoDefault(true);
  button->setGeometry(place);
  return button;
}

// Works on copies of the geometries in two passes. For buttons at 6 (width 59) and 83 (width 62),
// the row spans 6 to 145. If the captions need 62 and 74, the second would end at 157, so it moves
// back to 71; the first may then end at 68, which it just does, and stays at 6.
void FitButtonRow(std::initializer_list<QPushButton*> row) {
  if (row.size() == 0) return;
  const int left = (*row.begin())->x();
  // QRect::right() is the last pixel inside the rectangle, so 1 is added to get the edge just past
  // it.
  const int right = (*(row.end() - 1))->geometry().right() + 1;
  std::vector<QRect> places;
  for (const QPushButton* button : row) {
    QRect place = button->geometry();
    place.setWidth(std::max(place.width(), CaptionWidth(*button)));
    places.push_back(place);
  }
  // Push to the right where a widened button runs into the next ...
  for (std::size_t i = 1; i < places.size(); ++i) {
    const int earliest = places[i - 1].right() + 1 + ButtonGap;
    if (places[i].x() < earliest) places[i].moveLeft(earliest);
  }
  // ... then back from the right edge.
  int limit = right;
  for (std::size_t i = places.size(); i-- > 0;) {
    if (places[i].right() + 1 > limit) places[i].moveRight(limit - 1);
    limit = places[i].x() - ButtonGap;
  }
  // No button has been touched up to here, so returning leaves the whole row as it was.
  if (places.front().x() < left) return;
  std::size_t i = 0;
  for (QPushButton* button : row) button->setGeometry(places[i++]);
}

void ShowWithoutModality(QWidget* window) {
  if (window == nullptr) return;
  window->show();
  // show() does nothing for a window already visible; raise() and activateWindow() bring it
  // forward and ask for the keyboard focus.
  window->raise();
  window->activateWindow();
}

void ShowPlainMessage(const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(ApplicationTitle), text, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool AskToConfirm(QWidget* parent, const QString& question) {
  QMessageBox box(QMessageBox::Question, QString::fromUtf8(ApplicationTitle), question,
                  QMessageBox::Ok | QMessageBox::Cancel, parent);
  // A question may name a client's nick, which must not be read as markup.
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::Cancel);
  // Escape and the close box count as Cancel, so dismissing the question declines it.
  return box.exec() == QMessageBox::Ok;
}

bool InstallSpanishTranslations() {
  // Installing does not pass ownership, so the application is made the parent and keeps the
  // translator alive; it must therefore exist before this call.
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QLocale(QLocale::Spanish), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

}  // namespace velmira
