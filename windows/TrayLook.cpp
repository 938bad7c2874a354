// SPDX-License-Identifier: MIT
#include "windows/TrayLook.h"

#include "views/Contrast.h"

#include <algorithm>
#include <vector>

namespace mw::TrayLook {

// Picks the tray cup's colour from ranked hints and measures one of them, the panel's colour, from
// a picture. The first hint that is set decides, so a measured background outranks the desktop's
// scheme. Equal contrast goes to the light cup.
QColor cupColor(const PanelHints& hints) {
    if (hints.foreground) return hints.foreground->toRgb();
    if (hints.background)
        return contrastRatio(lightCup, *hints.background) >=
                       contrastRatio(darkCup, *hints.background)
                   ? lightCup
                   : darkCup;
    if (hints.gnome) return lightCup;
    if (hints.scheme == ColorScheme::preferDark) return lightCup;
    if (hints.scheme == ColorScheme::preferLight) return darkCup;
    return hints.paletteWindow.lightness() < 128 ? lightCup : darkCup;
}

std::optional<QColor> panelColor(const QImage& embedder) {
    if (embedder.isNull()) return std::nullopt;
    std::vector<QColor> edge;
    const int h = embedder.height();
    for (int y = 0; y < h; ++y) {
        if (y >= 2 && y < h - 2) continue;
        for (int x = 0; x < embedder.width(); ++x)
            edge.push_back(embedder.pixelColor(x, y));
    }
    // A 22 by 22 picture gives 4 rows of 22, so 88 pixels and index 44. A non-null image has at
    // least one pixel, so mid can be dereferenced.
    const auto mid = edge.begin() + static_cast<std::ptrdiff_t>(edge.size() / 2);
    std::nth_element(edge.begin(), mid, edge.end(), [](const QColor& a, const QColor& b) {
        return relativeLuminance(a) < relativeLuminance(b);
    });
    return *mid;
}

} // namespace mw::TrayLook
