// SPDX-License-Identifier: MIT
#include "views/Blur.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace mw {

namespace {

// One box pass of radius `radius` along `count` samples `stride` apart.
void boxLine(const float* in, float* out, int count, int stride, int radius) {
    const float scale = 1.0f / float(2 * radius + 1);
    float sum = 0;
    // Primes the window of sample 0, which is samples 0 to radius because everything to the left
    // counts as zero. The min keeps a line shorter than the radius in bounds.
    for (int i = 0; i <= std::min(radius, count - 1); ++i)
        sum += in[std::ptrdiff_t(i) * stride];
    for (int i = 0; i < count; ++i) {
        // The divisor stays the full window width even at the ends, so edges fade: radius 1 turns
        // 3, 3, 3 into 2, 3, 2. The input and output must not overlap, because the sample dropped
        // below has to be the unblurred one.
        out[std::ptrdiff_t(i) * stride] = sum * scale;
        const int add = i + radius + 1;
        const int drop = i - radius;
        if (add < count) sum += in[std::ptrdiff_t(add) * stride];
        if (drop >= 0) sum -= in[std::ptrdiff_t(drop) * stride];
    }
}

} // namespace

std::array<int, 3> gaussBoxes(double sigma) {
    constexpr int n = 3;
    // A box of width w has variance (w * w - 1) / 12, and variances of successive passes add up.
    // Solving for n equal boxes gives this fractional width.
    const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
    int wl = int(std::floor(ideal));
    // Odd widths keep each box centered on its sample, so the ideal is bracketed by the odd
    // numbers wl and wl + 2.
    if (wl % 2 == 0) --wl;
    const int wu = wl + 2;
    // Finds how many passes take the narrower width so that the total variance comes closest to
    // sigma squared. For sigma 2 the ideal is 4.12, so wl is 3 and wu is 5; mIdeal is 1.5, which
    // rounds to 2, and the widths are 3, 3, 5.
    const double mIdeal = (12 * sigma * sigma - n * wl * wl - 4 * n * wl - 3 * n) / (-4 * wl - 4);
    const int m = int(std::lround(mIdeal));
    std::array<int, 3> sizes{};
    for (int i = 0; i < n; ++i)
        sizes[std::size_t(i)] = i < m ? wl : wu;
    return sizes;
}

void blurSamples(std::vector<float>& samples, int width, int height, int channels, double sigma) {
    if (sigma <= 0 || width <= 0 || height <= 0) return;
    const auto boxes = gaussBoxes(sigma);
    const std::size_t rowLength = std::size_t(width) * std::size_t(channels);
    auto row = [&](std::vector<float>& plane, int y) {
        return plane.data() + std::size_t(y) * rowLength;
    };
    std::vector<float> line(rowLength);
    for (int box : boxes) {
        const int r = (box - 1) / 2;
        // A box of width 1 would only copy the samples.
        if (r <= 0) continue;
        for (int y = 0; y < height; ++y) {
            float* samplesRow = row(samples, y);
            // Channels are interleaved, so each one is a line of its own, starting at offset c
            // with a stride of channels.
            for (int c = 0; c < channels; ++c)
                boxLine(samplesRow + c, line.data() + c, width, channels, r);
            std::copy(line.begin(), line.end(), samplesRow);
        }
    }
    // Vertically, a row of running sums keeps the memory access sequential.
    std::vector<float> out(samples.size());
    std::vector<float> sum(rowLength);
    for (int box : boxes) {
        const int r = (box - 1) / 2;
        if (r <= 0) continue;
        const float scale = 1.0f / float(2 * r + 1);
        // The sums are primed again for each box, since the previous pass has replaced the
        // samples.
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (int y = 0; y <= std::min(r, height - 1); ++y) {
            const float* src = row(samples, y);
            for (std::size_t x = 0; x < rowLength; ++x)
                sum[x] += src[x];
        }
        for (int y = 0; y < height; ++y) {
            float* dst = row(out, y);
            for (std::size_t x = 0; x < rowLength; ++x)
                dst[x] = sum[x] * scale;
            const int add = y + r + 1;
            const int drop = y - r;
            if (add < height) {
                const float* src = row(samples, add);
                for (std::size_t x = 0; x < rowLength; ++x)
                    sum[x] += src[x];
            }
            if (drop >= 0) {
                // This row is still unblurred because the pass writes to out; writing in place
                // would subtract a different value than was added.
                const float* src = row(samples, drop);
                for (std::size_t x = 0; x < rowLength; ++x)
                    sum[x] -= src[x];
            }
        }
        // The result becomes the next box's input. The old samples left in out need no clearing,
        // as a pass writes every row.
        samples.swap(out);
    }
}

QImage blurImage(const QImage& source, double sigma) {
    if (sigma <= 0 || source.isNull()) return source;
    // Without a conversion the pixels are still shared with the source; the non-const bits() below
    // then detaches them, so the source keeps its own.
    QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = image.width(), h = image.height();
    // 32-bit rows are never padded: the pixels are one run of w * h words.
    auto* px = reinterpret_cast<std::uint32_t*>(image.bits());
    const std::size_t count = std::size_t(w) * std::size_t(h);
    std::vector<float> samples(count * 4);
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t c = 0; c < 4; ++c)
            samples[i * 4 + c] = float((px[i] >> (8 * c)) & 0xffu);
    blurSamples(samples, w, h, 4, sigma);
    for (std::size_t i = 0; i < count; ++i) {
        auto channel = [&](std::size_t c) {
            // Running float sums can leave a small residue outside the range, and a negative value
            // would wrap in the unsigned cast.
            return std::uint32_t(std::clamp(std::lround(samples[i * 4 + c]), 0L, 255L));
        };
        // Premultiplied: no color above the alpha, whatever the rounding did.
        const std::uint32_t a = channel(3);
        px[i] = (a << 24) | (std::min(channel(2), a) << 16) | (std::min(channel(1), a) << 8) |
                std::min(channel(0), a);
    }
    image.setDevicePixelRatio(source.devicePixelRatio());
    return image;
}

} // namespace mw
