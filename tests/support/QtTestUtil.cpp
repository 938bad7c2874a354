// SPDX-License-Identifier: MIT
#include "support/QtTestUtil.h"

#include <QEventLoop>
#include <QFont>
#include <QPainter>
#include <QTimer>
#include <cerrno>
#include <cstdlib>

namespace mwtest {

namespace {
// argv as the test binary was started, for the application object.
int argc = 1;
// Qt keeps using argc and argv for as long as the application object lives, so both have static
// storage.
char* argv[] = {program_invocation_short_name, nullptr};
} // namespace

QApplication& app(const QtAppOptions& options) {
    static QApplication* instance = [&] {
        // Qt reads the platform while the application is constructed, so the variable has to be
        // set before that.
        if (!options.environmentFirst || !std::getenv("QT_QPA_PLATFORM"))
            ::setenv("QT_QPA_PLATFORM", options.platform.c_str(), 1);
        auto* made = new QApplication(argc, argv);
        if (!options.fontFamily.empty()) {
            QFont font(QString::fromStdString(options.fontFamily));
            if (options.fontPointSize > 0) font.setPointSize(options.fontPointSize);
            QApplication::setFont(font);
        }
        return made;
    }();
    return *instance;
}

QCoreApplication& coreApp() {
    // Qt allows one application object per process, so a test binary uses either this or app(),
    // not both.
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    return *instance;
}

bool waitUntil(const std::function<bool()>& done, int limitMs) {
    // A condition that already holds returns here without any event being processed.
    if (done()) return true;
    QEventLoop loop;
    QTimer poll, limit;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(5);
    limit.setSingleShot(true);
    limit.start(limitMs);
    loop.exec();
    // Asked once more, because the loop may have ended by the limit just as the condition came
    // true.
    return done();
}

QImage onBackdrop(const QImage& image, const QColor& backdrop) {
    QImage out(image.size(), QImage::Format_RGB32);
    out.fill(backdrop);
    QPainter p(&out);
    p.drawImage(0, 0, image);
    return out;
}

} // namespace mwtest
