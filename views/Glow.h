// SPDX-License-Identifier: MIT
#pragma once
// The screen glow of a finished agent: a rotating green ring of three blurred
// rounded-rectangle strokes just inside the edges of every screen, fading in,
// pulsing and fading out over two seconds.
//
// Drawing a blurred full screen per frame is far too slow, so the blurred
// stroke masks are made once per screen size (GlowMasks) and each frame only
// recolors them with the turning gradient. Only the edge band can be
// non-transparent, so each screen gets four edge-strip windows instead of one
// full-screen window: the X server then moves less than half the pixels.
#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace mw {

namespace Glow {
inline constexpr double fadeIn = 0.35; // seconds to full strength
inline constexpr double fadeOut = 0.7; // seconds of fading at the end
inline constexpr double end = 2.0;     // invisible from here on
inline constexpr double removal = 2.1; // the windows go away
inline constexpr double cornerRadius = 12;

struct Stroke {
    double width;   // points, stroked inside the screen edge
    double blur;    // Gaussian radius (standard deviation), points
    double opacity; // the haze's opacity is multiplied by the pulse
};
inline constexpr std::array<Stroke, 3> strokes{{{70, 55, 0.55}, {16, 14, 0.8}, {2.5, 1, 1.0}}};

// The five stops of the conic gradient (sRGB); the last closes the ring.
inline constexpr std::array<std::array<double, 3>, 5> stops{{{0.19, 0.82, 0.35},
                                                             {0.49, 1.0, 0.7},
                                                             {0.0, 0.79, 0.65},
                                                             {0.71, 1.0, 0.36},
                                                             {0.19, 0.82, 0.35}}};

// min(t / fadeIn, (end - t) / fadeOut), each clamped to [0, 1].
double visibility(double t);
// The overall opacity: smoothstep (3 - 2x) x² of visibility(t).
double opacity(double t);
// sin(5 t) * 0.15 + 0.85: the outer haze breathes between 0.7 and 1.0.
double pulse(double t);
// Where the gradient starts, degrees clockwise from the +x axis: t * 90.
double gradientAngle(double t);

// What one frame shows: the overall opacity, the haze's pulse and where the
// gradient starts, in turns.
struct Frame {
    double opacity = 0, pulse = 1, turns = 0;
};
Frame frameAt(double t);
// The one picture of a desktop where the glow's windows must not repaint
// (below): at full strength, the haze at its mean, the gradient where it
// stands a second in; the windows' opacity does the fading.
inline constexpr Frame still{1, 0.85, 0.25};

// How the glow reaches the screen.
enum class Surfaces {
    x11,      // X11 windows, repainted every frame; the input shape lets clicks through
    x11Still, // XWayland without a layer shell (GNOME): mutter forgets an XWayland
              // window's input shape at its next repaint, so the windows are drawn
              // once and fade by their opacity alone: no turning, no breathing
    overlay,  // the compositor's layer shell (KWin, wlroots): surfaces that take no input
};
} // namespace Glow

// The precomputed glow of one screen size: for every pixel of the edge band the
// combined alpha of the two steady strokes, the haze's alpha under them, and
// the pixel's angle around the screen center. Made once per size and shared.
class GlowMasks {
  public:
    // Cached per size (the cache keeps the sizes seen; screens rarely change).
    // Waits for a preparation of that size still under way. Main thread only.
    static std::shared_ptr<const GlowMasks> forSize(QSize size);
    // Starts making the masks of a size on a worker thread (about 0.2 s at
    // 2560 x 1440), so the first flash does not stall. Main thread only.
    static void prepare(QSize size);
    explicit GlowMasks(QSize size);

    QSize size() const { return size_; }
    // How far from the screen edge any pixel can be non-transparent.
    int band() const { return band_; }
    // The edge strips (top, bottom, left, right) in screen coordinates that
    // together hold every pixel that can be non-transparent; one rectangle
    // covering the screen when the band leaves no interior.
    const std::vector<QRect>& strips() const { return strips_; }

    // Draws strip `index` at time t (seconds since the flash) into `image`
    // (Format_ARGB32_Premultiplied, the strip's size).
    void render(std::size_t index, QImage& image, double t) const;
    void render(std::size_t index, QImage& image, const Glow::Frame& frame) const;
    // The whole screen at time t, for tests and screenshots.
    QImage renderFull(double t) const;

  private:
    struct Strip {
        QRect rect;
        std::vector<std::uint8_t> steady; // strokes 2 and 3 combined
        std::vector<std::uint8_t> haze;   // stroke 1 at opacity 0.55, under the steady ones
        std::vector<std::uint16_t> angle; // index into the color ring
    };
    QSize size_;
    int band_ = 0;
    std::vector<QRect> strips_;
    std::vector<Strip> data_;
};

// One window of the glow: a strip of one screen, drawn for the time since the
// shared start of the flash. Transparent for input, never focused, above
// ordinary windows and below the pill.
class GlowView : public QWidget {
    Q_OBJECT
  public:
    GlowView(std::shared_ptr<const GlowMasks> masks, std::size_t strip, QRect screenGeometry,
             const QElapsedTimer& start);

    // Seconds since the flash began.
    double elapsed() const;
    // When the flash began; every window of one flash shares it.
    const QElapsedTimer& start() const { return start_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::shared_ptr<const GlowMasks> masks_;
    std::size_t strip_;
    QElapsedTimer start_;
    QImage frame_;
};

namespace Wayland {
class Overlay;
}
namespace X11 {
class StillWindow;
}

class GlowController : public QObject {
    Q_OBJECT
  public:
    // `raisePanel` is called after every glow window is shown, so the pill
    // stays above the glow. The surfaces are the desktop's best (Glow::Surfaces)
    // unless `surfaces` says which.
    explicit GlowController(std::function<void()> raisePanel, QObject* parent = nullptr,
                            std::optional<Glow::Surfaces> surfaces = std::nullopt);
    ~GlowController() override;

    Glow::Surfaces surfaces() const { return surfaces_; }

    // Shows the glow on every screen now, restarting it if one is showing.
    void flash();

    // The glow windows of the current flash (empty when idle, and with the
    // layer shell, which has its own surfaces).
    std::vector<GlowView*> panels() const;
    // The layer-shell surfaces, or the still windows, of the current flash.
    std::size_t overlaySurfaces() const { return overlayStrips_.size(); }
    std::size_t stillWindows() const { return stills_.size(); }
    // No window and no timer left.
    bool idle() const;

  signals:
    // The glow windows of a flash were taken away.
    void removed();

  private:
    void hidePanels();
    void tick();

    std::function<void()> raisePanel_;
    Glow::Surfaces surfaces_ = Glow::Surfaces::x11;
    std::unique_ptr<Wayland::Overlay> overlay_;
    struct OverlayStrip {
        std::size_t surface;
        std::shared_ptr<const GlowMasks> masks;
        std::size_t strip;
        bool shown = false; // has had a frame
    };
    std::vector<OverlayStrip> overlayStrips_;
    std::vector<QPointer<GlowView>> panels_;
    std::vector<std::unique_ptr<X11::StillWindow>> stills_;
    QElapsedTimer start_;
    QTimer frameTimer_;
    QTimer hideTimer_;
};

} // namespace mw
