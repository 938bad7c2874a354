// SPDX-License-Identifier: MIT
#include "views/Glow.h"

#include "core/Status.h"
#include "platform/wayland/Overlay.h"
#include "platform/x11/Connection.h"
#include "platform/x11/StillWindow.h"
#include "views/Blur.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <numbers>
#include <utility>

namespace mw {

namespace Glow {
double visibility(double t) {
    const double in = std::clamp(t / fadeIn, 0.0, 1.0);
    const double out = std::clamp((end - t) / fadeOut, 0.0, 1.0);
    return std::min(in, out);
}
double opacity(double t) {
    const double x = visibility(t);
    return (3 - 2 * x) * x * x;
}
double pulse(double t) {
    return std::sin(5 * t) * 0.15 + 0.85;
}
double gradientAngle(double t) {
    return t * 90;
}
Frame frameAt(double t) {
    return {opacity(t), pulse(t), gradientAngle(t) / 360};
}
} // namespace Glow

namespace {

// Angles around the screen center are quantised to this many steps (a power
// of two, so turning the gradient is a masked subtraction).
constexpr int kRing = 4096;

// Coverage (0..1) of a rounded rectangle of the given size stroked inside its
// border: the path is inset by half the width, so the stroke lies wholly on
// the screen and its outer edge is the screen's rounded outline.
std::vector<float> strokeMask(QSize size, const Glow::Stroke& stroke) {
    QImage image(size, QImage::Format_Alpha8);
    image.fill(0);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        const double half = stroke.width / 2;
        const QRectF rect = QRectF(QPointF(0, 0), QSizeF(size)).adjusted(half, half, -half, -half);
        const double radius = std::max(0.0, Glow::cornerRadius - half);
        QPen pen(Qt::black, stroke.width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(rect, radius, radius);
    }
    std::vector<float> plane(std::size_t(size.width()) * std::size_t(size.height()));
    for (int y = 0; y < size.height(); ++y) {
        const uchar* src = image.constScanLine(y);
        float* dst = plane.data() + std::size_t(y) * std::size_t(size.width());
        for (int x = 0; x < size.width(); ++x)
            dst[x] = float(src[x]) / 255.0f;
    }
    blurSamples(plane, size.width(), size.height(), 1, stroke.blur);
    return plane;
}

// The color ring: kRing colors through the five stops, packed 0x00RRGGBB.
const std::array<std::uint32_t, kRing>& colorRing() {
    static const auto ring = [] {
        std::array<std::uint32_t, kRing> out{};
        constexpr int segments = int(Glow::stops.size()) - 1;
        for (int i = 0; i < kRing; ++i) {
            const double u = double(i) / kRing * segments;
            const int k = std::min(int(u), segments - 1);
            const double f = u - k;
            const auto& a = Glow::stops[std::size_t(k)];
            const auto& b = Glow::stops[std::size_t(k + 1)];
            auto channel = [&](std::size_t c) {
                return std::uint32_t(std::lround((a[c] + (b[c] - a[c]) * f) * 255));
            };
            out[std::size_t(i)] = (channel(0) << 16) | (channel(1) << 8) | channel(2);
        }
        return out;
    }();
    return ring;
}

} // namespace

namespace {
using MasksFuture = std::shared_future<std::shared_ptr<const GlowMasks>>;
std::map<std::pair<int, int>, MasksFuture>& masksCache() {
    static std::map<std::pair<int, int>, MasksFuture> cache;
    return cache;
}
} // namespace

void GlowMasks::prepare(QSize size) {
    auto& slot = masksCache()[{size.width(), size.height()}];
    if (!slot.valid())
        slot = std::async(std::launch::async, [size] {
                   return std::shared_ptr<const GlowMasks>(std::make_shared<GlowMasks>(size));
               }).share();
}

std::shared_ptr<const GlowMasks> GlowMasks::forSize(QSize size) {
    auto& slot = masksCache()[{size.width(), size.height()}];
    if (!slot.valid()) {
        std::promise<std::shared_ptr<const GlowMasks>> made;
        made.set_value(std::make_shared<GlowMasks>(size));
        slot = made.get_future().share();
    }
    return slot.get();
}

GlowMasks::GlowMasks(QSize size) : size_(size) {
    const int w = size.width();
    const int h = size.height();
    if (w <= 0 || h <= 0) return;
    const auto haze = strokeMask(size, Glow::strokes[0]);
    const auto glow = strokeMask(size, Glow::strokes[1]);
    const auto rim = strokeMask(size, Glow::strokes[2]);

    // The three layers share one color per pixel, so stacking them is an
    // alpha composition: the two steady layers combine once here; the haze,
    // whose opacity pulses, is kept as the part it adds beneath them.
    const std::size_t count = haze.size();
    std::vector<std::uint8_t> steady(count), under(count);
    int band = 0;
    for (int y = 0; y < h; ++y) {
        const int dy = std::min(y, h - 1 - y);
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
            const double s = 1 - (1 - Glow::strokes[1].opacity * double(glow[i])) *
                                     (1 - Glow::strokes[2].opacity * double(rim[i]));
            const double u = Glow::strokes[0].opacity * double(haze[i]) * (1 - s);
            steady[i] = std::uint8_t(std::lround(std::clamp(s, 0.0, 1.0) * 255));
            under[i] = std::uint8_t(std::lround(std::clamp(u, 0.0, 1.0) * 255));
            if (steady[i] || under[i])
                band = std::max(band, std::min(dy, std::min(x, w - 1 - x)) + 1);
        }
    }
    band_ = band;
    if (2 * band >= h || 2 * band >= w) {
        strips_ = {QRect(0, 0, w, h)};
    } else if (band > 0) {
        strips_ = {QRect(0, 0, w, band), QRect(0, h - band, w, band),
                   QRect(0, band, band, h - 2 * band), QRect(w - band, band, band, h - 2 * band)};
    }

    const double cx = w / 2.0;
    const double cy = h / 2.0;
    for (const QRect& r : strips_) {
        Strip strip;
        strip.rect = r;
        const std::size_t n = std::size_t(r.width()) * std::size_t(r.height());
        strip.steady.resize(n);
        strip.haze.resize(n);
        strip.angle.resize(n);
        std::size_t k = 0;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            for (int x = r.left(); x <= r.right(); ++x, ++k) {
                const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
                strip.steady[k] = steady[i];
                strip.haze[k] = under[i];
                // y grows downwards, so atan2 measures clockwise on screen.
                double deg = std::atan2(y + 0.5 - cy, x + 0.5 - cx) * 180 / std::numbers::pi;
                if (deg < 0) deg += 360;
                strip.angle[k] = std::uint16_t(int(std::lround(deg / 360 * kRing)) & (kRing - 1));
            }
        }
        data_.push_back(std::move(strip));
    }
}

void GlowMasks::render(std::size_t index, QImage& image, double t) const {
    render(index, image, Glow::frameAt(t));
}

void GlowMasks::render(std::size_t index, QImage& image, const Glow::Frame& frame) const {
    if (index >= data_.size()) {
        image.fill(0);
        return;
    }
    const Strip& strip = data_[index];
    const double o = frame.opacity;
    if (o <= 0 || image.size() != strip.rect.size() ||
        image.format() != QImage::Format_ARGB32_Premultiplied) {
        image.fill(0);
        return;
    }
    // alpha = o * (steady + pulse * haze), in 8.8 fixed point.
    const auto kSteady = std::uint32_t(std::lround(o * 256));
    const auto kHaze = std::uint32_t(std::lround(o * frame.pulse * 256));
    double turns = frame.turns;
    turns -= std::floor(turns);
    const auto start = std::uint32_t(std::lround(turns * kRing)) & (kRing - 1);
    const auto& ring = colorRing();

    const int width = strip.rect.width();
    const std::uint8_t* steady = strip.steady.data();
    const std::uint8_t* haze = strip.haze.data();
    const std::uint16_t* angle = strip.angle.data();
    std::vector<std::uint32_t> alpha(std::size_t(width), 0);
    for (int y = 0; y < strip.rect.height(); ++y) {
        auto* out = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
        // Three simple passes over the row, so the first and the last vectorise.
        std::uint32_t* a = alpha.data();
        for (int x = 0; x < width; ++x)
            a[x] = std::min<std::uint32_t>(255, (steady[x] * kSteady + haze[x] * kHaze + 128) >> 8);
        for (int x = 0; x < width; ++x)
            out[x] = ring[(angle[x] - start) & (kRing - 1)];
        for (int x = 0; x < width; ++x) {
            // Premultiply two channels per multiplication (red and blue, then green).
            const std::uint32_t c = out[x];
            std::uint32_t rb = (c & 0xff00ffu) * a[x] + 0x800080u;
            rb = ((rb + ((rb >> 8) & 0xff00ffu)) >> 8) & 0xff00ffu;
            std::uint32_t g = (c & 0x00ff00u) * a[x] + 0x008000u;
            g = ((g + ((g >> 8) & 0x00ff00u)) >> 8) & 0x00ff00u;
            out[x] = (a[x] << 24) | rb | g;
        }
        steady += width;
        haze += width;
        angle += width;
    }
}

QImage GlowMasks::renderFull(double t) const {
    QImage image(size_, QImage::Format_ARGB32_Premultiplied);
    image.fill(0);
    QPainter p(&image);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (std::size_t i = 0; i < data_.size(); ++i) {
        QImage part(data_[i].rect.size(), QImage::Format_ARGB32_Premultiplied);
        render(i, part, t);
        p.drawImage(data_[i].rect.topLeft(), part);
    }
    return image;
}

// A plain window, not a tool window: a tool window without a parent would
// name Qt's hidden client leader as its transient-for, which mutter rejects
// with a warning at every map.
GlowView::GlowView(std::shared_ptr<const GlowMasks> masks, std::size_t strip, QRect screenGeometry,
                   const QElapsedTimer& start)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::BypassWindowManagerHint |
                           Qt::WindowTransparentForInput),
      masks_(std::move(masks)), strip_(strip), start_(start) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Mothwatch glow"));
    const QRect rect = strip_ < masks_->strips().size() ? masks_->strips()[strip_]
                                                        : QRect(QPoint(0, 0), masks_->size());
    setGeometry(rect.translated(screenGeometry.topLeft()));
    frame_ = QImage(rect.size(), QImage::Format_ARGB32_Premultiplied);
}

double GlowView::elapsed() const {
    return double(start_.nsecsElapsed()) / 1e9;
}

void GlowView::paintEvent(QPaintEvent*) {
    masks_->render(strip_, frame_, elapsed());
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(0, 0, frame_);
}

GlowController::GlowController(std::function<void()> raisePanel, QObject* parent,
                               std::optional<Glow::Surfaces> surfaces)
    : QObject(parent), raisePanel_(std::move(raisePanel)) {
    frameTimer_.setTimerType(Qt::PreciseTimer);
    frameTimer_.setInterval(16);
    connect(&frameTimer_, &QTimer::timeout, this, &GlowController::tick);
    hideTimer_.setSingleShot(true);
    hideTimer_.setInterval(int(Glow::removal * 1000));
    connect(&hideTimer_, &QTimer::timeout, this, [this] {
        hidePanels();
        emit removed();
    });

    // Measured: under Wayland neither GNOME nor KWin lets a click through an
    // XWayland window by its input shape alone, so the glow there comes from
    // the layer shell where the compositor has one (KWin, wlroots); GNOME has
    // none, and honours the input shape of a window that does not repaint.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool underWayland = wayland && *wayland;
    surfaces_ = surfaces.value_or(underWayland ? Glow::Surfaces::overlay : Glow::Surfaces::x11);
    if (surfaces_ == Glow::Surfaces::overlay) {
        auto overlay = Wayland::Overlay::open(Wayland::Overlay::Layer::overlay);
        if (overlay) {
            overlay_ = std::move(*overlay);
        } else {
            mwLog("glow: no layer shell (" + overlay.error().message +
                  "), drawn still in XWayland windows");
            surfaces_ = Glow::Surfaces::x11Still;
        }
    }

    // Make the masks of every screen size ahead of the first flash, and of
    // every size a screen takes later.
    auto watch = [this](QScreen* screen) {
        GlowMasks::prepare(screen->size());
        connect(screen, &QScreen::geometryChanged, this,
                [](const QRect& geometry) { GlowMasks::prepare(geometry.size()); });
    };
    for (QScreen* screen : QGuiApplication::screens())
        watch(screen);
    connect(qGuiApp, &QGuiApplication::screenAdded, this, watch);
    if (overlay_)
        for (const QRect& output : overlay_->outputs())
            GlowMasks::prepare(output.size());
}

GlowController::~GlowController() {
    hidePanels();
}

void GlowController::flash() {
    hidePanels();
    start_.start();
    if (overlay_ && !overlay_->alive()) {
        mwLog("glow: the compositor's connection failed, drawn still in XWayland windows");
        overlay_.reset();
        surfaces_ = Glow::Surfaces::x11Still;
    }
    if (overlay_) {
        const auto outputs = overlay_->outputs();
        for (std::size_t o = 0; o < outputs.size(); ++o) {
            auto masks = GlowMasks::forSize(outputs[o].size());
            for (std::size_t i = 0; i < masks->strips().size(); ++i)
                overlayStrips_.push_back({overlay_->add(o, masks->strips()[i]), masks, i});
        }
        overlay_->flush();
    } else {
        for (QScreen* screen : QGuiApplication::screens()) {
            const QRect geometry = screen->geometry();
            auto masks = GlowMasks::forSize(geometry.size());
            for (std::size_t i = 0; i < masks->strips().size(); ++i) {
                if (surfaces_ == Glow::Surfaces::x11Still) {
                    const double dpr = screen->devicePixelRatio();
                    const QRect strip = masks->strips()[i];
                    QImage picture(strip.size(), QImage::Format_ARGB32_Premultiplied);
                    masks->render(i, picture, Glow::still);
                    const QRect onRoot(QPoint(int(std::lround((geometry.x() + strip.x()) * dpr)),
                                              int(std::lround((geometry.y() + strip.y()) * dpr))),
                                       strip.size());
                    stills_.push_back(
                        std::make_unique<X11::StillWindow>(onRoot, picture, "Mothwatch glow", 0.0));
                } else {
                    auto* view = new GlowView(masks, i, geometry, start_);
                    panels_.emplace_back(view);
                    view->show();
                }
                // A window manager may stack a new screen-sized window above the
                // pill; put the pill back on top at once.
                if (raisePanel_) raisePanel_();
            }
        }
        X11::flush();
    }
    hideTimer_.start();
    if (!panels_.empty() || !overlayStrips_.empty() || !stills_.empty()) frameTimer_.start();
}

std::vector<GlowView*> GlowController::panels() const {
    std::vector<GlowView*> out;
    for (const auto& p : panels_)
        if (p) out.push_back(p.data());
    return out;
}

bool GlowController::idle() const {
    return panels().empty() && overlayStrips_.empty() && stills_.empty() &&
           !frameTimer_.isActive() && !hideTimer_.isActive();
}

void GlowController::hidePanels() {
    frameTimer_.stop();
    for (auto& p : panels_) {
        if (!p) continue;
        p->hide();
        p->deleteLater();
    }
    panels_.clear();
    stills_.clear();
    if (overlay_) overlay_->clear();
    overlayStrips_.clear();
}

void GlowController::tick() {
    // Past the end every surface is transparent; one last frame clears them.
    const double t = double(start_.nsecsElapsed()) / 1e9;
    const bool last = t >= Glow::end;
    for (auto& p : panels_)
        if (p) p->update();
    if (!stills_.empty()) {
        const double opacity = Glow::opacity(t);
        for (auto& w : stills_)
            w->setOpacity(opacity);
        X11::flush();
    }
    if (overlay_) {
        // A surface whose buffers the compositor still holds skips a frame.
        bool mapped = false;
        for (OverlayStrip& s : overlayStrips_) {
            if (QImage* image = overlay_->frame(s.surface)) {
                s.masks->render(s.strip, *image, t);
                overlay_->present(s.surface);
                mapped = mapped || !s.shown;
                s.shown = true;
            }
        }
        overlay_->flush();
        // The compositor puts a surface it maps above the pill's windows, in
        // the same layer: put the pill back on top.
        if (mapped && raisePanel_) raisePanel_();
    }
    if (last) frameTimer_.stop();
}

} // namespace mw
