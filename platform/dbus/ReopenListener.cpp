// SPDX-License-Identifier: MIT
#include "platform/dbus/ReopenListener.h"

#include "platform/dbus/Reopen.h"

#include <QDBusConnection>
#include <utility>

namespace mw {

ReopenListener::ReopenListener(QObject* parent) : QObject(parent) {
    quiet_.setSingleShot(true);
    quiet_.setInterval(kMergeMs);
    connect(&quiet_, &QTimer::timeout, this, &ReopenListener::quietEnded);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Any sender: the second start is a short-lived process with its own name.
    listening_ = bus.connect(QString(), QString::fromLatin1(Reopen::kPath),
                             QString::fromLatin1(Reopen::kInterface),
                             QString::fromLatin1(Reopen::kMember), this, SLOT(onSignal()));
}

void ReopenListener::onSignal() {
    if (quiet_.isActive()) {
        merged_ = true;
        return;
    }
    quiet_.start();
    emit reopen();
}

void ReopenListener::quietEnded() {
    // The last of a burst still counts: the user's latest start is answered.
    if (!std::exchange(merged_, false)) return;
    quiet_.start();
    emit reopen();
}

} // namespace mw
