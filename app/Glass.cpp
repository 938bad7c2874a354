// SPDX-License-Identifier: MIT
#include "app/Glass.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

namespace mw {

namespace {

// Box widths whose three successive passes approximate a Gaussian of `sigma`.
std::vector<int> boxesForGauss(double sigma, int n) {
    // A box of width w has variance (w * w - 1) / 12, and variances add over passes, so this is
    // the width at which n equal boxes would give sigma squared.
    const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
    int wl = static_cast<int>(std::floor(ideal));
    // Widths stay odd so that each box has a centre pixel and a whole radius.
    if (wl % 2 == 0) --wl;
    const int wu = wl + 2;
    // The number of passes that use the narrower box, the rest using the wider. For sigma 10 and n
    // 3 the ideal is about 20.02, so wl is 19 and wu 21; mIdeal is 1.5, m rounds to 2, and the
    // sizes are 19, 19 and 21.
    const double mIdeal = (12 * sigma * sigma - n * wl * wl - 4 * n * wl - 3 * n) / (-4 * wl - 4);
    const int m = static_cast<int>(std::lround(mIdeal));
    std::vector<int> sizes;
    for (int i = 0; i < n; ++i)
        sizes.push_back(i < m ? wl : wu);
    return sizes;
}

// One box pass over `count` pixels spaced `stride` apart; outside is transparent.
void boxLine(const std::uint32_t* in, std::uint32_t* out, int count, int stride, int r) {
    // Keeps a running sum per colour channel, so the cost does not grow with the radius. The in
    // and out buffers must not overlap: a pixel is read again when it leaves the window, after its
    // own output has been written.
    const int width = 2 * r + 1;
    std::uint32_t sum[4] = {0, 0, 0, 0};
    auto add = [&](std::uint32_t px, int sign) {
        for (int c = 0; c < 4; ++c) {
            const std::uint32_t v = (px >> (8 * c)) & 0xffu;
            sum[c] = sign > 0 ? sum[c] + v : sum[c] - v;
        }
    };
    // Loads pixels 0 to r - 1; the main loop adds pixel i + r before it writes, so the sum for
    // pixel 0 covers 0 to r.
    for (int i = 0; i < std::min(r, count); ++i)
        add(in[i * stride], 1);
    for (int i = 0; i < count; ++i) {
        if (i + r < count) add(in[(i + r) * stride], 1);
        if (i - r - 1 >= 0) add(in[(i - r - 1) * stride], -1);
        // The divisor is the full width even at the ends, which makes the outside count as
        // transparent. Adding half the width rounds to nearest: a sum of 5 over width 3 gives (5 +
        // 1) / 3 = 2.
        std::uint32_t px = 0;
        for (int c = 0; c < 4; ++c)
            px |= ((sum[c] + width / 2) / width & 0xffu) << (8 * c);
        out[i * stride] = px;
    }
}

QImage shadowImage(const QSizeF& size, double dpr, double pad) {
    // The shape's silhouette, blurred; recoloured by the caller's opacity. The
    // pill's width animates, so keep a few sizes.
    using Key = std::tuple<int, int, int>;
    static std::map<Key, QImage> cache;
    // The key holds device pixels and the scale in hundredths, so 1.25 becomes 125. The padding is
    // not part of it, so callers must pass the same padding each time, as paintPillGlass does.
    const Key key{static_cast<int>(std::lround(size.width() * dpr)),
                  static_cast<int>(std::lround(size.height() * dpr)),
                  static_cast<int>(std::lround(dpr * 100))};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    const QSize px(static_cast<int>(std::ceil((size.width() + 2 * pad) * dpr)),
                   static_cast<int>(std::ceil((size.height() + 2 * pad) * dpr)));
    QImage image(px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        p.fillPath(squareTopRoundedRect(QRectF(QPointF(pad, pad), size), GlassStyle::pillRadius),
                   Qt::black);
    }
    // A shadow "radius" reads as about twice the Gaussian's standard deviation.
    image = blurImage(image, GlassStyle::shadowRadius / 2 * dpr);
    // Set only after painting, because the painter above already scales by dpr; setting it earlier
    // would scale the shape twice.
    image.setDevicePixelRatio(dpr);
    // Drops all entries at once when more than 16 are held, so the map never exceeds 17. The local
    // image shares its pixels by reference count and survives the clear.
    if (cache.size() > 16) cache.clear();
    cache.emplace(key, image);
    return image;
}

} // namespace

QColor toQColor(Rgb color, double alpha) {
    return QColor::fromRgbF(static_cast<float>(color.r), static_cast<float>(color.g),
                            static_cast<float>(color.b), static_cast<float>(alpha));
}

QPainterPath squareTopRoundedRect(const QRectF& rect, double radius) {
    // The radius is limited to half of each side: a 100 by 20 rectangle with radius 14 gets 10. A
    // negative result becomes 0, which gives square corners.
    const double r = std::max(0.0, std::min({radius, rect.height() / 2, rect.width() / 2}));
    QPainterPath path;
    path.moveTo(rect.topLeft());
    path.lineTo(rect.topRight());
    path.lineTo(rect.right(), rect.bottom() - r);
    // Qt measures angles counterclockwise from three o'clock, so a sweep of -90 runs clockwise,
    // here from the right edge to the bottom; the second arc goes on from the bottom to the left
    // edge.
    path.arcTo(QRectF(rect.right() - 2 * r, rect.bottom() - 2 * r, 2 * r, 2 * r), 0, -90);
    path.lineTo(rect.left() + r, rect.bottom());
    path.arcTo(QRectF(rect.left(), rect.bottom() - 2 * r, 2 * r, 2 * r), -90, -90);
    path.closeSubpath();
    return path;
}

// Paints from the bottom up: shadow, material, sheen, optional tint, border. An empty rectangle
// paints nothing.
void paintPillGlass(QPainter& painter, const QRectF& pillRect, double tint) {
    if (pillRect.width() <= 0 || pillRect.height() <= 0) return;
    using namespace GlassStyle;
    const QRectF glass = pillRect.adjusted(0, -pillReach, 0, 0);
    const QPainterPath shape = squareTopRoundedRect(glass, pillRadius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);

    // Room for the blur to spread around the shape. The same padding is subtracted when the image
    // is drawn, so shadow and glass line up apart from the vertical offset.
    const double pad = std::ceil(shadowRadius * 1.6);
    const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QImage shadow = shadowImage(glass.size(), dpr, pad);
    // The shadow's opacity multiplies the painter's own, so a caller that fades the whole pill
    // fades the shadow too; the old value is put back before the fills.
    const double opacity = painter.opacity();
    painter.setOpacity(opacity * shadowOpacity);
    painter.drawImage(QPointF(glass.x() - pad, glass.y() - pad + shadowOffsetY), shadow);
    painter.setOpacity(opacity);

    painter.fillPath(shape, QColor::fromRgba(materialColor));
    // A faint sheen that lifts the lower half, as frosted glass catches light.
    QLinearGradient sheen(glass.topLeft(), glass.bottomLeft());
    sheen.setColorAt(0, QColor(255, 255, 255, 0));
    sheen.setColorAt(1, QColor(255, 255, 255, 10));
    painter.fillPath(shape, sheen);
    if (tint > 0)
        painter.fillPath(shape, QColor::fromRgbF(0, 0, 0, static_cast<float>(std::min(tint, 1.0))));

    // A pen is centred on its path, so insetting by half its width keeps the border inside the
    // glass, and the radius shrinks equally to keep the corners concentric.
    const double half = pillBorder / 2;
    QLinearGradient border(glass.topLeft(), glass.bottomLeft());
    border.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.1f));
    border.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0.3f));
    painter.setPen(QPen(QBrush(border), pillBorder));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(
        squareTopRoundedRect(glass.adjusted(half, half, -half, -half), pillRadius - half));
    painter.restore();
}

void paintCapsuleFrost(QPainter& painter, const QRectF& rect, std::optional<QColor> tint,
                       double lookTint) {
    if (rect.width() <= 0 || rect.height() <= 0) return;
    using namespace GlassStyle;
    // Half the shorter side gives fully round ends.
    const double r = std::min(rect.height(), rect.width()) / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(materialColor));
    painter.drawRoundedRect(rect, r, r);
    // A given tint takes precedence and lookTint is then ignored. The tint's own alpha is replaced
    // by the fixed capsule opacity.
    if (tint) {
        QColor c = *tint;
        c.setAlphaF(static_cast<float>(capsuleTintOpacity));
        painter.setBrush(c);
        painter.drawRoundedRect(rect, r, r);
    } else if (lookTint > 0) {
        painter.setBrush(QColor::fromRgbF(0, 0, 0, static_cast<float>(std::min(lookTint, 1.0))));
        painter.drawRoundedRect(rect, r, r);
    }
    const double half = capsuleBorder / 2;
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, tint ? 0.3f : 0.22f), capsuleBorder));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(rect.adjusted(half, half, -half, -half), r - half, r - half);
    painter.restore();
}

QImage blurImage(const QImage& source, double sigma) {
    if (sigma <= 0 || source.isNull()) return source;
    // Premultiplied colour lets the four channels be averaged independently without transparent
    // pixels tainting the edges.
    QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = image.width(), h = image.height();
    std::vector<std::uint32_t> tmp(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    // The non-const bits() detaches the image, so the caller's source stays unchanged even if the
    // conversion shared its pixels.
    auto* px = reinterpret_cast<std::uint32_t*>(image.bits());
    // 32-bit rows are never padded, so rows are exactly w pixels apart.
    const int stride = w;
    // Each round blurs the rows into tmp and the columns back into the image, so the result is in
    // the image after any round, and a skipped round of radius 0 loses nothing.
    for (int box : boxesForGauss(sigma, 3)) {
        const int r = (box - 1) / 2;
        if (r <= 0) continue;
        for (int y = 0; y < h; ++y)
            boxLine(px + y * stride, tmp.data() + y * w, w, 1, r);
        // Neighbours in a column are w pixels apart, hence the stride of w.
        for (int x = 0; x < w; ++x)
            boxLine(tmp.data() + x, px + x, h, w, r);
    }
    image.setDevicePixelRatio(source.devicePixelRatio());
    return image;
}

} // namespace mw
