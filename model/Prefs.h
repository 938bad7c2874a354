// SPDX-License-Identifier: MIT
#pragma once
// The user's alert and appearance choices, kept in ~/.mothwatch/settings.json,
// and the appearance mirror the glass backgrounds observe.
#include <QObject>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mw {

struct PrefsData {
    bool doneSound = true;
    bool needsSound = true;
    bool glow = true;
    double frost = 1.0;
    std::string material = "glass";
    double tint = 0.0;
    bool onboarded = false;
    // Alert also while the user looks at the agent's terminal (and tmux pane).
    bool alertWhenLooking = false;
    // No chime or ping while the desktop has notifications paused.
    bool silentInDoNotDisturb = true;
    // SSH destinations whose agents join the local ones ("user@host" or a
    // ~/.ssh/config alias), in the user's order.
    std::vector<std::string> remotes;
    bool operator==(const PrefsData&) const = default;
};

// All-or-nothing: nullopt when the bytes are not a JSON object or a known key
// holds a value of the wrong type. Absent or null keys take their defaults;
// unknown keys are ignored.
std::optional<PrefsData> decodePrefs(std::string_view bytes);
// Pretty-printed, sorted: all seven keys of the first version, and
// "remotes", "alertWhenLooking" and "silentInDoNotDisturb" when they differ
// from their defaults (so such a file stays as earlier versions wrote it).
std::string encodePrefs(const PrefsData& data);

class Prefs : public QObject {
    Q_OBJECT
  public:
    // Loads `path` (defaults when missing or invalid); never writes on load.
    // The shared instance uses url(); tests build their own on another path.
    explicit Prefs(std::string path, QObject* parent = nullptr);

    // The application's instance, loaded on first access.
    static Prefs& shared();
    // ~/.mothwatch/settings.json
    static std::string url();

    const PrefsData& data() const { return data_; }
    // Replaces the whole record. Observers hear of every call; the file is
    // written only when the record differs from the previous one.
    void setData(const PrefsData& data);

    const std::string& path() const { return path_; }

  signals:
    void dataAboutToChange();
    void dataChanged();

  private:
    void save() const;

    std::string path_;
    PrefsData data_;
};

// The published wash strength behind the pill, bars and chips.
class Look : public QObject {
    Q_OBJECT
  public:
    explicit Look(Prefs& prefs, QObject* parent = nullptr);
    static Look& shared(); // follows Prefs::shared()

    double tint() const { return tint_; }
    // Copies the preference when it moved by more than 0.001, so slider jitter
    // does not redraw the backgrounds.
    void reload();

  signals:
    void tintChanged(double tint);

  private:
    Prefs& prefs_;
    double tint_ = 0.0;
};

} // namespace mw
