// SPDX-License-Identifier: MIT
#include "model/PillModel.h"

#include "core/JsonInput.h"

#include <QMetaObject>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>

namespace mw {

namespace Motion {

namespace {
// Control points of the cubic timing curve; the end points are (0,0), (1,1).
constexpr double x1 = 0.16, y1 = 1.0, x2 = 0.3, y2 = 1.0;

double bezier(double s, double p1, double p2) {
    const double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
}
double bezierSlope(double s, double p1, double p2) {
    const double u = 1 - s;
    return 3 * u * u * p1 + 6 * u * s * (p2 - p1) + 3 * s * s * (1 - p2);
}
} // namespace

double curve(double t) {
    if (!(t > 0)) return 0;
    if (t >= 1) return 1;
    // x(s) is increasing on [0,1] (both control x's lie in [0,1]); find s with
    // x(s) = t by Newton's method, falling back to bisection where the slope
    // is flat or Newton leaves the bracket.
    double lo = 0, hi = 1, s = t;
    for (int i = 0; i < 50; ++i) {
        const double err = bezier(s, x1, x2) - t;
        if (std::fabs(err) < 1e-12) break;
        if (err > 0)
            hi = s;
        else
            lo = s;
        const double slope = bezierSlope(s, x1, x2);
        double next = slope > 1e-9 ? s - err / slope : (lo + hi) / 2;
        if (!(next > lo && next < hi)) next = (lo + hi) / 2;
        s = next;
    }
    return bezier(s, y1, y2);
}

} // namespace Motion

namespace {

// The visibility windows: a working or waiting session shows for an hour
// after its last update, a finished one for ten minutes after its end. Once
// out of its window a session stays out until the file changes.
bool withinWindow(const Session& s, double now) {
    switch (s.state) {
    case HUDState::working:
    case HUDState::needs:
        return now - s.updatedAt < 3600;
    case HUDState::done:
        return now - (s.endedAt ? *s.endedAt : s.updatedAt) < 600;
    }
    return false;
}

} // namespace

StatusRead readStatus(const std::string& path, double now, Transcript::Titles* titles) {
    StatusRead out;
    std::optional<StatusFile> file;
    {
        auto bytes = Files::readDataFile(path, JsonInput::kPadding);
        if (!bytes) {
            if (bytes.error().code != ENOENT)
                out.failure = "status: " + path + " counts as empty: " + bytes.error().message;
            return out;
        }
        file = decodeStatus(bytes->view(), bytes->size() + bytes->padding());
    }
    if (!file) {
        out.failure = "status: " + path + " counts as empty: it does not decode";
        return out;
    }
    for (const Session* s :
         Untrusted::firstInOrder(file->sessions, Untrusted::kMaxSessions,
                                 [now](const Session& s) { return withinWindow(s, now); }))
        out.sessions.push_back(Untrusted::bounded(*s));
    if (titles) {
        std::set<std::string> transcripts;
        for (const auto& [id, s] : file->sessions)
            if (s.transcript) transcripts.insert(*s.transcript);
        titles->keepOnly(transcripts);
        out.titlesAwaited = nameByTitles(out.sessions, *titles);
    }
    return out;
}

bool nameByTitles(std::vector<Session>& sessions, Transcript::Titles& titles) {
    bool awaited = false;
    for (Session& s : sessions) {
        if (s.name || !s.transcript) continue;
        if (auto title = titles.title(*s.transcript))
            s.name = Untrusted::cleanText(*title, Untrusted::kNameChars);
        else if (s.state != HUDState::done && titles.awaited(*s.transcript))
            awaited = true;
    }
    return awaited;
}

PillModel::PillModel(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    if (!services_.clock) services_.clock = nowSeconds;
    if (!services_.prefs) services_.prefs = [] { return Prefs::shared().data(); };
    if (!services_.reloadLook) services_.reloadLook = [] { Look::shared().reload(); };
    if (!services_.statusPath) services_.statusPath = [] { return Paths::status(); };
    if (services_.transcripts.empty()) services_.transcripts = Transcript::projectsDir();
    titles_ = Transcript::Titles(services_.transcripts);
    now_ = services_.clock();
    launchedAt_ = now_;

    // Both timers are children of the model: they die with it, so a tick can
    // never reach a model that is gone.
    timer_ = new QTimer(this);
    timer_->setInterval(services_.reloadIntervalMs);
    connect(timer_, &QTimer::timeout, this, &PillModel::reload);
    chipTimer_ = new QTimer(this);
    chipTimer_->setSingleShot(true);
    chipTimer_->setInterval(services_.chipIntervalMs);
    connect(chipTimer_, &QTimer::timeout, this, &PillModel::closeChips);
    reader_.setMaxThreadCount(1);
}

PillModel::~PillModel() {
    // The reader posts its result to the model: let it finish first.
    reader_.waitForDone();
}

void PillModel::start() {
    reload();
    timer_->start();
}

void PillModel::reload() {
    reloadPass(false);
}

PrefsData PillModel::currentPrefs() const {
    return services_.prefs();
}

void PillModel::doneAlert(const Session& s) {
    sound(s, true);
    // The glow shows whatever the desktop says: it is no sound.
    if (currentPrefs().glow && onDone) onDone();
}

void PillModel::needsAlert(const Session& s) {
    sound(s, false);
}

void PillModel::sound(const Session& s, bool done) {
    const PrefsData prefs = currentPrefs();
    if (!(done ? prefs.doneSound : prefs.needsSound)) return;
    auto play = [this, done] {
        const auto& player = done ? services_.playDone : services_.playNeeds;
        if (player) player();
    };
    if (!services_.surroundings) {
        play();
        return;
    }
    services_.surroundings(Reach::whereOf(s), [this, done, play](const Reach::Surroundings& now) {
        const PrefsData latest = currentPrefs();
        if (Reach::audible(latest, now)) {
            play();
            return;
        }
        const bool dnd = latest.silentInDoNotDisturb && now.doNotDisturb == true;
        mwLog(std::string(done ? "chime" : "ping") + " kept quiet: " +
              (dnd ? "Do Not Disturb is on" : "the agent's terminal is in front"));
    });
}

void PillModel::findDestination(bool again) {
    if (!session_) {
        destinationFor_.reset();
        if (destination_) {
            destination_.reset();
            emit destinationChanged();
        }
        return;
    }
    const DestinationFor wanted{keyOf(*session_), session_->place, session_->state};
    if (!again && destinationFor_ == wanted) return;
    // Another session's destination is no guess for this one.
    if (destinationFor_ && destinationFor_->key != wanted.key && destination_) {
        destination_.reset();
        emit destinationChanged();
    }
    destinationFor_ = wanted;
    if (!services_.findDestination) return;
    destinationAskedAt_ = services_.clock();
    const std::uint64_t token = ++destinationToken_;
    services_.findDestination(Reach::whereOf(*session_),
                              [this, token](const Reach::Destination& found) {
                                  // Only the answer to the latest question counts.
                                  if (token != destinationToken_ || destination_ == found) return;
                                  destination_ = found;
                                  emit destinationChanged();
                              });
}

void PillModel::refreshDestination() {
    if (services_.clock() - destinationAskedAt_ >= 1.0) findDestination(true);
}

double PillModel::ownClock(const Session& s, double t) const {
    if (s.origin.empty()) return t;
    auto remote = remotes_.find(s.origin);
    return remote == remotes_.end() ? t : t - remote->second.offset;
}

bool PillModel::visible(const Session& s) const {
    if (s.state == HUDState::working) {
        auto hidden = hiddenRun_.find(keyOf(s));
        if (hidden != hiddenRun_.end() && hidden->second == ownClock(s, s.startedAt)) return false;
    }
    if (s.state == HUDState::done && s.endedAt) {
        auto gone = dismissed_.find(keyOf(s));
        if (gone != dismissed_.end() && gone->second == ownClock(s, *s.endedAt)) return false;
    }
    return withinWindow(s, now_);
}

void PillModel::readIfChanged() {
    if (reading_) return; // one read at a time; the next pass looks again
    const std::string path = services_.statusPath();
    if (!statusCheck_.changed(path)) return lookForTitles();
    statusCheck_.noteRead();
    const double now = now_;
    if (services_.readInPass) {
        apply(readStatus(path, now, &titles_));
        return;
    }
    reading_ = true;
    reader_.start([this, path, now] {
        StatusRead read = readStatus(path, now, &titles_);
        QMetaObject::invokeMethod(
            this,
            [this, read = std::move(read)]() mutable {
                reading_ = false;
                apply(std::move(read));
                reloadPass(false, /*lookAtFile=*/false);
            },
            Qt::QueuedConnection);
    });
}

// An agent writes its title into the transcript, which no hook announces:
// while a session that works or waits may still be named so, its transcript
// is looked at once a second, also when the status file stays the same.
void PillModel::lookForTitles() {
    if (!titlesAwaited_ || now_ < nextTitleLook_) return;
    nextTitleLook_ = now_ + 1;
    std::vector<Session> unnamed;
    for (const Session& s : local_)
        if (!s.name && s.transcript && s.state != HUDState::done) unnamed.push_back(s);
    auto named = [this](std::vector<Session> sessions) {
        for (const Session& n : sessions)
            for (Session& s : local_)
                if (s.id == n.id && s.transcript == n.transcript && !s.name) s.name = n.name;
    };
    if (services_.readInPass) {
        titlesAwaited_ = nameByTitles(unnamed, titles_);
        return named(std::move(unnamed));
    }
    reading_ = true;
    reader_.start([this, unnamed = std::move(unnamed), named]() mutable {
        const bool awaited = nameByTitles(unnamed, titles_);
        QMetaObject::invokeMethod(
            this,
            [this, unnamed = std::move(unnamed), named, awaited]() mutable {
                reading_ = false;
                named(std::move(unnamed));
                titlesAwaited_ = awaited;
                reloadPass(false, /*lookAtFile=*/false);
            },
            Qt::QueuedConnection);
    });
}

void PillModel::apply(StatusRead read) {
    local_ = std::move(read.sessions);
    // The read looked at the transcripts just now.
    titlesAwaited_ = read.titlesAwaited;
    nextTitleLook_ = now_ + 1;
    // Forget the agents of sessions the file no longer holds.
    std::erase_if(goneAgents_, [this](const auto& gone) {
        return std::none_of(local_.begin(), local_.end(),
                            [&](const Session& s) { return s.id == gone.first; });
    });
    haveRead_ = true;
    if (read.failure && read.failure != lastFailure_) mwLog(*read.failure);
    lastFailure_ = std::move(read.failure);
}

std::vector<Session> PillModel::withoutGoneAgents(const std::vector<Session>& local) {
    std::vector<Session> out;
    out.reserve(local.size());
    for (const Session& s : local) {
        const auto agent = judgedByAgent(s) ? recordedAgent(s) : std::nullopt;
        if (agent) {
            auto gone = goneAgents_.find(s.id);
            if (gone != goneAgents_.end() && gone->second == *agent) continue;
            if (Liveness::check(*agent) == Liveness::Verdict::gone) {
                goneAgents_[s.id] = *agent;
                continue;
            }
        }
        out.push_back(s);
    }
    return out;
}

std::vector<Session> PillModel::consideredSessions() {
    // The sessions of the status file as last read, less those whose agent
    // this machine's process table knows to be gone, looked at on every pass
    // since an agent can die without a word; then those of the live remotes,
    // never judged by this machine's process table (their feed leaves out
    // its own gone agents). All before the alerts and the choice of what
    // shows.
    std::vector<Session> out = withoutGoneAgents(local_);
    std::map<std::string, RemoteLink> remotes;
    if (services_.remoteSessions)
        for (Remote::Batch& batch : services_.remoteSessions()) {
            auto known = remotes_.find(batch.destination);
            remotes[batch.destination] = {batch.offset, batch.connection, batch.connectedAt,
                                          known == remotes_.end() ||
                                              known->second.connection != batch.connection};
            for (Session& s : batch.sessions) {
                // The origin is what keeps it apart from the local sessions.
                s.origin = batch.destination;
                out.push_back(std::move(s));
            }
        }
    remotes_ = std::move(remotes);
    return out;
}

void PillModel::raiseAlerts(const std::vector<Session>& sessions) {
    for (const Session& s : sessions) {
        const Key key = keyOf(s);
        std::optional<double> endedAt;
        if (s.endedAt) endedAt = ownClock(s, *s.endedAt);
        // Since when the session could have been watched: the launch, or for
        // a remote the connection that brought it.
        double watchedSince = launchedAt_;
        bool fresh = false;
        if (auto link = remotes_.find(s.origin); link != remotes_.end()) {
            watchedSince = link->second.connectedAt;
            fresh = link->second.fresh;
        }
        HUDState previousState;
        std::optional<double> previousEnd;
        if (auto seen = lastSeen_.find(key); seen != lastSeen_.end() && !fresh) {
            previousState = seen->second.state;
            previousEnd = seen->second.endedAt;
        } else if (fresh) {
            // A link that (re)connected brings what its remote already had:
            // taken as it is, like the sessions found at launch, so a
            // connection never sets off a burst of alerts.
            previousState = s.state;
            previousEnd = endedAt;
        } else {
            // Unseen: one that started after launch (or after its link
            // connected) counts as having worked until now; an older one is
            // taken as it is, so it raises nothing.
            previousState = s.startedAt > watchedSince ? HUDState::working : s.state;
        }
        if (primed_) {
            if (s.state == HUDState::done) {
                // A run the user stopped ends quietly: they know already.
                if (!s.stopped && (previousState != HUDState::done || previousEnd != endedAt))
                    doneAlert(s);
            } else if (s.state == HUDState::needs && previousState != HUDState::needs) {
                needsAlert(s);
            }
        }
        lastSeen_[key] = Seen{s.state, endedAt};
    }
    // Primed by the first pass that knows what the file holds.
    if (haveRead_) primed_ = true;
}

void PillModel::reloadPass(bool animated, bool lookAtFile) {
    now_ = services_.clock();
    services_.reloadLook();
    if (lookAtFile) readIfChanged();

    const std::vector<Session> considered = consideredSessions();
    raiseAlerts(considered);

    std::vector<Session> shown;
    for (const Session& s : considered)
        if (visible(s)) shown.push_back(s);
    std::stable_sort(shown.begin(), shown.end(), attentionBefore);

    // A main session stays main while it is visible.
    const Session* main = nullptr;
    if (mainId_)
        for (const auto& s : shown)
            if (keyOf(s) == *mainId_) {
                main = &s;
                break;
            }
    if (!main && !shown.empty()) main = &shown.front();
    if (main)
        mainId_ = keyOf(*main);
    else
        mainId_.reset();

    bool sessionDiffers = main ? !(session_ && *session_ == *main) : session_.has_value();
    if (sessionDiffers) session_ = main ? std::optional<Session>(*main) : std::nullopt;

    // The others: the first in order after the main session, up to the cap.
    std::vector<Session> rest;
    rest.reserve(std::min(shown.size(), kMaxShown));
    for (const auto& s : shown)
        if ((!main || keyOf(s) != keyOf(*main)) && rest.size() + 1 < kMaxShown) rest.push_back(s);
    std::stable_sort(rest.begin(), rest.end(), [](const Session& a, const Session& b) {
        if (a.startedAt != b.startedAt) return a.startedAt < b.startedAt;
        return keyOf(a) < keyOf(b);
    });
    const bool othersDiffer = rest != others_;
    if (othersDiffer) others_ = std::move(rest);

    findDestination(false);

    // Observers see the finished pass, whatever signal they listen to.
    emit nowChanged();
    if (sessionDiffers) emit sessionChanged(animated);
    if (othersDiffer) emit othersChanged(animated);

    if (others_.empty() && chipsOpen_) {
        chipTimer_->stop();
        setChipsOpen(false, true);
    }

    if (onReload) onReload();
}

void PillModel::setChipsOpen(bool open, bool animated) {
    if (chipsOpen_ == open) return;
    chipsOpen_ = open;
    emit chipsOpenChanged(animated);
}

void PillModel::click(std::uint32_t time) {
    if (!session_) return;
    // Where it runs is taken before a done session leaves the pill.
    const Reach::Where where = Reach::whereOf(*session_);
    if (session_->state == HUDState::done) dismiss();
    if (services_.goToAgent)
        services_.goToAgent(where, time);
    else if (services_.openDesktopApp)
        services_.openDesktopApp();
}

void PillModel::goToAgent(std::uint32_t time) {
    if (!session_) return;
    if (services_.goToAgent)
        services_.goToAgent(Reach::whereOf(*session_), time);
    else if (services_.openDesktopApp)
        services_.openDesktopApp();
}

void PillModel::dismiss() {
    if (!session_) return;
    if (session_->state == HUDState::done && session_->endedAt)
        dismissed_[keyOf(*session_)] = ownClock(*session_, *session_->endedAt);
    else
        hiddenRun_[keyOf(*session_)] = ownClock(*session_, session_->startedAt);
    reloadPass(false);
}

void PillModel::openChips() {
    mwLog("bars clicked, " + std::to_string(others_.size()) + " other agents");
    if (others_.empty()) return;
    setChipsOpen(true, true);
    ++chipsToken_;
    emit chipsTokenChanged();
    chipTimer_->start(services_.chipIntervalMs); // restarts a running countdown
}

std::optional<std::string> PillModel::mainId() const {
    if (!mainId_) return std::nullopt;
    return mainId_->second;
}

void PillModel::pick(const std::string& id, const std::string& origin) {
    mwLog("chip clicked: " + Untrusted::cleanText(id, Untrusted::kTextChars));
    mainId_ = Key{origin, id};
    closeChips();
    reloadPass(true);
}

void PillModel::closeChips() {
    chipTimer_->stop();
    setChipsOpen(false, true);
}

} // namespace mw
