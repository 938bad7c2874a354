// SPDX-License-Identifier: MIT
#pragma once
// One sound file played with GStreamer's playbin. The player is made once and
// kept. Each play takes it down to NULL and starts the file from its
// beginning, cutting off what was playing, so a play in the middle of a sound
// is heard like the first. Without an audio device the play ends silently; a
// file that does not decode reports `failed`. Nothing here waits for a sound.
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

  private:
    struct Pipeline;
    // The play numbered `play` ended: at its end, or with an error.
    void ended(unsigned play, bool error, bool undecodable);

    std::unique_ptr<Pipeline> pipeline_;
    QString source_;
    bool playing_ = false;
    // Numbers the plays: what GStreamer reports about an earlier one is dropped.
    std::atomic<unsigned> play_{0};
};

} // namespace mw
