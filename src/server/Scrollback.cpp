/*
 * Queues texts oldest first under two limits, a count and a byte total; Add and SetCapacity end in
 * Trim, which enforces both, and Json renders what is left.
 */
#include "server/Scrollback.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <algorithm>

#include "limits/Limits.h"
#include "text/Windows1252.h"

namespace velmira {

void Scrollback::SetCapacity(int texts) {
  capacity_ = texts;
  Trim();
}

void Scrollback::Add(std::string_view text, Clock::time_point relayed) {
  if (capacity_ <= 0) return;
  entries_.push_back({std::string(text), relayed});
  bytes_ += text.size();
  Trim();
}

std::size_t Scrollback::Clear() {
  const std::size_t forgotten = entries_.size();
  entries_.clear();
  bytes_ = 0;
  return forgotten;
}

void Scrollback::Trim() {
  // The clamp comes before the cast: a capacity of -1 would otherwise become a huge unsigned
  // limit. A single text longer than ScrollbackBytes pushes out everything, itself included.
  while (!entries_.empty() && (entries_.size() > static_cast<std::size_t>(std::max(capacity_, 0)) ||
                               bytes_ > ScrollbackBytes)) {
    // Must precede the pop, which destroys the text being measured.
    bytes_ -= entries_.front().text.size();
    entries_.pop_front();
  }
}

std::string Scrollback::Json() const {
  QJsonArray earlier;
  for (const Entry& entry : entries_) {
    // ISODate prints whole seconds, so a text relayed at 10:02:03.900 shows 10:02:03Z.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(entry.relayed.time_since_epoch())
            .count();
    const std::string text = Windows1252ToUtf8(entry.text);
    earlier.append(QJsonObject{
        {QStringLiteral("time"), QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate)},
        {QStringLiteral("text"),
         QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))},
    });
  }
  return QJsonDocument(QJsonObject{{QStringLiteral("earlier"), earlier}})
      .toJson(QJsonDocument::Compact)
      .toStdString();
}

}  // namespace velmira
