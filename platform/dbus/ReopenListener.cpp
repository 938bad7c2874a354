// SPDX-License-Identifier: MIT
#include "platform/dbus/ReopenListener.h"

#include "platform/dbus/Reopen.h"

#include <QDBusConnection>

namespace mw {

ReopenListener::ReopenListener(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Any sender: the second start is a short-lived process with its own name.
    listening_ = bus.connect(QString(), QString::fromLatin1(Reopen::kPath),
                             QString::fromLatin1(Reopen::kInterface),
                             QString::fromLatin1(Reopen::kMember), this, SLOT(onSignal()));
}

void ReopenListener::onSignal() {
    emit reopen();
}

} // namespace mw
