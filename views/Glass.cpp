// SPDX-License-Identifier: MIT
#include "views/Glass.h"

#include "views/Blur.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace mw {

namespace {

// Paints translucent backdrops in layers and builds the soft shadows that go with them. The pill
// stacks a shadow, the material, a sheen, a wash and a border on one path from
// squareTopRoundedRect, while the capsule does without shadow and sheen. Both shadows are blurred
// by blurImage in device pixels, so lengths in points are first multiplied by the device pixel
// ratio. The pill's shadow comes from a static cache without a lock, which ties its painting to
// one thread.
QImage shadowImage(const QSizeF& size, double dpr, double pad) {
    // The shape's silhouette, blurred; recolored by the caller's opacity. The
    // pill's width animates, so keep a few sizes.
    using Key = std::tuple<int, int, int>;
    static std::map<Key, QImage> cache;
    // The key holds device pixels and the ratio in hundredths, so 1.25 becomes 125. The pad is
    // left out because the caller derives it from a constant; a pad that varies would have to join
    // the key.
    const Key key{static_cast<int>(std::lround(size.width() * dpr)),
                  static_cast<int>(std::lround(size.height() * dpr)),
                  static_cast<int>(std::lround(dpr * 100))};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    const QSize px(static_cast<int>(std::ceil((size.width() + 2 * pad) * dpr)),
                   static_cast<int>(std::ceil((size.height() + 2 * pad) * dpr)));
    QImage image(px, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels.
    image.fill(Qt::transparent);
    {
        // The block ends the painter before the image is blurred and replaced.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        p.fillPath(squareTopRoundedRect(QRectF(QPointF(pad, pad), size), GlassStyle::pillRadius),
                   Qt::black);
    }
    // A shadow "radius" reads as about twice the Gaussian's standard deviation.
    image = blurImage(image, GlassStyle::shadowRadius / 2 * dpr);
    // Set only now because the painter above was scaled by hand; a ratio set earlier would have
    // scaled the shape twice.
    image.setDevicePixelRatio(dpr);
    // The check runs before the insert, so the cache holds at most 17 images. Clearing it does not
    // affect the local image.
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
    // Limits the radius to half of either side so the two corners cannot overlap: radius 19 on a
    // 30 by 10 rectangle becomes 5.
    const double r = std::max(0.0, std::min({radius, rect.height() / 2, rect.width() / 2}));
    QPainterPath path;
    path.moveTo(rect.topLeft());
    path.lineTo(rect.topRight());
    path.lineTo(rect.right(), rect.bottom() - r);
    // Qt measures angles from three o'clock and a negative sweep runs clockwise, so this arc goes
    // from the right edge down to the bottom edge.
    path.arcTo(QRectF(rect.right() - 2 * r, rect.bottom() - 2 * r, 2 * r, 2 * r), 0, -90);
    path.lineTo(rect.left() + r, rect.bottom());
    path.arcTo(QRectF(rect.left(), rect.bottom() - 2 * r, 2 * r, 2 * r), -90, -90);
    path.closeSubpath();
    return path;
}

void paintPillGlass(QPainter& painter, const QRectF& pillRect, double tint) {
    if (pillRect.width() <= 0 || pillRect.height() <= 0) return;
    using namespace GlassStyle;
    // Only the top edge moves: a pill 30 high gets glass 54 high, and the square top corners end
    // up above the pill.
    const QRectF glass = pillRect.adjusted(0, -pillReach, 0, 0);
    const QPainterPath shape = squareTopRoundedRect(glass, pillRadius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);

    // Gives 16 points. At ratio 1 the blur has sigma 5 and box widths 9, 9, 11, which reach 4 + 4
    // + 5 = 13 pixels, so the shadow fades out inside the image.
    const double pad = std::ceil(shadowRadius * 1.6);
    const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QImage shadow = shadowImage(glass.size(), dpr, pad);
    const double opacity = painter.opacity();
    // Multiplies the caller's opacity instead of replacing it, so a pill that is being faded takes
    // its shadow along.
    painter.setOpacity(opacity * shadowOpacity);
    painter.drawImage(QPointF(glass.x() - pad, glass.y() - pad + shadowOffsetY), shadow);
    painter.setOpacity(opacity);

    // fromRgba keeps the alpha of the material; the QColor constructor taking a QRgb would ignore
    // it and paint opaque.
    painter.fillPath(shape, QColor::fromRgba(materialColor));
    // A faint sheen that lifts the lower half, as frosted glass catches light.
    QLinearGradient sheen(glass.topLeft(), glass.bottomLeft());
    sheen.setColorAt(0, QColor(255, 255, 255, 0));
    sheen.setColorAt(1, QColor(255, 255, 255, 10));
    painter.fillPath(shape, sheen);
    if (tint > 0)
        painter.fillPath(shape, QColor::fromRgbF(0, 0, 0, static_cast<float>(std::min(tint, 1.0))));

    // A pen is centered on its path, so the path moves in by half the width to keep the border
    // inside the glass. The radius shrinks by the same 0.375 to stay concentric.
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

QImage withContentShadow(const QImage& content) {
    using namespace GlassStyle;
    const double dpr = content.devicePixelRatio();
    QImage shadow = content.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&shadow);
        // SourceIn keeps the destination's alpha and takes the color from the fill, which turns
        // the content into a black silhouette.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(shadow.rect(), Qt::black);
    }
    shadow = blurImage(shadow, contentShadowSigma * dpr);
    QImage out(content.size(), QImage::Format_ARGB32_Premultiplied);
    // Before painting: the painter then works in points, as both images do.
    out.setDevicePixelRatio(dpr);
    out.fill(Qt::transparent);
    {
        QPainter p(&out);
        p.setOpacity(contentShadowOpacity);
        p.drawImage(QPointF(0, contentShadowY), shadow);
        p.setOpacity(1);
        p.drawImage(QPointF(0, 0), content);
    }
    return out;
}

void paintCapsuleFrost(QPainter& painter, const QRectF& rect, std::optional<QColor> color,
                       double wash) {
    if (rect.width() <= 0 || rect.height() <= 0) return;
    using namespace GlassStyle;
    // Half the shorter side, so a rectangle taller than wide still gets round ends.
    const double r = std::min(rect.height(), rect.width()) / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(materialColor));
    painter.drawRoundedRect(rect, r, r);
    if (color) {
        QColor c = *color;
        // Replaces whatever alpha the caller's color carried.
        c.setAlphaF(static_cast<float>(capsuleColorOpacity));
        painter.setBrush(c);
        painter.drawRoundedRect(rect, r, r);
    } else if (wash > 0) {
        painter.setBrush(QColor::fromRgbF(0, 0, 0, static_cast<float>(std::min(wash, 1.0))));
        painter.drawRoundedRect(rect, r, r);
    }
    const double half = capsuleBorder / 2;
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, color ? 0.3f : 0.22f), capsuleBorder));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(rect.adjusted(half, half, -half, -half), r - half, r - half);
    painter.restore();
}

} // namespace mw
