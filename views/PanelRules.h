// SPDX-License-Identifier: MIT
#pragma once
// The panel's rules that need no display: where it goes, where it takes the
// pointer, and which Qt platform the application runs on.
#include "model/PillModel.h"

#include <QPoint>
#include <QPointF>
#include <QRect>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace mw::PanelRules {

inline constexpr int width = 760;
inline constexpr int height = 120;
inline constexpr int halfWidth = 380;
inline constexpr double hitMargin = 2; // points around every hit rectangle

// Halves away from zero (360.5 -> 361, -360.5 -> -361).
long roundHalfAwayFromZero(double value);

// Where the panel's space begins on the desktop, for the primary screen's full
// geometry and its work area: centered on the screen, its top edge on the
// screen's top edge or, where a panel of the desktop runs along that edge
// (GNOME's top bar, a KDE, Xfce or Cinnamon top panel), on that panel's lower
// edge, which is the top of the work area. A work area that is empty, leaves
// the screen or takes more than half its height is not believed.
QPoint panelOrigin(const QRectF& screen, const QRectF& workArea = {});

// Whether the panel takes the pointer at `point` (panel coordinates, points):
// only while a session is shown, within 2 points of a hit rectangle (minimum
// edges included, maximum edges excluded).
bool takesPointer(const std::vector<HitRect>& rects, bool hasSession, QPointF point);

// The same rule as an input region in device pixels (scale `dpr`): every hit
// rectangle grown by 2 points, covering each pixel whose position the rule
// accepts; empty without a session.
std::vector<QRect> inputRegion(const std::vector<HitRect>& rects, bool hasSession, double dpr);

// How far the pill's soft shadow reaches beyond the pill, points.
inline constexpr double shadowReach = 20;

// One window of the panel: the part of the panel's space it covers and where
// it takes the pointer. Under Wayland (GNOME, KWin) the compositor routes the
// pointer by an XWayland window's rectangle alone, whatever its input shape,
// so each window covers its hit rectangles grown by hitMargin and what it
// draws beyond them (`drawn`: a pill shrinking, chips leaving) and no more;
// `reach` grows both further where the input shape is honoured (X11
// desktops), so the shadows show. Clipped to the panel's space.
struct WindowArea {
    QRect rect;               // points, in the panel's space; empty: not mapped
    std::vector<QRect> input; // device pixels, in the window's own coordinates
    bool operator==(const WindowArea&) const = default;
};
WindowArea windowArea(const std::vector<HitRect>& rects, bool hasSession, const QRectF& drawn,
                      double reach, double dpr);

// The rectangles of `rects` that belong to one window: those named in `names`.
std::vector<HitRect> named(const std::vector<HitRect>& rects,
                           std::initializer_list<const char*> names);

// Where a compositor that offers it (KWin) should blur behind the panel: the
// pill's glass (square top, bottom corners of radius 19) in device pixels, its
// round corners cut in horizontal slices. Empty without a session.
std::vector<QRect> blurRegion(const std::vector<HitRect>& rects, bool hasSession, double dpr);

// The Qt platform to force, if any: xcb on a Wayland session that has
// XWayland, unless the user chose one.
std::optional<std::string> forcedPlatform(const char* qpaPlatform, const char* waylandDisplay,
                                          const char* display);

} // namespace mw::PanelRules
