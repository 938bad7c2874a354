#include "platform/qt/SoundPlayer.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

namespace mw {

SoundPlayer::SoundPlayer(QObject* parent)
    : QObject(parent), player_(new QMediaPlayer(this)), output_(new QAudioOutput(this)) {
    player_->setAudioOutput(output_);
    connect(player_, &QMediaPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error error, const QString&) {
                if (error == QMediaPlayer::FormatError || error == QMediaPlayer::ResourceError)
                    emit failed(source_);
            });
}

SoundPlayer::~SoundPlayer() = default;

void SoundPlayer::play(const QString& path) {
    if (path != source_) {
        source_ = path;
        player_->setSource(QUrl::fromLocalFile(path));
    }
    player_->stop();
    player_->setPosition(0);
    player_->play();
}

void SoundPlayer::stop() {
    player_->stop();
}

bool SoundPlayer::playing() const {
    return player_->playbackState() == QMediaPlayer::PlayingState;
}

} // namespace mw
