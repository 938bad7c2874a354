// SPDX-License-Identifier: MIT
#include "platform/wayland/Overlay.h"

#include "platform/posix/Descriptor.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

// The generated header names an argument "namespace".
#define namespace name_space
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#undef namespace
#include "xdg-output-unstable-v1-client-protocol.h"

namespace mw::Wayland {

namespace {

// Owners of protocol objects: each interface has its own destructor request.
template <typename T, void (*Destroy)(T*)> struct Deleter {
    void operator()(T* p) const {
        if (p) Destroy(p);
    }
};
template <typename T, void (*Destroy)(T*)> using Owned = std::unique_ptr<T, Deleter<T, Destroy>>;

using Registry = Owned<wl_registry, wl_registry_destroy>;
using Compositor = Owned<wl_compositor, wl_compositor_destroy>;
using Shm = Owned<wl_shm, wl_shm_destroy>;
using LayerShell = Owned<zwlr_layer_shell_v1, zwlr_layer_shell_v1_destroy>;
using OutputManager = Owned<zxdg_output_manager_v1, zxdg_output_manager_v1_destroy>;
using XdgOutput = Owned<zxdg_output_v1, zxdg_output_v1_destroy>;
using Surface = Owned<wl_surface, wl_surface_destroy>;
using LayerSurface = Owned<zwlr_layer_surface_v1, zwlr_layer_surface_v1_destroy>;
using Buffer = Owned<wl_buffer, wl_buffer_destroy>;

// wl_output.release exists only from version 3 on; sent to an older object it would be a protocol
// error. Destroying just drops the client's proxy. A compositor that offers version 2 leads to the
// second branch.
void releaseOutput(wl_output* output) {
    if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
        wl_output_release(output);
    else
        wl_output_destroy(output);
}
using WlOutput = Owned<wl_output, releaseOutput>;

struct DisplayDeleter {
    void operator()(wl_display* d) const {
        if (d) wl_display_disconnect(d);
    }
};

// Shared memory the compositor reads a frame from.
struct Mapping {
    // MAP_FAILED, not null, stands for no mapping, as that is what mmap returns on failure;
    // allocate stores its result here unchanged.
    void* data = MAP_FAILED;
    std::size_t size = 0;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { reset(); }
    void reset() {
        if (data != MAP_FAILED) munmap(data, size);
        data = MAP_FAILED;
        size = 0;
    }
};

// What one output has told about itself. The listeners hold its address, so it lives behind a
// unique_ptr and must not move. xdg is declared after output so that it is destroyed first.
struct OutputInfo {
    WlOutput output;
    XdgOutput xdg;
    QPoint position; // from wl_output; the logical one from xdg-output wins
    QSize mode;
    int scale = 1;
    std::optional<QPoint> logicalPosition;
    std::optional<QSize> logicalSize;
    // The xdg-output values win because wl_output's scale is a whole number: a 3840x2160 mode at
    // scale 2 gives 1920x1080, while a desktop scaled by 1.5 has a logical size of 2560x1440. The
    // max keeps a scale of 0 from dividing by zero.
    QRect geometry() const {
        const QPoint at = logicalPosition.value_or(position);
        const QSize size = logicalSize.value_or(
            QSize(mode.width() / std::max(1, scale), mode.height() / std::max(1, scale)));
        return QRect(at, size);
    }
};

// One frame's pixels, seen three ways: the mapping, the wl_buffer over it, and a QImage that draws
// into it without owning it. Members are destroyed in reverse, so the image and the buffer go
// before the memory is unmapped.
struct FrameBuffer {
    Mapping memory;
    Buffer buffer;
    QImage image;
    // True from present() until the compositor's release event; drawing in that time could change
    // a frame being shown.
    bool busy = false;
};

// Members go in reverse: the role, then the surface, then its buffers.
struct SurfaceInfo {
    FrameBuffer buffers[2];
    FrameBuffer* drawn = nullptr; // the one handed out by the last frame()
    Surface surface;
    LayerSurface layer;
    QSize size;
    bool configured = false;
    bool closed = false;
};

} // namespace

// The connection and all that hangs on it. The notifier calls dispatch(), which runs the
// listeners, and these record what frame() and outputs() read later; requests are queued and leave
// with flush(). The display is declared first and so is disconnected last, after the proxies made
// on it, and the notifier goes before the socket closes.
struct Overlay::Impl {
    std::unique_ptr<wl_display, DisplayDeleter> display;
    Registry registry;
    Compositor compositor;
    Shm shm;
    LayerShell shell;
    OutputManager outputManager;
    std::vector<std::unique_ptr<OutputInfo>> outputs;
    std::map<SurfaceId, std::unique_ptr<SurfaceInfo>> surfaces;
    SurfaceId next = 0;
    Layer layer = Layer::top;
    std::unique_ptr<QSocketNotifier> notifier;
    bool broken = false;

    // Ends the use of the connection for good: broken is never set back. A socket that was hung up
    // stays readable, so an enabled notifier would keep firing. It is disabled, not deleted,
    // because this can run inside its own signal. Images handed out by frame() are gone
    // afterwards.
    void fail() {
        broken = true;
        if (notifier) notifier->setEnabled(false);
        surfaces.clear();
    }
    void dispatch() {
        if (broken) return;
        if (wl_display_dispatch(display.get()) < 0) fail();
    }
    void flush() {
        if (broken) return;
        // EAGAIN means the socket is full for now: the rest stays queued for a later flush, and
        // the connection still holds.
        if (wl_display_flush(display.get()) < 0 && errno != EAGAIN) fail();
    }
    bool allocate(FrameBuffer& fb, QSize size);
    void watchOutput(OutputInfo& info);
};

namespace {

// Binds the globals of interest as the registry announces them. It stays in force after open(), so
// an output plugged in later is appended too; indexes given to add() keep their meaning, as
// entries are not removed.
const wl_registry_listener kRegistryListener = {
    .global =
        [](void* data, wl_registry* registry, uint32_t name, const char* interface,
           uint32_t version) {
            auto* impl = static_cast<Overlay::Impl*>(data);
            auto bind = [&](const wl_interface* want, uint32_t most) {
                // Takes the lower of the version offered and the one the listeners here can serve:
                // a wl_output offered at 4 is bound at 3, because version 4 adds name and
                // description events that kOutputListener has no handlers for.
                return wl_registry_bind(registry, name, want, std::min(version, most));
            };
            if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
                impl->compositor.reset(
                    static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4)));
            } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
                impl->shm.reset(static_cast<wl_shm*>(bind(&wl_shm_interface, 1)));
            } else if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0) {
                impl->shell.reset(
                    static_cast<zwlr_layer_shell_v1*>(bind(&zwlr_layer_shell_v1_interface, 3)));
            } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
                impl->outputManager.reset(static_cast<zxdg_output_manager_v1*>(
                    bind(&zxdg_output_manager_v1_interface, 3)));
            } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
                auto info = std::make_unique<OutputInfo>();
                info->output.reset(static_cast<wl_output*>(bind(&wl_output_interface, 3)));
                impl->watchOutput(*info);
                impl->outputs.push_back(std::move(info));
            }
        },
    // Outputs that go away: the glow of a flash on them ends with the flash.
    .global_remove = [](void*, wl_registry*, uint32_t) {},
};

const wl_output_listener kOutputListener = {
    .geometry = [](void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t,
                   const char*, const char*,
                   int32_t) { static_cast<OutputInfo*>(data)->position = QPoint(x, y); },
    .mode =
        [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
            if (flags & WL_OUTPUT_MODE_CURRENT)
                static_cast<OutputInfo*>(data)->mode = QSize(width, height);
        },
    .done = [](void*, wl_output*) {},
    .scale = [](void* data, wl_output*,
                int32_t factor) { static_cast<OutputInfo*>(data)->scale = factor; },
};

const zxdg_output_v1_listener kXdgOutputListener = {
    .logical_position =
        [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
            static_cast<OutputInfo*>(data)->logicalPosition = QPoint(x, y);
        },
    .logical_size =
        [](void* data, zxdg_output_v1*, int32_t width, int32_t height) {
            static_cast<OutputInfo*>(data)->logicalSize = QSize(width, height);
        },
    .done = [](void*, zxdg_output_v1*) {},
    .name = [](void*, zxdg_output_v1*, const char*) {},
    .description = [](void*, zxdg_output_v1*, const char*) {},
};

// A configure must be acknowledged before the commit that answers it. A width or height of 0
// leaves the choice to the client, so the size set by add() stays; a different size makes frame()
// allocate anew.
const zwlr_layer_surface_v1_listener kLayerListener = {
    .configure =
        [](void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t width,
           uint32_t height) {
            auto* s = static_cast<SurfaceInfo*>(data);
            zwlr_layer_surface_v1_ack_configure(layer, serial);
            if (width > 0 && height > 0) s->size = QSize(int(width), int(height));
            s->configured = true;
        },
    .closed = [](void* data,
                 zwlr_layer_surface_v1*) { static_cast<SurfaceInfo*>(data)->closed = true; },
};

const wl_buffer_listener kBufferListener = {
    .release = [](void* data, wl_buffer*) { static_cast<FrameBuffer*>(data)->busy = false; },
};

} // namespace

// The manager may be announced after an output; xdg then stays empty here, and open() fills it in
// once the globals are known.
void Overlay::Impl::watchOutput(OutputInfo& info) {
    wl_output_add_listener(info.output.get(), &kOutputListener, &info);
    if (outputManager) {
        info.xdg.reset(
            zxdg_output_manager_v1_get_xdg_output(outputManager.get(), info.output.get()));
        zxdg_output_v1_add_listener(info.xdg.get(), &kXdgOutputListener, &info);
    }
}

// Makes a frame of 4 bytes a pixel: 300x80 has a stride of 1200 and takes 96000 bytes. The
// descriptor closes on return, but the mapping outlives it and the compositor gets its own
// duplicate. On false the image stays null, so the next frame() tries again.
bool Overlay::Impl::allocate(FrameBuffer& fb, QSize size) {
    const int stride = size.width() * 4;
    const std::size_t bytes = std::size_t(stride) * std::size_t(size.height());
    UniqueFd fd(memfd_create("mothwatch-glow", MFD_CLOEXEC));
    if (!fd || ftruncate(fd.get(), off_t(bytes)) != 0) return false;
    fb.memory.data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (fb.memory.data == MAP_FAILED) return false;
    fb.memory.size = bytes;
    wl_shm_pool* pool = wl_shm_create_pool(shm.get(), fd.get(), int32_t(bytes));
    fb.buffer.reset(wl_shm_pool_create_buffer(pool, 0, size.width(), size.height(), stride,
                                              WL_SHM_FORMAT_ARGB8888));
    // The buffer keeps the pool's memory alive on the compositor's side, so the pool can go at
    // once.
    wl_shm_pool_destroy(pool);
    wl_buffer_add_listener(fb.buffer.get(), &kBufferListener, &fb);
    // wl_shm's ARGB8888 is premultiplied and little-endian, as Qt's ARGB32.
    fb.image = QImage(static_cast<uchar*>(fb.memory.data), size.width(), size.height(), stride,
                      QImage::Format_ARGB32_Premultiplied);
    return true;
}

Result<std::unique_ptr<Overlay>> Overlay::open(Layer layer) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    // Checked first because with the variable unset libwayland would try wayland-0.
    if (!name || !*name) return Error{"not a Wayland session"};
    auto impl = std::make_unique<Impl>();
    impl->layer = layer;
    impl->display.reset(wl_display_connect(nullptr));
    if (!impl->display)
        return Error{std::string("cannot connect to ") + name + ": " + std::strerror(errno), errno};
    impl->registry.reset(wl_display_get_registry(impl->display.get()));
    wl_registry_add_listener(impl->registry.get(), &kRegistryListener, impl.get());
    // The globals, then what the outputs tell about themselves.
    if (wl_display_roundtrip(impl->display.get()) < 0) return Error{"the compositor hung up"};
    if (!impl->compositor || !impl->shm) return Error{"the compositor offers no surfaces"};
    if (!impl->shell) return Error{"the compositor offers no layer shell"};
    if (impl->outputManager)
        for (auto& info : impl->outputs)
            if (!info->xdg) {
                info->xdg.reset(zxdg_output_manager_v1_get_xdg_output(impl->outputManager.get(),
                                                                      info->output.get()));
                zxdg_output_v1_add_listener(info->xdg.get(), &kXdgOutputListener, info.get());
            }
    // The binds were made during the first roundtrip; a second one brings the outputs' answers, so
    // outputs() has them as soon as open() returns.
    if (wl_display_roundtrip(impl->display.get()) < 0) return Error{"the compositor hung up"};

    auto* raw = impl.get();
    raw->notifier = std::make_unique<QSocketNotifier>(wl_display_get_fd(raw->display.get()),
                                                      QSocketNotifier::Read);
    // raw stays valid when impl moves into the Overlay, as the object itself stays put. It owns
    // the notifier, so this connection ends with it.
    QObject::connect(raw->notifier.get(), &QSocketNotifier::activated, [raw] { raw->dispatch(); });
    return std::unique_ptr<Overlay>(new Overlay(std::move(impl)));
}

Overlay::Overlay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Overlay::~Overlay() {
    clear();
}

std::vector<QRect> Overlay::outputs() const {
    std::vector<QRect> out;
    for (const auto& info : impl_->outputs)
        out.push_back(info->geometry());
    return out;
}

bool Overlay::alive() const {
    return !impl_->broken;
}

Overlay::SurfaceId Overlay::add(std::size_t output, const QRect& rect) {
    // The id is used up even when no surface is made; frame() then gives null for it and present()
    // does nothing.
    const SurfaceId id = impl_->next++;
    if (impl_->broken || output >= impl_->outputs.size() || rect.isEmpty()) return id;
    auto s = std::make_unique<SurfaceInfo>();
    s->size = rect.size();
    s->surface.reset(wl_compositor_create_surface(impl_->compositor.get()));
    // Nothing of it takes the pointer.
    wl_region* none = wl_compositor_create_region(impl_->compositor.get());
    wl_surface_set_input_region(s->surface.get(), none);
    wl_region_destroy(none);
    const uint32_t layer = impl_->layer == Layer::overlay ? ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY
                                                          : ZWLR_LAYER_SHELL_V1_LAYER_TOP;
    s->layer.reset(zwlr_layer_shell_v1_get_layer_surface(impl_->shell.get(), s->surface.get(),
                                                         impl_->outputs[output]->output.get(),
                                                         layer, "mothwatch"));
    zwlr_layer_surface_v1_add_listener(s->layer.get(), &kLayerListener, s.get());
    // Placed from the output's top-left corner, over any panel's exclusive zone.
    zwlr_layer_surface_v1_set_anchor(s->layer.get(), ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP |
                                                         ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT);
    // Margins go top, right, bottom, left: a rect at x 100, y 40 gives 40, 0, 0, 100.
    zwlr_layer_surface_v1_set_margin(s->layer.get(), rect.y(), 0, 0, rect.x());
    zwlr_layer_surface_v1_set_size(s->layer.get(), uint32_t(rect.width()), uint32_t(rect.height()));
    zwlr_layer_surface_v1_set_exclusive_zone(s->layer.get(), -1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(
        s->layer.get(), ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    // This first commit must carry no buffer: it asks the compositor for the configure that
    // frame() waits for.
    wl_surface_commit(s->surface.get());
    impl_->surfaces.emplace(id, std::move(s));
    impl_->flush();
    return id;
}

// Hands out the first buffer the compositor is not holding, reallocated if the size has changed.
// After two frames presented without a release both are busy, and a third call gives null. The
// image belongs to the surface and goes with it. Calling again without present() gives the same
// buffer, with what was drawn so far.
QImage* Overlay::frame(SurfaceId id) {
    auto it = impl_->surfaces.find(id);
    if (impl_->broken || it == impl_->surfaces.end()) return nullptr;
    SurfaceInfo& s = *it->second;
    if (!s.configured || s.closed) return nullptr;
    for (FrameBuffer& fb : s.buffers) {
        if (fb.busy) continue;
        if (fb.image.size() != s.size) {
            fb.buffer.reset();
            fb.image = QImage();
            fb.memory.reset();
            if (!impl_->allocate(fb, s.size)) return nullptr;
        }
        s.drawn = &fb;
        return &fb.image;
    }
    return nullptr;
}

// Needs a frame() before each call: drawn is cleared at the end, so a second present() in a row
// does nothing. Attach and damage take effect together at the commit, which is only queued until a
// flush.
void Overlay::present(SurfaceId id) {
    auto it = impl_->surfaces.find(id);
    if (impl_->broken || it == impl_->surfaces.end()) return;
    SurfaceInfo& s = *it->second;
    if (!s.drawn) return;
    wl_surface_attach(s.surface.get(), s.drawn->buffer.get(), 0, 0);
    wl_surface_damage(s.surface.get(), 0, 0, s.size.width(), s.size.height());
    wl_surface_commit(s.surface.get());
    s.drawn->busy = true;
    s.drawn = nullptr;
}

// Images from frame() must not be used after this. The flush makes the surfaces vanish now rather
// than with later traffic.
void Overlay::clear() {
    impl_->surfaces.clear();
    impl_->flush();
}

void Overlay::flush() {
    impl_->flush();
}

} // namespace mw::Wayland
