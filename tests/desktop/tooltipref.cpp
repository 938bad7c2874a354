// SPDX-License-Identifier: MIT
// A reference tooltip for the desktop tests: a plain Qt application on the
// test's display that shows one tooltip with the given text at a given place
// and keeps it up. Drawn by the same Qt, style and fonts as the application's
// own tooltips, so a test can tell which text a tooltip on screen shows by
// comparing pixels. It prints "shown" once the tooltip is up.
// Usage: mw-tooltipref <x> <y> <text>
#include <QApplication>
#include <QTimer>
#include <QToolTip>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: mw-tooltipref <x> <y> <text>\n");
        return 2;
    }
    QApplication app(argc, argv);
    const QPoint at(std::atoi(argv[1]), std::atoi(argv[2]));
    const QString text = QString::fromUtf8(argv[3]);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!QToolTip::isVisible()) {
            // An hour: the test ends it long before.
            QToolTip::showText(at, text, nullptr, QRect(), 3600 * 1000);
            return;
        }
        std::printf("shown\n");
        std::fflush(stdout);
        poll.stop();
    });
    poll.start(50);
    return app.exec();
}
