// SPDX-License-Identifier: MIT
#include "views/AnimationClock.h"

namespace mw {

// Supplies animation time in seconds and a repeating frame callback, which fires only between
// run() and stop().
AnimationClock::AnimationClock(std::function<void()> onFrame) {
    monotonic_.start();
    ticker_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker_, &QTimer::timeout, &ticker_, std::move(onFrame));
}

double AnimationClock::now() const {
    return clock_ ? clock_() : double(monotonic_.nsecsElapsed()) / 1e9;
}

void AnimationClock::setClock(std::function<double()> clock) {
    clock_ = std::move(clock);
}

void AnimationClock::run(int intervalMs) {
    // QTimer::start() restarts the countdown of a running timer, so repeated calls within one
    // interval would keep postponing the tick.
    if (!ticker_.isActive() || ticker_.interval() != intervalMs) ticker_.start(intervalMs);
}

void AnimationClock::stop() {
    ticker_.stop();
}

} // namespace mw
