// SPDX-License-Identifier: MIT
#pragma once
// One sound file played with Qt Multimedia (GStreamer backend). The player is
// made once and kept, since making one costs about 200 ms; a restart replays
// from the beginning. Without an audio device GStreamer ends the media
// silently, so nothing here can hang or fail loudly.
#include <QObject>
#include <QString>

class QAudioOutput;
class QMediaPlayer;

namespace mw {

class SoundPlayer : public QObject {
    Q_OBJECT
  public:
    explicit SoundPlayer(QObject* parent = nullptr);
    ~SoundPlayer() override;

    // Plays `path` from its start, stopping what this player was playing.
    void play(const QString& path);
    void stop();
    bool playing() const;
    const QString& source() const { return source_; }

  signals:
    // The file could not be decoded (not a readable sound).
    void failed(QString path);

  private:
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* output_ = nullptr;
    QString source_;
};

} // namespace mw
