/*
 * Works out where the panel sits, which of its pixels take the pointer and whether Qt is forced
 * onto X11. The functions keep no state of their own. takesPointer and inputRegion share one
 * margin and the same half-open edges, in points and in device pixels, so they must change
 * together.
 */
#include "app/HUDAppRules.h"

#include <cmath>

namespace mw::PanelRules {

long roundHalfAwayFromZero(double value) {
    return std::lround(value);
}

// With a half width of 380, a screen 1920 wide at x 0 gives 960 - 380 = 580.
QPoint panelOrigin(const QRectF& screen) {
    const double midX = screen.x() + screen.width() / 2;
    return QPoint(static_cast<int>(roundHalfAwayFromZero(midX - halfWidth)),
                  static_cast<int>(std::lround(screen.y())));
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
        // Written as negations so that NaN sizes are skipped too.
        if (!(r.width > 0) || !(r.height > 0)) continue;
        // Pixel p is in when its position p / dpr passes the rule: the first
        // such pixel is ceil(min * dpr), the last one below max * dpr.
        const int x0 = static_cast<int>(std::ceil((r.x - hitMargin) * dpr));
        const int y0 = static_cast<int>(std::ceil((r.y - hitMargin) * dpr));
        // Edges at 8.5 and 20.5 with dpr 1.5 scale to 12.75 and 30.75: x0 is 13, x1 is 31, width
        // 18.
        const int x1 = static_cast<int>(std::ceil((r.x + r.width + hitMargin) * dpr));
        const int y1 = static_cast<int>(std::ceil((r.y + r.height + hitMargin) * dpr));
        if (x1 > x0 && y1 > y0) region.emplace_back(x0, y0, x1 - x0, y1 - y0);
    }
    return region;
}

std::optional<std::string> forcedPlatform(const char* qpaPlatform, const char* waylandDisplay,
                                          const char* display) {
    auto set = [](const char* v) { return v && *v; };
    // A platform already set in the environment wins.
    if (set(qpaPlatform)) return std::nullopt;
    if (set(waylandDisplay) && set(display)) return std::string("xcb");
    return std::nullopt;
}

} // namespace mw::PanelRules
