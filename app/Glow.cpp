/*
 * Gives the glow's opacity, pulse and gradient angle as functions of the seconds since its start.
 * The masks yield fully transparent images, and the view and controller paint nothing.
 */
#include "app/Glow.h"

#include <algorithm>
#include <cmath>

namespace mw {

namespace Glow {
// Takes the smaller of two clamped ramps, so the value is 0 at the start, 0 from the end on, and
// stays within 0 to 1 even where the fades overlap.
double visibility(double t) {
    const double in = std::clamp(t / fadeIn, 0.0, 1.0);
    const double out = std::clamp((end - t) / fadeOut, 0.0, 1.0);
    return std::min(in, out);
}
double opacity(double t) {
    const double x = visibility(t);
    // Smoothstep: flat at both ends, with 0.25 becoming about 0.156 and 0.5 staying 0.5.
    return (3 - 2 * x) * x * x;
}
double pulse(double t) {
    // Swings between 0.70 and 1.00, about once every 1.26 seconds.
    return std::sin(5 * t) * 0.15 + 0.85;
}
double gradientAngle(double t) {
    // Degrees, one full turn in four seconds, not wrapped at 360.
    return t * 90;
}
} // namespace Glow

std::shared_ptr<const GlowMasks> GlowMasks::forSize(QSize size) {
    return std::make_shared<GlowMasks>(size);
}

GlowMasks::GlowMasks(QSize size) : size_(size) {}

void GlowMasks::render(std::size_t, QImage& image, double) const {
    image.fill(0);
}

QImage GlowMasks::renderFull(double) const {
    QImage image(size_, QImage::Format_ARGB32_Premultiplied);
    image.fill(0);
    return image;
}

GlowView::GlowView(std::shared_ptr<const GlowMasks> masks, std::size_t strip, QRect,
                   const QElapsedTimer& start)
    : masks_(std::move(masks)), strip_(strip), start_(start) {}

double GlowView::elapsed() const {
    return double(start_.nsecsElapsed()) / 1e9;
}

void GlowView::paintEvent(QPaintEvent*) {}

GlowController::GlowController(QWidget* pillWindow, QObject* parent)
    : QObject(parent), pillWindow_(pillWindow) {}

GlowController::~GlowController() = default;

void GlowController::flash() {}

std::vector<GlowView*> GlowController::panels() const {
    return {};
}

bool GlowController::idle() const {
    return true;
}

void GlowController::hidePanels() {}
void GlowController::tick() {}

} // namespace mw
