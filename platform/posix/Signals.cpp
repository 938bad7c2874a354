// SPDX-License-Identifier: MIT
#include "platform/posix/Signals.h"

#include <initializer_list>
#include <pthread.h>

namespace mw {

// Holds back three ending signals in one thread. The destructor restores the saved mask whole, so
// an inner guard's end leaves an outer guard's block standing.
DeferTermination::DeferTermination() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ending, signal);
    pthread_sigmask(SIG_BLOCK, &ending, &previous_);
}

DeferTermination::~DeferTermination() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

} // namespace mw
