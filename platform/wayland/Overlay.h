// SPDX-License-Identifier: MIT
#pragma once
// Pictures above the desktop's windows that take no input at all: surfaces of
// the compositor's layer shell (the wlr layer-shell protocol, which KWin, sway
// and the other wlroots compositors offer; GNOME does not), each with an empty
// input region, so every click goes to what lies below. The application's
// windows are XWayland's, and under Wayland no compositor routes the pointer
// around an XWayland window by its input shape; this talks to the compositor
// of WAYLAND_DISPLAY directly, on a connection of its own beside Qt's.
#include "platform/posix/Result.h"

#include <QImage>
#include <QObject>
#include <QRect>
#include <cstddef>
#include <memory>
#include <vector>

namespace mw::Wayland {

class Overlay : public QObject {
    Q_OBJECT
  public:
    // The layer the surfaces go to: "top" lies above ordinary windows and
    // below unmanaged ones (where the pill is); "overlay" above everything.
    enum class Layer { top, overlay };

    // A connection to the session's compositor, or why there is none (no
    // Wayland session, no layer shell).
    static Result<std::unique_ptr<Overlay>> open(Layer layer = Layer::top);
    ~Overlay() override;

    // The compositor's outputs: their logical geometry in its global space.
    std::vector<QRect> outputs() const;

    using SurfaceId = std::size_t;
    // A surface over `rect` of output `output` (logical, relative to the
    // output's top-left corner); shown once it has a frame.
    SurfaceId add(std::size_t output, const QRect& rect);
    // An image to draw the surface's next frame into (premultiplied ARGB, the
    // size of its rectangle), or nullptr while the compositor has not
    // configured it yet or still holds both of its buffers.
    QImage* frame(SurfaceId id);
    // Shows what was drawn into the surface's last frame().
    void present(SurfaceId id);
    // Takes every surface away.
    void clear();
    // Sends what is pending to the compositor.
    void flush();

    // False once the connection has failed; nothing more is shown then.
    bool alive() const;

    struct Impl; // the connection, its globals and surfaces

  private:
    explicit Overlay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace mw::Wayland
