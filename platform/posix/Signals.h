// SPDX-License-Identifier: MIT
#pragma once
// A guard for a step that must not stop halfway: the signals that ask a
// process to end (SIGTERM, SIGINT, SIGHUP) wait while it lives, and one that
// came meanwhile takes effect when it goes. SIGKILL cannot wait.
#include <csignal>

namespace mw {

class DeferTermination {
  public:
    // Blocks the signals in the calling thread.
    DeferTermination();
    // Restores the thread's previous mask.
    ~DeferTermination();
    DeferTermination(const DeferTermination&) = delete;
    DeferTermination& operator=(const DeferTermination&) = delete;

  private:
    sigset_t previous_{};
};

} // namespace mw
