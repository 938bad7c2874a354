// SPDX-License-Identifier: MIT
#include "views/Contrast.h"

#include <algorithm>
#include <cmath>

namespace mw {

namespace {
// Decodes sRGB channels to linear light, weights them into one luminance and compares two such
// luminances.
double linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}
} // namespace

double relativeLuminance(const QColor& color) {
    const QColor c = color.toRgb();
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    // Sorting by luminance makes the argument order irrelevant, and the offset keeps the divisor
    // above zero for black.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace mw
