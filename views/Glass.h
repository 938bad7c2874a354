// SPDX-License-Identifier: MIT
#pragma once
// The translucent backdrops of the pill, bars and chips. There is no system
// glass or behind-window blur to borrow here, so the "HUD material" is our own
// dark translucent fill with the same shapes, under the user's dark wash
// (Look::tint), a fine light border and, for the pill, a soft shadow.
#include "model/PillText.h"

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <optional>

class QPainter;

namespace mw {

namespace GlassStyle {
inline constexpr double pillRadius = 19;   // bottom corners of the pill
inline constexpr double pillReach = 24;    // the glass runs this far above the pill's top edge
inline constexpr double pillBorder = 0.75; // gradient white 0.1 (top) -> 0.3 (bottom)
inline constexpr double shadowOpacity = 0.18;
inline constexpr double shadowRadius = 10;
inline constexpr double shadowOffsetY = 4;
inline constexpr double capsuleBorder = 0.6; // white 0.3 with a tint, 0.22 without
inline constexpr double capsuleColorOpacity = 0.6;
// The material: a near-black fill that keeps text legible over any content.
inline constexpr QRgb materialColor = qRgba(22, 22, 25, 222);
// The soft shadow under the pill's texts and the chips' content: black at
// 50 %, radius 1.5 points (a Gaussian of about half that), 0.5 points down.
inline constexpr double contentShadowOpacity = 0.5;
inline constexpr double contentShadowSigma = 0.75;
inline constexpr double contentShadowY = 0.5;
} // namespace GlassStyle

QColor toQColor(Rgb color, double alpha = 1.0);

// A rectangle with square top corners and bottom corners of radius
// min(radius, height / 2).
QPainterPath squareTopRoundedRect(const QRectF& rect, double radius);

// The pill's backdrop for a pill occupying `pillRect`: shadow, material,
// wash at `tint`, gradient border. The glass reaches pillReach above the
// rectangle's top edge (under the screen edge). The shadow spreads about 20
// points beyond the shape, so leave room around it.
void paintPillGlass(QPainter& painter, const QRectF& pillRect, double tint);

// A capsule backdrop (radius height / 2) for bars and chips: the material,
// then `color` at 0.6 when given (a bar's state) or else the black wash of
// strength `wash` (Look::tint), and a 0.6 border in white at 0.3 (colored)
// or 0.22 (neutral).
void paintCapsuleFrost(QPainter& painter, const QRectF& rect, std::optional<QColor> color,
                       double wash);

// `content` (premultiplied, with its device pixel ratio) over its own soft
// shadow, in an image of the same size: leave room around what it shows.
QImage withContentShadow(const QImage& content);

} // namespace mw
