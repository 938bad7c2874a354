// SPDX-License-Identifier: MIT
#pragma once
// The application's model of what the pill shows: twice a second it looks at
// the status file (reading it again only when it changed), picks the main
// session and the others, raises the done and needs alerts, and carries out
// the user's clicks. No widgets, so its tests run without a display.
#include "core/Status.h"
#include "core/Transcript.h"
#include "model/Prefs.h"
#include "model/Reach.h"
#include "model/Remote.h"
#include "model/Untrusted.h"
#include "platform/posix/Files.h"

#include <QObject>
#include <QThreadPool>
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
struct PillModelServices {
    std::function<double()> clock;        // default nowSeconds
    std::function<void()> playDone;       // stop and replay the done chime
    std::function<void()> playNeeds;      // the ping
    std::function<void()> openDesktopApp; // open the Claude desktop app
    // Goes to the agent of the clicked session (the click's X server time;
    // 0: now); default: openDesktopApp.
    std::function<void(const Reach::Where&, std::uint32_t time)> goToAgent;
    // Finds where a click on the main session would go; the answer may come
    // later, on the model's thread. Default: not known.
    std::function<void(const Reach::Where&, std::function<void(const Reach::Destination&)>)>
        findDestination;
    // What the desktop says as an alert comes (the user looks at the agent,
    // Do Not Disturb), before its sound; the answer may come later, on the
    // model's thread. Default: nothing known, so every sound plays.
    std::function<void(const Reach::Where&, std::function<void(const Reach::Surroundings&)>)>
        surroundings;
    std::function<PrefsData()> prefs;        // default Prefs::shared().data()
    std::function<void()> reloadLook;        // default Look::shared().reload()
    std::function<std::string()> statusPath; // default Paths::status()
    std::string transcripts;                 // default Transcript::projectsDir()
    // The live remotes' sessions (RemoteLinks::batches); default none.
    std::function<std::vector<Remote::Batch>()> remoteSessions;
    // Reads the status file inside reload() itself, on the calling thread,
    // rather than on the model's reader thread: for tests that step the model
    // one pass at a time.
    bool readInPass = false;
    int reloadIntervalMs = 500;
    int chipIntervalMs = 4000;
};

// What one read of the status file gives the model: the sessions it may show
// at `now` or later (within their visibility windows), at most
// Untrusted::kMaxSessions of them, the first in the model's order and in that
// order, bounded as Untrusted::bounded; and why the file counts as empty when
// it does (a missing file needs no reason). With `titles`, a session without
// a name is named by the title in its transcript, once there is one, and
// the transcripts of sessions no longer in the file are forgotten. Runs on
// the model's reader thread.
struct StatusRead {
    std::vector<Session> sessions;
    std::optional<std::string> failure;
    // A session that works or waits may still be named by its transcript.
    bool titlesAwaited = false;
};
StatusRead readStatus(const std::string& path, double now, Transcript::Titles* titles = nullptr);

// Names the sessions without a name by their transcripts' titles (see
// Transcript::Titles); whether one that works or waits may still be named.
bool nameByTitles(std::vector<Session>& sessions, Transcript::Titles& titles);

class PillModel : public QObject {
    Q_OBJECT
  public:
    using Services = PillModelServices;

    // At most this many sessions are shown: the main one and the first others.
    static constexpr std::size_t kMaxShown = Untrusted::kMaxSessions;

    explicit PillModel(Services services = {}, QObject* parent = nullptr);
    // Waits for a read that is under way.
    ~PillModel() override;

    // Published: each has a signal, fired when the value changes (nowChanged
    // on every reload pass).
    const std::optional<Session>& session() const { return session_; }
    const std::vector<Session>& others() const { return others_; }
    bool chipsOpen() const { return chipsOpen_; }
    std::int64_t chipsToken() const { return chipsToken_; }
    double now() const { return now_; }
    // Where a click on the main session goes, once found.
    const std::optional<Reach::Destination>& destination() const { return destination_; }

    // Not published.
    // The main session's id (its origin apart).
    std::optional<std::string> mainId() const;
    double launchedAt() const { return launchedAt_; }
    bool primed() const { return primed_; }
    bool chipTimerActive() const { return chipTimer_->isActive(); }
    // A read of the status file is under way on the reader thread; its result
    // comes with a pass of its own.
    bool reading() const { return reading_; }

    // Written by the pill views.
    std::vector<HitRect> hitRects;
    double pillWidth = 0;

    std::function<void()> onDone;   // each done alert while the glow is on
    std::function<void()> onReload; // end of every reload

    // First reload, then the repeating reload timer.
    void start();
    void reload();

    // `time`: the click's X server time (0: now).
    void click(std::uint32_t time = 0);
    // Goes to the main session's agent, as a click does, without dismissing.
    void goToAgent(std::uint32_t time = 0);
    // Finds where a click goes again when the last look is older than a
    // second (the pointer rests on the pill: what is live may have changed).
    void refreshDestination();
    void dismiss();
    void openChips();
    // Makes the session of this id and origin (empty: this machine) main.
    void pick(const std::string& id, const std::string& origin = {});
    void closeChips();

  signals:
    // `animated`: the change happened inside an animation along Motion::curve.
    void sessionChanged(bool animated);
    void othersChanged(bool animated);
    void chipsOpenChanged(bool animated);
    void chipsTokenChanged();
    void nowChanged();
    void destinationChanged();

  private:
    // A session is known by where it runs and its id there: a local id can
    // never stand for a remote session, whatever text it holds.
    using Key = std::pair<std::string, std::string>; // origin, id
    static Key keyOf(const Session& s) { return {s.origin, s.id}; }

    // Times are kept on the session's own clock (before correction), so a
    // remote whose clock difference changes raises nothing again.
    struct Seen {
        HUDState state;
        std::optional<double> endedAt;
    };

    void reloadPass(bool animated, bool lookAtFile = true);
    void readIfChanged();
    void lookForTitles();
    void apply(StatusRead read);
    std::vector<Session> consideredSessions();
    std::vector<Session> withoutGoneAgents(const std::vector<Session>& local);
    double ownClock(const Session& s, double t) const;
    void raiseAlerts(const std::vector<Session>& sessions);
    void setChipsOpen(bool open, bool animated);
    bool visible(const Session& s) const;
    void doneAlert(const Session& s);
    void needsAlert(const Session& s);
    void sound(const Session& s, bool done);
    void findDestination(bool again);
    PrefsData currentPrefs() const;

    Services services_;

    std::optional<Session> session_;
    std::vector<Session> others_;
    bool chipsOpen_ = false;
    std::int64_t chipsToken_ = 0;
    std::optional<Key> mainId_;
    QTimer* chipTimer_ = nullptr; // one-shot; owned, so it dies with the model
    double now_ = 0;
    double launchedAt_ = 0;
    std::map<Key, Seen> lastSeen_;
    std::map<Key, double> dismissed_;
    std::map<Key, double> hiddenRun_;
    QTimer* timer_ = nullptr; // the reload timer; owned likewise
    bool primed_ = false;

    // Where a click on the main session goes, and what it was found for: a
    // new main session, another place or state looks again.
    struct DestinationFor {
        Key key;
        std::optional<Place> place;
        HUDState state;
        bool operator==(const DestinationFor&) const = default;
    };
    std::optional<Reach::Destination> destination_;
    std::optional<DestinationFor> destinationFor_;
    std::uint64_t destinationToken_ = 0;
    double destinationAskedAt_ = -1e9;

    Files::ChangeCheck statusCheck_{/*followLinks=*/false};
    std::vector<Session> local_; // from the last read of the status file
    // Agents already judged gone, by session id: a process that has ended
    // never runs again under the same pid and start time, so a session that
    // still names it needs no further look at /proc.
    std::map<std::string, Liveness::ProcessId> goneAgents_;
    bool haveRead_ = false;
    bool reading_ = false;
    std::optional<std::string> lastFailure_; // logged once while it lasts
    // Used by the reader thread alone (one task at a time).
    Transcript::Titles titles_;
    bool titlesAwaited_ = false;
    double nextTitleLook_ = 0;
    QThreadPool reader_; // one thread: one read at a time

    // Of the remotes in this pass: their clock offsets and connections, and
    // which ones came with a connection this model had not seen yet.
    struct RemoteLink {
        double offset = 0;
        std::uint64_t connection = 0;
        double connectedAt = 0;
        bool fresh = false;
    };
    std::map<std::string, RemoteLink> remotes_;
};

} // namespace mw
