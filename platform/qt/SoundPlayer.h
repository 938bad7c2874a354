// SPDX-License-Identifier: MIT
#pragma once
// One sound file played with GStreamer's playbin. The player is made once and
// kept. Each play takes it down to NULL and starts the file from its
// beginning, cutting off what was playing, so a play in the middle of a sound
// is heard like the first. It plays through a PulseAudio sink of its own;
// when that sink cannot reach a server (an ALSA-only desktop), the player
// takes GStreamer's automatic sink instead, once and for good, and plays the
// sound again there. Without any audio device the play ends silently; a file
// that does not decode reports `failed`. Nothing here waits for a sound.
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

namespace mw {

class SoundPlayer : public QObject {
    Q_OBJECT
  public:
    // `name` names the player to the sound server (its client in a volume
    // mixer); each player needs a name of its own.
    explicit SoundPlayer(const QString& name, QObject* parent = nullptr);
    ~SoundPlayer() override;

    // Plays `path` from its start, stopping what this player was playing.
    void play(const QString& path);
    void stop();
    bool playing() const { return playing_; }
    const QString& source() const { return source_; }

  signals:
    // The file could not be read or decoded (not a readable sound), reported
    // at each play of it.
    void failed(QString path);
    // The PulseAudio sink could not play (`why`, in GStreamer's words): from
    // now on this player uses the automatic sink. Reported once.
    void fellBack(QString why);

  private:
    struct Pipeline;
    // How a play ended: at its end, or with an error of the file or a sink.
    enum class End { finished, undecodable, sinkFailed, pulseFailed };
    // The play numbered `which` ended; `why` is the error's message.
    void ended(unsigned which, End end, const QString& why);

    std::unique_ptr<Pipeline> pipeline_;
    QString source_;
    bool playing_ = false;
    // Numbers the plays: what GStreamer reports about an earlier one is dropped.
    std::atomic<unsigned> play_{0};
    // The PulseAudio sink while it is the player's (compared, never used, on
    // GStreamer's threads); null once fallen back.
    std::atomic<void*> pulse_{nullptr};
};

} // namespace mw
