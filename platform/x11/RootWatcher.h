// SPDX-License-Identifier: MIT
#pragma once
// Tells when the active window or the current workspace changes, from the
// root window's _NET_ACTIVE_WINDOW and _NET_CURRENT_DESKTOP properties, so the
// panel can be placed and raised again.
#include <QAbstractNativeEventFilter>
#include <QObject>
#include <cstdint>

namespace mw::X11 {

class RootWatcher : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
  public:
    explicit RootWatcher(QObject* parent = nullptr);
    ~RootWatcher() override;

    // False when not on X11 (nothing is watched then).
    bool active() const { return active_; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  signals:
    void activeWindowChanged();
    void currentDesktopChanged();

  private:
    bool active_ = false;
    std::uint32_t root_ = 0;
    std::uint32_t activeAtom_ = 0;
    std::uint32_t desktopAtom_ = 0;
};

} // namespace mw::X11
