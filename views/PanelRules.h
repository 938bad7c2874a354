// SPDX-License-Identifier: MIT
#pragma once
// The panel's rules that need no display: where it goes, where it takes the
// pointer, and which Qt platform the application runs on.
#include "model/PillModel.h"

#include <QPoint>
#include <QPointF>
#include <QRect>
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

// The panel's top-left corner for the primary screen's full geometry: centered,
// its top edge on the screen's top edge.
QPoint panelOrigin(const QRectF& screen);

// Whether the panel takes the pointer at `point` (panel coordinates, points):
// only while a session is shown, within 2 points of a hit rectangle (minimum
// edges included, maximum edges excluded).
bool takesPointer(const std::vector<HitRect>& rects, bool hasSession, QPointF point);

// The same rule as an input region in device pixels (scale `dpr`): every hit
// rectangle grown by 2 points, covering each pixel whose position the rule
// accepts; empty without a session.
std::vector<QRect> inputRegion(const std::vector<HitRect>& rects, bool hasSession, double dpr);

// Where a compositor that offers it (KWin) should blur behind the panel: the
// pill's glass (square top, bottom corners of radius 19) in device pixels, its
// round corners cut in horizontal slices. Empty without a session.
std::vector<QRect> blurRegion(const std::vector<HitRect>& rects, bool hasSession, double dpr);

// The Qt platform to force, if any: xcb on a Wayland session that has
// XWayland, unless the user chose one.
std::optional<std::string> forcedPlatform(const char* qpaPlatform, const char* waylandDisplay,
                                          const char* display);

} // namespace mw::PanelRules
