// SPDX-License-Identifier: MIT
#include "model/Navigator.h"

#include "core/Status.h"

#include <QMetaObject>
#include <QPointer>

namespace mw {

namespace {

// Hands `value` to `done` on the navigator's thread, unless `context` is gone
// by then (the guard is read on that thread only; the navigator outlives the
// work, its destructor waits for it).
template <class T>
void answer(Navigator* navigator, QPointer<QObject> context, std::function<void(const T&)> done,
            T value) {
    // An empty `done` posts nothing, so a click started without a callback leaves only its log
    // line.
    if (!done) return;
    QMetaObject::invokeMethod(
        navigator,
        [context, done = std::move(done), value = std::move(value)] {
            if (context) done(value);
        },
        Qt::QueuedConnection);
}

} // namespace

// The means become shared because each job holds its own copy of the pointer; a click and a look
// can run at once, so both threads may call into the same object.
Navigator::Navigator(std::unique_ptr<Desktop::Means> means, std::chrono::milliseconds limit,
                     QObject* parent)
    : QObject(parent), means_(std::move(means)), limit_(limit) {
    // One thread per pool runs jobs of a kind one at a time, in the order they were started.
    clicks_.setMaxThreadCount(1);
    looks_.setMaxThreadCount(1);
}

Navigator::~Navigator() {
    // Jobs carry a bare pointer to this object and post to it, so both pools must drain before it
    // goes; answers still queued then are dropped by Qt.
    clicks_.waitForDone();
    looks_.waitForDone();
}

std::string Navigator::logLine(const Reach::Outcome& outcome) {
    using Kind = Reach::Destination::Kind;
    const Reach::Destination& d = outcome.destination;
    std::string line = "pill clicked: ";
    switch (d.kind) {
    case Kind::terminal:
        line += "went to the terminal";
        break;
    case Kind::tmux:
        line += "went to tmux " + d.tmux;
        break;
    case Kind::desktopApp:
        line += "opened the desktop app";
        break;
    case Kind::nothing:
        line += "nowhere to go";
        break;
    }
    if (!d.machine.empty()) line += " on " + d.machine;
    // Two problems x and y on machine box end the line with " on box: x; y".
    for (std::size_t i = 0; i < outcome.problems.size(); ++i)
        line += (i == 0 ? ": " : "; ") + outcome.problems[i];
    return line;
}

void Navigator::go(const Reach::Where& where, std::uint32_t time, QObject* context,
                   std::function<void(const Reach::Outcome&)> done) {
    // A null `context` makes the guard test false, so `done` is never called without a live object
    // here.
    QPointer<QObject> guard(context);
    clicks_.start([self = this, means = means_, limit = limit_, where, time, guard,
                   done = std::move(done)] {
        // The limit starts counting when the job runs, so time spent queued behind an earlier
        // click costs it nothing.
        const auto outcome = Reach::go(where, *means, Reach::Mode::act, time, Deadline::in(limit));
        // Logged on the worker before answering, so the line is written even if the context is
        // gone.
        mwLog(logLine(outcome));
        answer<Reach::Outcome>(self, guard, done, outcome);
    });
}

void Navigator::find(const Reach::Where& where, QObject* context,
                     std::function<void(const Reach::Destination&)> done) {
    QPointer<QObject> guard(context);
    looks_.start(
        [self = this, means = means_, limit = limit_, where, guard, done = std::move(done)] {
            const auto outcome = Reach::go(where, *means, Reach::Mode::dry, 0, Deadline::in(limit));
            // Only the destination is passed on; the outcome's problems are neither logged nor
            // reported.
            answer<Reach::Destination>(self, guard, done, outcome.destination);
        });
}

void Navigator::surroundings(const Reach::Where& where, QObject* context,
                             std::function<void(const Reach::Surroundings&)> done) {
    QPointer<QObject> guard(context);
    looks_.start(
        [self = this, means = means_, limit = limit_, where, guard, done = std::move(done)] {
            // Both questions share one deadline: with a limit of 1000 ms, 300 ms spent on the
            // first leaves 700 for the second.
            const Deadline deadline = Deadline::in(limit);
            Reach::Surroundings s;
            s.doNotDisturb = means->doNotDisturb(deadline);
            s.looking = Reach::looking(where, *means, deadline);
            answer<Reach::Surroundings>(self, guard, done, s);
        });
}

} // namespace mw
