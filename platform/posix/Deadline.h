// SPDX-License-Identifier: MIT
#pragma once
// A point in time by which a piece of work must be over: the click's chain
// and every request in it (a child process, a socket, an X or D-Bus reply)
// waits at most until then.
#include <algorithm>
#include <chrono>

namespace mw {

class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(Clock::time_point at) : at_(at) {}
    static Deadline in(std::chrono::milliseconds span) { return Deadline(Clock::now() + span); }

    Clock::time_point at() const { return at_; }
    bool passed() const { return Clock::now() >= at_; }
    // Milliseconds left, rounded up, never below 0: a timeout for poll().
    int remainingMs() const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }

  private:
    Clock::time_point at_;
};

} // namespace mw
