// SPDX-License-Identifier: MIT
#include "platform/qt/SoundPlayer.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QUrl>
#include <cstdlib>
#include <gst/gst.h>
#include <optional>
#include <string>

namespace mw {

namespace {

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// playbin's "flags": the audio branch only, no video or subtitles.
constexpr guint kPlayAudio = 1u << 1;

// Whether a message comes from a sink: an error there is the audio device's,
// not the file's.
bool fromSink(GstMessage* message) {
    GstObject* source = GST_MESSAGE_SRC(message);
    return source && GST_IS_ELEMENT(source) &&
           GST_OBJECT_FLAG_IS_SET(source, GST_ELEMENT_FLAG_SINK);
}

} // namespace

// The playbin, taken down to NULL before it goes.
struct SoundPlayer::Pipeline {
    GstElement* bin = nullptr;

    Pipeline() = default;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline() {
        if (!bin) return;
        gst_element_set_state(bin, GST_STATE_NULL);
        if (GstBus* bus = gst_element_get_bus(bin)) {
            gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
            gst_object_unref(bus);
        }
        gst_object_unref(bin);
    }
};

SoundPlayer::SoundPlayer(const QString& name, QObject* parent)
    : QObject(parent), pipeline_(std::make_unique<Pipeline>()) {
    {
        // GStreamer's device probing would load every Vulkan driver (lavapipe
        // brings LLVM: ~45 MB resident) although we only play sounds. Hide
        // the drivers while the player is made; the variables are restored at
        // once, so programs we start see the usual ones.
        ScopedEnv icd("VK_ICD_FILENAMES", "/dev/null");
        ScopedEnv drivers("VK_DRIVER_FILES", "/dev/null");
        if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr)) return;
        pipeline_->bin = gst_element_factory_make("playbin", nullptr);
    }
    if (!pipeline_->bin) return; // no GStreamer base plugins: every alert is silent
    gst_object_ref_sink(pipeline_->bin);
    g_object_set(pipeline_->bin, "flags", kPlayAudio, nullptr);
    // Each player its own PulseAudio connection: pulsesinks of one client name
    // share one, and a sound that started on it just as the other player's
    // sound ended and let go of it was lost. Without the pulse plugin,
    // playbin picks the sink itself.
    if (GstElement* sink = gst_element_factory_make("pulsesink", nullptr)) {
        g_object_set(sink, "client-name", name.toUtf8().constData(), nullptr);
        g_object_set(pipeline_->bin, "audio-sink", sink, nullptr);
        pulse_ = sink;
    }
    // Messages come on GStreamer's threads: the end of a play and errors are
    // handed to this thread; the rest is dropped, so nothing piles up.
    GstBus* bus = gst_element_get_bus(pipeline_->bin);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) {
            auto* self = static_cast<SoundPlayer*>(data);
            const auto type = GST_MESSAGE_TYPE(message);
            if (type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR) {
                const unsigned play = self->play_.load();
                End end = End::finished;
                QString why;
                if (type == GST_MESSAGE_ERROR) {
                    GError* error = nullptr;
                    gst_message_parse_error(message, &error, nullptr);
                    if (error) why = QString::fromUtf8(error->message);
                    g_clear_error(&error);
                    end = !fromSink(message) ? End::undecodable
                          : static_cast<void*>(GST_MESSAGE_SRC(message)) == self->pulse_.load()
                              ? End::pulseFailed
                              : End::sinkFailed;
                }
                QMetaObject::invokeMethod(
                    self, [self, play, end, why] { self->ended(play, end, why); },
                    Qt::QueuedConnection);
            }
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        this, nullptr);
    gst_object_unref(bus);
}

SoundPlayer::~SoundPlayer() {
    pipeline_.reset(); // its threads end while the rest of this player is still there
}

void SoundPlayer::play(const QString& path) {
    source_ = path;
    if (!pipeline_->bin) return;
    // Never stop, seek and replay a pipeline in place: flushing pulsesink
    // while PulseAudio still holds samples of the last play wraps the sink's
    // clock below zero; every later sample then counts as late and is
    // dropped, and the player stays mute for good. NULL drops the stream, so
    // each play gets a fresh one. Going to NULL also ends GStreamer's threads
    // for the last play, so whatever they report after this comes from the
    // new one.
    gst_element_set_state(pipeline_->bin, GST_STATE_NULL);
    ++play_;
    const QByteArray uri = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded();
    g_object_set(pipeline_->bin, "uri", uri.constData(), nullptr);
    playing_ = gst_element_set_state(pipeline_->bin, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void SoundPlayer::stop() {
    if (!pipeline_->bin) return;
    gst_element_set_state(pipeline_->bin, GST_STATE_NULL);
    ++play_;
    playing_ = false;
}

void SoundPlayer::ended(unsigned which, End end, const QString& why) {
    if (which != play_.load()) return;
    // At the end too: NULL gives the audio device back.
    stop();
    if (end == End::undecodable) emit failed(source_);
    if (end != End::pulseFailed || !pulse_.load()) return;
    // No server for the pulse sink: the automatic sink finds what there is
    // (ALSA), and this sound plays again there.
    pulse_ = nullptr;
    g_object_set(pipeline_->bin, "audio-sink", gst_element_factory_make("autoaudiosink", nullptr),
                 nullptr);
    emit fellBack(why);
    play(source_);
}

} // namespace mw
