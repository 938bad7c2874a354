// SPDX-License-Identifier: MIT
#pragma once
// The application's model of what the pill shows: it re-reads the status file
// twice a second, picks the main session and the others, raises the done and
// needs alerts, and carries out the user's clicks. No widgets, so its tests
// run without a display.
#include "app/Prefs.h"
#include "app/Status.h"

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mw {

// A clickable area of the pill's panel, in its own space "hud": points, origin
// at the panel's top-left corner, y down.
struct HitRect {
    std::string name; // "pill", "bars", "chips"
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const HitRect&) const = default;
};

// The one animation curve of the pill and the model.
namespace Motion {
inline constexpr double duration = 0.55; // seconds
inline constexpr int durationMs = 550;
// cubic-bezier (0.16, 1.0), (0.3, 1.0): progress of time t in [0, 1] -> value.
double curve(double t);
} // namespace Motion

// Everything outside the model, injectable for tests. The sounds and the
// desktop app live in the application module, which fills them in; left
// empty they do nothing. The other empty members take the defaults named.
struct HUDServices {
    std::function<double()> clock;           // default nowSeconds
    std::function<void()> playDone;          // stop and replay the done chime
    std::function<void()> playNeeds;         // the ping
    std::function<void()> openDesktopApp;    // open the Claude desktop app
    std::function<PrefsData()> prefs;        // default Prefs::shared().data()
    std::function<void()> reloadLook;        // default Look::shared().reload()
    std::function<std::string()> statusPath; // default Paths::status()
    int reloadIntervalMs = 500;
    int chipIntervalMs = 4000;
};

class HUDModel : public QObject {
    Q_OBJECT
  public:
    using Services = HUDServices;

    explicit HUDModel(Services services = {}, QObject* parent = nullptr);

    // Published: each has a signal, fired when the value changes (nowChanged
    // on every reload pass).
    const std::optional<Session>& session() const { return session_; }
    const std::vector<Session>& others() const { return others_; }
    bool chipsOpen() const { return chipsOpen_; }
    std::int64_t chipsToken() const { return chipsToken_; }
    double now() const { return now_; }

    // Not published.
    const std::optional<std::string>& mainId() const { return mainId_; }
    double launchedAt() const { return launchedAt_; }
    bool primed() const { return primed_; }
    bool chipTimerActive() const { return chipTimer_->isActive(); }

    // Written by the pill views.
    std::vector<HitRect> hitRects;
    double pillWidth = 0;

    std::function<void()> onDone;   // each done alert while the glow is on
    std::function<void()> onReload; // end of every reload

    // First reload, then the repeating reload timer.
    void start();
    void reload();

    void click();
    void dismiss();
    void openChips();
    void pick(const std::string& id);
    void closeChips();

  signals:
    // `animated`: the change happened inside an animation along Motion::curve.
    void sessionChanged(bool animated);
    void othersChanged(bool animated);
    void chipsOpenChanged(bool animated);
    void chipsTokenChanged();
    void nowChanged();

  private:
    struct Seen {
        HUDState state;
        std::optional<double> endedAt;
    };

    void reloadPass(bool animated);
    void setChipsOpen(bool open, bool animated);
    bool visible(const Session& s) const;
    void doneAlert();
    void needsAlert();
    PrefsData currentPrefs() const;

    Services services_;

    std::optional<Session> session_;
    std::vector<Session> others_;
    bool chipsOpen_ = false;
    std::int64_t chipsToken_ = 0;
    std::optional<std::string> mainId_;
    QTimer* chipTimer_ = nullptr; // one-shot; owned, so it dies with the model
    double now_ = 0;
    double launchedAt_ = 0;
    std::map<std::string, Seen> lastSeen_;
    std::map<std::string, double> dismissed_;
    std::map<std::string, double> hiddenRun_;
    QTimer* timer_ = nullptr; // the reload timer; owned likewise
    bool primed_ = false;
};

} // namespace mw
