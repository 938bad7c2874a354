// SPDX-License-Identifier: MIT
#pragma once
// How well two colours stand apart, as the WCAG 2 contrast ratio: from 1
// (the same luminance) to 21 (black on white). Graphics need 3:1 to read.
#include <QColor>

namespace mw {

// The relative luminance of an opaque sRGB colour, 0 (black) to 1 (white).
double relativeLuminance(const QColor& color);

// (L1 + 0.05) / (L2 + 0.05) with L1 the lighter of the two; alpha is ignored.
double contrastRatio(const QColor& a, const QColor& b);

} // namespace mw
