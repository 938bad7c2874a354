// SPDX-License-Identifier: MIT
#pragma once
// The one blur of the views: three box passes each way, which approximate a
// Gaussian, over float samples with running sums (cost independent of the
// radius). The glow blurs its masks with it once per screen size; shadows and
// the label's blur-slide blur small images with it.
#include <QImage>
#include <array>
#include <vector>

namespace mw {

// Widths of three box passes whose succession approximates a Gaussian of
// deviation `sigma`.
std::array<int, 3> gaussBoxes(double sigma);

// Blurs `channels` interleaved planes of width x height samples in place, as
// a Gaussian of deviation `sigma` samples would; outside counts as zero (the
// edges blur into nothing). Nothing happens for sigma <= 0.
void blurSamples(std::vector<float>& samples, int width, int height, int channels, double sigma);

// A blurred copy of a premultiplied ARGB image (any format is converted to
// it); `sigma` in the image's pixels. The image itself for sigma <= 0.
QImage blurImage(const QImage& image, double sigma);

} // namespace mw
