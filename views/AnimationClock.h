// SPDX-License-Identifier: MIT
#pragma once
// A view's animation time and frame ticker. Time is in seconds on a monotonic
// clock, or on a clock a test sets and moves itself; the ticker calls the
// view back once a frame while it animates.
#include <QElapsedTimer>
#include <QTimer>
#include <functional>

namespace mw {

class AnimationClock {
  public:
    explicit AnimationClock(std::function<void()> onFrame);

    double now() const;
    void setClock(std::function<double()> clock);

    // Ticks every `intervalMs`; a ticker already running at that interval
    // keeps its rhythm.
    void run(int intervalMs);
    void stop();

  private:
    std::function<double()> clock_;
    QElapsedTimer monotonic_;
    QTimer ticker_;
};

} // namespace mw
