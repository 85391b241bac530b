/*
 * Answers modal message boxes from inside their own event loops: a chain of single-shot timers
 * looks for the active box, records what it shows and clicks a button, so the blocked caller can
 * go on. Polls may nest when the first box's callback opens another. The free functions wait with
 * events running, or read the host name.
 */
#include "WidgetTestSupport.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstring>

namespace velmira::support {

ModalBoxWatcher::ModalBoxWatcher(std::function<void()> whileFirstOpen, int limitMs,
                                 QMessageBox::StandardButton answer)
    : whileFirstOpen_(std::move(whileFirstOpen)),
      deadlineMs_(QDateTime::currentMSecsSinceEpoch() + limitMs),
      answer_(answer) {
  // With `context_` as receiver, destroying the watcher cancels the pending shot, so `this` never
  // dangles.
  QTimer::singleShot(5, &context_, [this] { Poll(); });
}

void ModalBoxWatcher::Poll() {
  // Returning before the next booking ends the chain for good.
  if (QDateTime::currentMSecsSinceEpoch() > deadlineMs_) return;
  // The next look is booked first: a box opened from `whileFirstOpen_` runs its own loop before
  // this call returns, and must be found there.
  QTimer::singleShot(5, &context_, [this] { Poll(); });

  QPointer<QMessageBox> box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (box.isNull() || box->property("velmiraSeen").toBool()) return;
  // Marked before the callback runs, because nested polls can meet this same box again.
  box->setProperty("velmiraSeen", true);
  QList<QAbstractButton*> buttons = box->buttons();
  std::sort(buttons.begin(), buttons.end(),
            [](const QAbstractButton* a, const QAbstractButton* b) { return a->x() < b->x(); });
  std::vector<QString> captions;
  for (const QAbstractButton* button : buttons) captions.push_back(button->text());
  boxes.push_back({box->windowTitle(), box->text(), box->icon(), box->textFormat(),
                   buttons.size() == 1 && box->button(QMessageBox::Ok) != nullptr,
                   box->windowModality() == Qt::ApplicationModal, captions,
                   box->informativeText()});
  if (boxes.size() == 1 && whileFirstOpen_) whileFirstOpen_();
  // The callback may have destroyed the box; the QPointer is then null.
  if (box.isNull()) return;
  if (QAbstractButton* chosen = box->button(answer_)) {
    chosen->click();
  } else if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
    ok->click();
  } else {
    box->reject();
  }
}

bool WaitUntil(const std::function<bool()>& condition, int limitMs) {
  return QTest::qWaitFor(condition, limitMs);
}

void Settle(int ms) { QTest::qWait(ms); }

std::string HostName() {
  char name[257] = {};
  if (::gethostname(name, 256) != 0) return {};
  // A truncated name may lack its terminator, so the length is bounded.
  return std::string(name, ::strnlen(name, 256));
}

}  // namespace velmira::support
