// SPDX-License-Identifier: MIT
#pragma once
// The part of a window that takes the pointer, as its X11 SHAPE input region.
// Everywhere else pointer events go to the windows below, with no polling.
#include <QRect>
#include <vector>

class QWindow;

namespace mw::X11 {

// Replaces the window's input region with `rects` (device pixels, window
// coordinates); an empty list lets every event through. Creates the native
// window if needed. False when not on X11.
bool setInputRegion(QWindow* window, const std::vector<QRect>& rects);

// Asks a compositor that blurs behind windows (KWin reads
// _KDE_NET_WM_BLUR_BEHIND_REGION) to blur behind `rects` (device pixels,
// window coordinates); an empty list withdraws the request. Other compositors
// ignore it. False when not on X11.
bool setBlurBehind(QWindow* window, const std::vector<QRect>& rects);

// The window's current input region as the X server has it (for tests).
std::vector<QRect> inputRegion(QWindow* window);

} // namespace mw::X11
