// SPDX-License-Identifier: MIT
#pragma once
// The links to the remote machines of the preferences, and what they report:
// per destination a state for the settings window, and the sessions of every
// live remote, ready to join the local ones in the model. The links, their ssh
// processes and the decoding of what arrives live on a thread of their own, so
// a remote that floods or sends huge lines never holds up the user interface;
// this object is used from the thread that made it. What a link finds reaches
// that thread as the remote's latest state: a newer one replaces one not yet
// taken, so nothing queues up however fast lines come, and the states are
// taken at most once per kTakeGap.
#include "core/Status.h"
#include "model/Prefs.h"
#include "model/Remote.h"
#include "platform/ssh/SshLink.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mw {

class RemoteLinks : public QObject {
    Q_OBJECT
  public:
    struct Status {
        ssh::Link::State state = ssh::Link::State::connecting;
        QString message; // the failure in words while failed
        int agents = 0;  // sessions in the remote's last line
        bool operator==(const Status&) const = default;
    };

    // The least time between two takes of the links' states: the remote's
    // own feed merges its changes over as long, so a change still shows at
    // once, and a flood costs this thread at most ten updates a second.
    static constexpr std::chrono::milliseconds kTakeGap{100};

    explicit RemoteLinks(ssh::LinkTiming timing = {}, QObject* parent = nullptr);
    ~RemoteLinks() override;

    // Follows this list: new destinations get a link, removed ones lose theirs
    // and their sessions at once. Duplicates count once.
    void setDestinations(const std::vector<std::string>& destinations);
    std::vector<std::string> destinations() const;
    // Takes the preferences' list now and after each change of it.
    void follow(Prefs& prefs);

    std::optional<Status> status(const std::string& destination) const;
    // The settings window's line: "Connected · 2 agents", "Connecting…", or
    // the failure.
    static QString statusLine(const Status& status);

    // The sessions of the remotes whose link is live, with local ids and
    // times on the local clock (see Remote::sessions). A remote's sessions go
    // when its link is judged dead, not before.
    std::vector<Session> sessions() const;
    // The same, per remote that has connected at least once, with what the
    // model needs for its alerts.
    std::vector<Remote::Batch> batches() const;

    // The ssh process of a destination's link; 0 when none runs (for tests).
    qint64 sshProcessId(const std::string& destination) const;

  signals:
    // A state or the sessions changed.
    void changed();

  private:
    class Endpoint;
    struct Mailbox;
    // What a link last reported.
    struct Report {
        Status status;
        Remote::Batch batch;
        qint64 pid = 0;
    };
    struct Entry {
        Endpoint* endpoint = nullptr; // lives on thread_
        std::uint64_t serial = 0;     // tells a link from an earlier one of the same name
        Report report;
    };
    // Takes the waiting reports (or, sooner than kTakeGap after the last
    // take, sets the timer for it).
    void take();

    ssh::LinkTiming timing_;
    std::unique_ptr<Mailbox> mailbox_;
    QTimer takeTimer_;
    QElapsedTimer lastTake_;
    QThread thread_;
    std::map<std::string, Entry> entries_;
    std::uint64_t serial_ = 0;
};

} // namespace mw
