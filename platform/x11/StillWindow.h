// SPDX-License-Identifier: MIT
#pragma once
// A window that shows one picture and never repaints: its pixels are its X
// background, so the X server alone draws them, and only its opacity
// changes. Unmanaged, above other windows, taking no input. For GNOME under
// Wayland, where mutter honours an XWayland window's input shape only until
// the window next draws: a window that never draws lets every click through.
#include <QImage>
#include <QRect>
#include <cstdint>

namespace mw::X11 {

class StillWindow {
  public:
    // A window over `rect` (device pixels on the root window) showing
    // `picture` (premultiplied ARGB32 of the rectangle's size), named `title`,
    // mapped at once with opacity `opacity`. Nothing happens without X11 or
    // a 32-bit visual (valid() is false then).
    StillWindow(const QRect& rect, const QImage& picture, const char* title, double opacity);
    ~StillWindow();
    StillWindow(const StillWindow&) = delete;
    StillWindow& operator=(const StillWindow&) = delete;

    bool valid() const { return window_ != 0; }
    std::uint32_t id() const { return window_; }
    // 0 (transparent) to 1; set as _NET_WM_WINDOW_OPACITY, which the
    // compositor applies without the window drawing anything.
    void setOpacity(double opacity);

  private:
    std::uint32_t window_ = 0;
    std::uint32_t pixmap_ = 0;
    std::uint32_t colormap_ = 0;
    std::uint32_t opacity_ = 0;
};

} // namespace mw::X11
