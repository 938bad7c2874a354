// SPDX-License-Identifier: MIT
#pragma once
// What an XEmbed system tray tells about the panel its icons sit on: the
// colour it asks icons to draw in, and the pixels of the window it embeds an
// icon in; and the events after which either may have changed.
#include <QAbstractNativeEventFilter>
#include <QColor>
#include <QImage>
#include <QObject>
#include <cstdint>
#include <optional>

namespace mw::X11 {

// The foreground colour the tray of the first screen asks its icons to use
// (the first of its _NET_SYSTEM_TRAY_COLORS); nullopt when there is no tray,
// it sets none, or not on X11.
std::optional<QColor> systemTrayForeground();

// The contents of the window that embeds `icon` (its parent once a tray has
// taken it in), as the X server has them, `icon` included. A null image when
// `icon` is not embedded, the parent is not a 24-bit window (an ARGB parent
// leaves the panel's own colour out) or not on X11.
QImage embedderImage(std::uint32_t icon);

// Reports the events after which an embedded icon's panel may look
// different: a window taken into a tray and the tray's colours changing.
class TrayWatcher : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
  public:
    explicit TrayWatcher(QObject* parent = nullptr);
    ~TrayWatcher() override;

    // False when not on X11 (nothing is watched then).
    bool active() const { return active_; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  signals:
    // One of this application's windows was reparented into another window
    // than the root (a tray's embedder).
    void embedded(quint32 window);
    // The tray's _NET_SYSTEM_TRAY_COLORS changed.
    void trayColorsChanged();

  private:
    // Listens to the current tray manager's property changes.
    void watchManager();

    bool active_ = false;
    std::uint32_t root_ = 0;
    std::uint32_t manager_ = 0;
    std::uint32_t colorsAtom_ = 0;
};

} // namespace mw::X11
