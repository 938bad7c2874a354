// SPDX-License-Identifier: MIT
#include "platform/qt/SoundPlayer.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>
#include <cstdlib>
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

} // namespace

SoundPlayer::SoundPlayer(QObject* parent) : QObject(parent) {
    // The first player starts GStreamer's device monitor, whose Vulkan device
    // provider would load every Vulkan driver (lavapipe brings LLVM: ~45 MB
    // resident) although we only play sounds. Hide the drivers while it probes;
    // the variables are restored at once, so programs we start see the usual ones.
    {
        ScopedEnv icd("VK_ICD_FILENAMES", "/dev/null");
        ScopedEnv drivers("VK_DRIVER_FILES", "/dev/null");
        player_ = new QMediaPlayer(this);
        output_ = new QAudioOutput(this);
    }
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
