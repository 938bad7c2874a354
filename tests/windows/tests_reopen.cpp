// SPDX-License-Identifier: MIT
// The reopen signal of a second start, sent for real on the suite's private
// session bus: however many arrive, the running application answers once at
// once and at most once more per half second, and each answer's refresh of
// the connection state reads a large Claude Code settings file only when it
// changed.
#include "core/Installer.h"
#include "desktop/XDesktop.h"
#include "platform/dbus/Reopen.h"
#include "platform/dbus/ReopenListener.h"
#include "platform/posix/Files.h"
#include "support/QtTestUtil.h"
#include "support/TestUtil.h"
#include "windows/AppState.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <cstdlib>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace mw;

namespace {

// Notes when each reopen signal reaches this process, beside the listener.
class Arrivals : public QObject {
    Q_OBJECT
  public:
    int count = 0;
    qint64 firstMs = -1, lastMs = -1;
    QElapsedTimer clock;

  public slots:
    void arrived() {
        const qint64 t = clock.elapsed();
        if (count++ == 0) firstMs = t;
        lastMs = t;
    }
};

TEST(Reopen, AFloodOfSignalsIsAnsweredOnceOrTwice) {
    mwtest::XDesktop desk(mwtest::XDesktop::Options{
        .width = 640, .height = 480, .windowManager = false, .compositor = false});
    MW_REQUIRE_XDESKTOP(desk);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", desk.busAddress().c_str(), 1);
    mwtest::processHome();
    mwtest::coreApp();

    // Connected, in a 10 MB settings file (everything else Claude Code keeps).
    ASSERT_EQ(Installer::connect(), std::nullopt);
    auto settings = nlohmann::json::parse(mwtest::readFile(Installer::settingsPath()));
    settings["permissions"]["note"] = std::string(10 << 20, 'x');
    ASSERT_EQ(Files::writeAtomic(Installer::settingsPath(), settings.dump(2)), std::nullopt);

    AppState state;
    ReopenListener listener;
    ASSERT_TRUE(listener.listening());
    Arrivals arrivals;
    arrivals.clock.start();
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.connect(QString(), QString::fromLatin1(Reopen::kPath),
                            QString::fromLatin1(Reopen::kInterface),
                            QString::fromLatin1(Reopen::kMember), &arrivals, SLOT(arrived())));
    int answers = 0;
    QObject::connect(&listener, &ReopenListener::reopen, [&] {
        ++answers;
        state.refresh();
    });

    // 300 second starts' worth, from a connection of their own.
    QDBusConnection sender = QDBusConnection::connectToBus(
        QString::fromStdString(desk.busAddress()), QStringLiteral("second-starts"));
    ASSERT_TRUE(sender.isConnected());
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(sender.send(QDBusMessage::createSignal(QString::fromLatin1(Reopen::kPath),
                                                           QString::fromLatin1(Reopen::kInterface),
                                                           QString::fromLatin1(Reopen::kMember))));
    ASSERT_TRUE(mwtest::waitUntil([&] { return arrivals.count == 300; }, 30000)) << arrivals.count;
    // Time for a last answer after the burst.
    mwtest::waitUntil([] { return false; }, 3 * ReopenListener::kMergeMs);

    // One answer at once, then at most one per half second while they came.
    const auto span = arrivals.lastMs - arrivals.firstMs;
    EXPECT_GE(answers, 1);
    EXPECT_LE(answers, 2 + span / ReopenListener::kMergeMs) << "over " << span << " ms";
    EXPECT_TRUE(state.connected());
    QDBusConnection::disconnectFromBus(QStringLiteral("second-starts"));
}

} // namespace

#include "tests_reopen.moc"
