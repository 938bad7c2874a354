// SPDX-License-Identifier: MIT
// The CPU cost of one whole glow flash on a real X display (run it under
// Xvfb with a compositor: bench/glow-flash.sh). Prints the process CPU time
// of the flash, the frames drawn per window, and whether anything was left
// running afterwards.
#include "views/Glow.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <ctime>

namespace {

// Sums the CPU time of every thread in the process, so work done on worker threads counts too.
// Only the difference of two calls means anything.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The monotonic clock does not jump when the system time is set, so a difference stays a true
// duration.
double wallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class PaintCounter : public QObject {
  public:
    int paints = 0;
    // Returning false lets the event go on to its view, which still paints. One counter serves the
    // panels together, so the caller divides by their number.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Text that is not a number gives 0, and then no flash runs.
    const int flashes = argc > 1 ? std::atoi(argv[1]) : 3;

    QWidget pill(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                              Qt::WindowDoesNotAcceptFocus | Qt::BypassWindowManagerHint);
    pill.setGeometry(QApplication::primaryScreen()->geometry().center().x() - 380, 0, 760, 120);
    pill.show();

    mw::GlowController glow([&pill] { pill.raise(); });
    const double prep0 = wallSeconds();
    for (QScreen* s : QApplication::screens())
        mw::GlowMasks::forSize(s->size());
    std::printf("masks ready %.0f ms after start of the controller (made on a worker thread)\n",
                (wallSeconds() - prep0) * 1000);

    PaintCounter counter;
    for (int i = 0; i < flashes; ++i) {
        counter.paints = 0;
        const double cpu0 = cpuSeconds();
        const double wall0 = wallSeconds();
        glow.flash();
        std::size_t windows = glow.panels().size();
        // Installing the same filter on a view again does not double it, so a panel kept between
        // flashes still counts each paint once.
        for (auto* view : glow.panels())
            view->installEventFilter(&counter);
        QEventLoop loop;
        // Connected before the loop starts, since the signal is the only thing here that ends it.
        // The connection goes with this round's loop.
        QObject::connect(&glow, &mw::GlowController::removed, &loop, &QEventLoop::quit);
        loop.exec();
        // Handles events still queued when the signal came, so their cost is counted and idle() is
        // asked after them.
        QApplication::processEvents();
        const double cpu = cpuSeconds() - cpu0;
        // With 3 windows and 90 paints this prints 30.0; with no windows it prints 0.0 instead of
        // dividing by zero.
        std::printf("flash %d: %.3f core-seconds over %.2f s, %zu windows, %.1f frames per "
                    "window, idle afterwards: %s\n",
                    i + 1, cpu, wallSeconds() - wall0, windows,
                    windows ? double(counter.paints) / double(windows) : 0.0,
                    glow.idle() ? "yes" : "no");
    }
    return 0;
}
