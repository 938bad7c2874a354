// SPDX-License-Identifier: MIT
#include "views/Sounds.h"

#include "core/Status.h"
#include "platform/posix/Files.h"
#include "platform/qt/SoundPlayer.h"
#include "platform/xdg/DesktopApp.h"

#include <QCoreApplication>
#include <QPointer>
#include <cstring>
#include <fstream>
#include <set>

namespace mw::Sounds {

// Finds sound files and plays the done chime and the ping. playDone runs the done lookup at its
// first call and keeps the answer in one process-wide State, while playPing searches afresh each
// time. Candidates from the user's directory and the installed application are judged by their
// first bytes; when the player reports that the chosen file failed, the file is remembered and the
// lookup runs again. The two players are made by configure, or by a later play call once an
// application object exists.
bool looksLikeSound(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    unsigned char b[12] = {};
    f.read(reinterpret_cast<char*>(b), sizeof b);
    const auto n = f.gcount();
    // Compares a tag only when the bytes read reach its end: "WAVE" at 8 needs all 12, so a
    // 10-byte file fails here.
    auto is = [&](size_t at, const char* tag) {
        const size_t len = std::strlen(tag);
        return static_cast<size_t>(n) >= at + len && std::memcmp(b + at, tag, len) == 0;
    };
    if (is(0, "ID3")) return true;                                    // MP3 with a tag
    if (n >= 2 && b[0] == 0xff && (b[1] & 0xe0) == 0xe0) return true; // MPEG audio frame
    if (is(4, "ftyp")) return true;                                   // MP4 / M4A
    if (is(0, "RIFF") && is(8, "WAVE")) return true;
    if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) return true;
    if (is(0, "OggS") || is(0, "fLaC")) return true;
    return false;
}

std::optional<std::string> themeSound(const std::string& name,
                                      const std::vector<std::string>& themeDirs) {
    for (const auto& dir : themeDirs) {
        const std::string path = Files::join(dir, "sounds/freedesktop/stereo/" + name + ".oga");
        if (Files::exists(path) && !Files::isDirectory(path)) return path;
    }
    return std::nullopt;
}

std::optional<std::string> findDone(const Places& places,
                                    const std::function<bool(const std::string&)>& readable) {
    auto ok = [&](const std::string& p) { return readable ? readable(p) : looksLikeSound(p); };
    // Suffixes are tried in array order, and a rejected file does not end the search: with a text
    // file named done.mp3 and a real done.wav, the second is returned.
    for (const char* suffix : doneSuffixes) {
        const std::string path = Files::join(places.userDir, std::string("done.") + suffix);
        if (Files::exists(path) && !Files::isDirectory(path) && ok(path)) return path;
    }
    if (places.installed) {
        const std::string path = Files::join(*places.installed, "done.mp3");
        if (Files::exists(path) && ok(path)) return path;
    }
    return themeSound("complete", places.themeDirs);
}

std::optional<std::string> findPing(const std::vector<std::string>& themeDirs) {
    // The name outranks the directory: message-new-instant in the last directory wins over message
    // in the first.
    for (const char* name : {"message-new-instant", "message", "bell"})
        if (auto p = themeSound(name, themeDirs)) return p;
    return std::nullopt;
}

Places defaultPlaces(std::optional<std::string> installedShareDir) {
    return {Paths::dir(), std::move(installedShareDir), DesktopApp::dataDirs()};
}

namespace {

struct State {
    std::optional<std::string> installed;
    // The application object owns the players; QPointer turns null when it deletes them, while
    // this static state lives on.
    QPointer<SoundPlayer> done, ping;
    // Stays true even when the lookup found nothing, so playDone does not search again.
    bool looked = false;
    std::optional<std::string> doneFile;
    std::set<std::string> undecodable; // looked like sounds, failed to decode
};

State& state() {
    static State s;
    return s;
}

void lookUpDone() {
    State& s = state();
    s.doneFile = findDone(defaultPlaces(s.installed), [&s](const std::string& path) {
        return !s.undecodable.count(path) && looksLikeSound(path);
    });
}

void makePlayers() {
    State& s = state();
    // Both players are made together, so done stands for the pair. Without an application object
    // nothing is made, and a later call tries again.
    if (s.done || !QCoreApplication::instance()) return;
    s.done = new SoundPlayer(QStringLiteral("Mothwatch chime"), QCoreApplication::instance());
    s.ping = new SoundPlayer(QStringLiteral("Mothwatch ping"), QCoreApplication::instance());
    for (const auto& [player, name] :
         {std::pair{s.done.data(), "Mothwatch chime"}, std::pair{s.ping.data(), "Mothwatch ping"}})
        QObject::connect(player, &SoundPlayer::fellBack, player, [name](const QString& why) {
            mwLog(std::string("sound: ") + name + ": the PulseAudio sink cannot connect (" +
                  why.toStdString() + "): playing through GStreamer's automatic sink");
        });
    // A file that passed the header check but does not decode is not a
    // readable sound after all: go on down the lookup and play that instead.
    QObject::connect(s.done, &SoundPlayer::failed, s.done, [](const QString& path) {
        State& st = state();
        // A late failure of a file that is no longer the choice must not discard the current one.
        if (!st.doneFile || path.toStdString() != *st.doneFile) return;
        // Goes in before the lookup, whose predicate reads this set.
        st.undecodable.insert(*st.doneFile);
        lookUpDone();
        if (st.doneFile && st.done) st.done->play(QString::fromStdString(*st.doneFile));
    });
}

} // namespace

void configure(std::optional<std::string> installedShareDir) {
    // Belongs before the first playDone: a lookup already made is not repeated here.
    state().installed = std::move(installedShareDir);
    makePlayers();
}

void playDone() {
    State& s = state();
    if (!s.looked) {
        s.looked = true;
        lookUpDone();
    }
    makePlayers();
    if (s.doneFile && s.done) s.done->play(QString::fromStdString(*s.doneFile));
}

void playPing() {
    // Looked up at the moment, like a system sound by name.
    makePlayers();
    if (auto file = findPing(DesktopApp::dataDirs()); file && state().ping)
        state().ping->play(QString::fromStdString(*file));
}

std::optional<std::string> chosenDone() {
    return state().doneFile;
}

} // namespace mw::Sounds
