// SPDX-License-Identifier: MIT
#include "platform/dbus/ColorScheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace mw {

namespace {
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
} // namespace

// Peels at most three variant layers, then accepts just a uint or an int. A uint 1 wrapped twice
// takes two passes and gives preferDark; a value still wrapped after three fails the type check
// and gives nullopt.
std::optional<ColorScheme> colorSchemeFrom(const QVariant& value) {
    QVariant v = value;
    for (int depth = 0; depth < 3 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        v = v.value<QDBusVariant>().variant();
    // The type is checked before converting: toUInt() would also accept a string such as "1", and
    // would turn an unconvertible value into 0, which reads as noPreference instead of unknown.
    const QMetaType type = v.metaType();
    if (type != QMetaType::fromType<uint>() && type != QMetaType::fromType<int>())
        return std::nullopt;
    switch (v.toUInt()) {
    case 1:
        return ColorScheme::preferDark;
    case 2:
        return ColorScheme::preferLight;
    default:
        return ColorScheme::noPreference;
    }
}

ColorSchemeWatcher::ColorSchemeWatcher(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // The whole message: Qt 6.4 refuses a slot taking the value as a QDBusVariant.
    bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                SLOT(onSettingChanged(QDBusMessage)));
    // Asked after subscribing, so a change made while the read is under way still arrives as a
    // signal.
    QDBusMessage read =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    read << kGroup << kKey;
    auto* call = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        // The watcher is emitting this very signal, so it can't be deleted on the spot.
        w->deleteLater();
        const QDBusPendingReply<QVariant> reply = *w;
        // No portal, or one without the setting: the preference stays unknown.
        if (!reply.isError()) set(reply.value());
    });
}

void ColorSchemeWatcher::onSettingChanged(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    // The subscription has no argument filter, so changes of other settings arrive here too. The
    // size is tested first because the indexing relies on it.
    if (args.size() == 3 && args[0].toString() == kGroup && args[1].toString() == kKey)
        set(args[2]);
}

void ColorSchemeWatcher::set(const QVariant& value) {
    const auto scheme = colorSchemeFrom(value);
    // An unreadable value keeps the last known scheme, and a repeated one emits nothing. The store
    // comes before the signal, so a slot calling scheme() sees the new value.
    if (!scheme || scheme == scheme_) return;
    scheme_ = scheme;
    emit changed();
}

} // namespace mw
