// SPDX-License-Identifier: MIT
#include "views/PanelRules.h"

#include <algorithm>
#include <cmath>

namespace mw::PanelRules {

// Computes the panel's placement, pointer areas and blur shape from the arguments alone, keeping
// no state between calls. Hit rectangles come in as points in the panel's space. inputRegion
// scales them to device pixels, and windowArea calls it, then shifts and clips the result to the
// pixels of one window. blurRegion stays in pixels of the whole panel, so PanelWindow::apply
// subtracts the window's offset itself. takesPointer gives the pointer rule for a single position,
// in points.
long roundHalfAwayFromZero(double value) {
    return std::lround(value);
}

QPoint panelOrigin(const QRectF& screen, const QRectF& workArea) {
    const double midX = screen.x() + screen.width() / 2;
    double top = screen.y();
    const double inset = workArea.y() - screen.y();
    // An inset of 0 means nothing runs along the top edge, so the screen's own top stands.
    if (!workArea.isEmpty() && screen.contains(workArea) && inset > 0 &&
        inset <= screen.height() / 2)
        top = workArea.y();
    // On a screen 1365 points wide at x 0, 682.5 - 380 = 302.5 gives 303.
    return QPoint(static_cast<int>(roundHalfAwayFromZero(midX - halfWidth)),
                  static_cast<int>(std::lround(top)));
}

// Copies the matches in the order of `rects`, not of `names`; a name listed twice would yield its
// rectangle twice.
std::vector<HitRect> named(const std::vector<HitRect>& rects,
                           std::initializer_list<const char*> names) {
    std::vector<HitRect> out;
    for (const HitRect& r : rects)
        for (const char* name : names)
            if (r.name == name) out.push_back(r);
    return out;
}

WindowArea windowArea(const std::vector<HitRect>& rects, bool hasSession, const QRectF& drawn,
                      double reach, double dpr) {
    // `reach` enlarges only the window; the input rectangles below still grow by hitMargin alone.
    const double grow = std::max(hitMargin, reach);
    QRectF covered;
    if (hasSession)
        for (const HitRect& r : rects)
            if (r.width > 0 && r.height > 0)
                covered |= QRectF(r.x, r.y, r.width, r.height).adjusted(-grow, -grow, grow, grow);
    // Counted even without a session, so what is still being drawn keeps its window, though that
    // window then takes no input.
    if (!drawn.isEmpty()) covered |= drawn.adjusted(-grow, -grow, grow, grow);
    covered &= QRectF(0, 0, width, height);
    WindowArea area;
    if (covered.isEmpty()) return area;
    // Rounding outwards to whole points keeps fractional edges inside the window.
    const int x0 = static_cast<int>(std::floor(covered.left()));
    const int y0 = static_cast<int>(std::floor(covered.top()));
    const int x1 = static_cast<int>(std::ceil(covered.right()));
    const int y1 = static_cast<int>(std::ceil(covered.bottom()));
    area.rect = QRect(x0, y0, x1 - x0, y1 - y0);
    // The window's own pixels, as Qt places it: its origin at round(x * dpr).
    const QPoint origin(static_cast<int>(std::lround(x0 * dpr)),
                        static_cast<int>(std::lround(y0 * dpr)));
    // The size is the difference of the rounded edges, not the rounded size: from 1 to 4 at scale
    // 1.5 the edges are 2 and 6, so 4 pixels, where 3 * 1.5 would round to 5.
    const QRect own(QPoint(0, 0), QSize(static_cast<int>(std::lround(x1 * dpr)) - origin.x(),
                                        static_cast<int>(std::lround(y1 * dpr)) - origin.y()));
    for (const QRect& r : inputRegion(rects, hasSession, dpr)) {
        // Drops the parts of the region that belong outside this window, such as the margin above
        // the panel's top edge.
        const QRect local = r.translated(-origin) & own;
        if (!local.isEmpty()) area.input.push_back(local);
    }
    return area;
}

bool takesPointer(const std::vector<HitRect>& rects, bool hasSession, QPointF point) {
    if (!hasSession) return false;
    for (const auto& r : rects) {
        const double minX = r.x - hitMargin, maxX = r.x + r.width + hitMargin;
        const double minY = r.y - hitMargin, maxY = r.y + r.height + hitMargin;
        if (point.x() >= minX && point.x() < maxX && point.y() >= minY && point.y() < maxY)
            return true;
    }
    return false;
}

std::vector<QRect> inputRegion(const std::vector<HitRect>& rects, bool hasSession, double dpr) {
    std::vector<QRect> region;
    if (!hasSession) return region;
    for (const auto& r : rects) {
        if (!(r.width > 0) || !(r.height > 0)) continue;
        // Pixel p is in when its position p / dpr passes the rule: the first
        // such pixel is ceil(min * dpr), the last one below max * dpr.
        const int x0 = static_cast<int>(std::ceil((r.x - hitMargin) * dpr));
        // With y = 11 and height 10 at scale 1.5, 9 * 1.5 = 13.5 gives 14 and 23 * 1.5 = 34.5
        // gives 35, so rows 14 to 34 are in.
        const int y0 = static_cast<int>(std::ceil((r.y - hitMargin) * dpr));
        const int x1 = static_cast<int>(std::ceil((r.x + r.width + hitMargin) * dpr));
        const int y1 = static_cast<int>(std::ceil((r.y + r.height + hitMargin) * dpr));
        if (x1 > x0 && y1 > y0) region.emplace_back(x0, y0, x1 - x0, y1 - y0);
    }
    return region;
}

std::vector<QRect> blurRegion(const std::vector<HitRect>& rects, bool hasSession, double dpr) {
    std::vector<QRect> region;
    if (!hasSession) return region;
    constexpr double radius = 19;
    constexpr int slices = 6; // per corner; finer steps are not visible under a blur
    for (const auto& r : rects) {
        if (r.name != "pill" || !(r.width > 0) || !(r.height > 0)) continue;
        // The radius shrinks for a small pill, so the two corners never overlap and `straight`
        // never lies above the pill's middle.
        const double rad = std::min({radius, r.height / 2, r.width / 2});
        // Edges are rounded, not sizes, so each slice starts on the pixel row where the one before
        // it ended, without gap or overlap.
        auto px = [dpr](double v) { return static_cast<int>(std::lround(v * dpr)); };
        const double straight = r.y + r.height - rad;
        region.emplace_back(px(r.x), px(r.y), px(r.x + r.width) - px(r.x), px(straight) - px(r.y));
        for (int i = 0; i < slices; ++i) {
            // The inset of the slice at its lower edge keeps it inside the curve.
            const double top = straight + rad * i / slices;
            const double bottom = straight + rad * (i + 1) / slices;
            const double dy = bottom - straight;
            // At the last slice dy reaches rad, where floating-point error could make the
            // difference slightly negative; the clamp keeps sqrt from returning NaN.
            const double inset = rad - std::sqrt(std::max(0.0, rad * rad - dy * dy));
            const int x0 = px(r.x + inset), x1 = px(r.x + r.width - inset);
            if (x1 > x0 && px(bottom) > px(top))
                region.emplace_back(x0, px(top), x1 - x0, px(bottom) - px(top));
        }
    }
    return region;
}

std::optional<std::string> forcedPlatform(const char* qpaPlatform, const char* waylandDisplay,
                                          const char* display) {
    // An empty variable counts as unset, just like a null one.
    auto set = [](const char* v) { return v && *v; };
    if (set(qpaPlatform)) return std::nullopt;
    if (set(waylandDisplay) && set(display)) return std::string("xcb");
    return std::nullopt;
}

} // namespace mw::PanelRules
