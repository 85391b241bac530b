// What the three windows share: the application title, the conversions between the wire's
// Windows-1252 bytes and the text that widgets show or take, the window frame, and the plain
// message box.
#pragma once

#include <QFont>
#include <QRect>
#include <QString>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace velmira {

// The caption of the main window and of every message box of the program.
inline constexpr const char* ApplicationTitle = "Velmira Servidor de Chat";

// Windows-1252 bytes as the text a widget shows.
QString DisplayText(std::string_view windows1252);

// The Windows-1252 bytes of typed text, or nothing when a character has no Windows-1252 byte.
std::optional<std::string> TypedBytes(const QString& text);

// The Windows-1252 bytes of typed text, each character without a Windows-1252 byte written as
// '?'; for texts that are only converted further and shown back (the port text).
std::string TypedBytesOrQuestionMarks(const QString& text);

// A fixed-size top-level window of `width` × `height` client pixels with a title and a close
// box, a minimise box when asked, never a maximise box, centred on the screen.
void SetFixedWindowFrame(QWidget& window, int width, int height, bool minimiseBox);

// A top-level window of at least `width` × `height` client pixels that the operator may resize
// and maximise, starting at that size, centred on the screen.
void SetResizableWindowFrame(QWidget& window, int width, int height);

// The windows' font, "MS Sans Serif" with a character height of 11 pixels, and the "Arial" of
// the lists and the moderation windows' captions. Where they are missing, a sans serif of the
// same widths stands in (the designed places are tight), else a condensed one.
QFont WindowFont();
QFont ArialFont(int pixelHeight, bool bold = false);

// The controls every window builds, each named after its control (its objectName) and placed in
// its parent. A label is never narrower or lower than its caption needs, so that a caption drawn
// in a fallback font is not cut; a label without a font of its own takes its parent's. Buttons
// take Enter while they have the focus.
QLabel* NewLabel(QWidget& parent, const char* name, const QString& caption, QRect place,
                 const std::optional<QFont>& font = std::nullopt);
QLineEdit* NewEdit(QWidget& parent, const char* name, const QString& text, QRect place);
QPushButton* NewButton(QWidget& parent, const char* name, const QString& caption, QRect place);

// A row of buttons, left to right, as designed: each is widened to what its caption needs in the
// font it got, its neighbours moved apart only as far as that takes, and the row kept between the
// designed left edge of its first button and right edge of its last. When even that cannot hold
// the captions, the designed places stay.
void FitButtonRow(std::initializer_list<QPushButton*> row);

// Shows a window without modality, or brings it to the front when it is already shown.
void ShowWithoutModality(QWidget* window);

// The toolkit's plain message box: modal, the application title as caption, no icon, one OK
// button, `text` shown as plain text. Returns when the operator has pressed OK.
void ShowPlainMessage(const QString& text);

// Asks a question with the toolkit's OK and Cancel buttons, Cancel the default, `question` shown
// as plain text; true when the operator pressed OK.
bool AskToConfirm(QWidget* parent, const QString& question);

// Loads Qt's own Spanish translations (Debian's qt6-translations-l10n) into the application, so
// that the standard buttons of its dialogs read "Aceptar" and "Cancelar". False when they are
// not installed: the buttons then keep Qt's English captions.
bool InstallSpanishTranslations();

}  // namespace velmira
