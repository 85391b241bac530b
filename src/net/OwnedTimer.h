// A one-shot timer that belongs to an object and goes with it. QTimer::singleShot keeps its
// timer until it fires, whatever became of its context object: for a deadline per connection
// that is one timer left behind by every connection that went first, as many as connections
// came in one deadline's time.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <utility>

namespace velmira {

// Runs `action` once after `delay`, unless `owner` is destroyed first. `action` must not
// destroy `owner` before it returns (deleteLater is fine).
template <typename Action>
void StartOwnedTimer(QObject* owner, std::chrono::milliseconds delay, Action action) {
  auto* timer = new QTimer(owner);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, owner, [timer, action = std::move(action)]() mutable {
    timer->deleteLater();
    action();
  });
  timer->start(delay);
}

}  // namespace velmira
