// SPDX-License-Identifier: MIT
#include "model/RemoteLinks.h"

#include "model/Remote.h"

#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <mutex>

namespace mw {

// Where the links' thread leaves each link's latest report for the owner's
// thread: one per link, replaced while it waits, and one call of take()
// posted at a time, so nothing piles up in the owner's event queue.
struct RemoteLinks::Mailbox {
    // The destination travels along because take() finds the entry by it and then compares the
    // serial.
    struct Waiting {
        std::string destination;
        Report report;
    };
    // Guards both members below, which the links' thread writes and the owner's thread empties.
    std::mutex mutex;
    std::map<std::uint64_t, Waiting> waiting; // by the link's serial
    // Stays true from the first report until take() empties the map, also while take() is putting
    // itself off, so later reports replace waiting ones without posting again.
    bool posted = false;
};

// One destination on the links' thread: its link, the decoding of its lines,
// and the clock difference it measured, kept across reconnections.
class RemoteLinks::Endpoint : public QObject {
  public:
    // The link is made a child of the endpoint, so moveToThread takes it along to the links'
    // thread.
    Endpoint(RemoteLinks* owner, std::string destination, std::uint64_t serial,
             ssh::LinkTiming timing)
        : owner_(owner), destination_(std::move(destination)), serial_(serial),
          link_(QString::fromStdString(destination_), timing, this) {
        connect(&link_, &ssh::Link::stateChanged, this, &Endpoint::linkChanged);
        connect(&link_, &ssh::Link::lineReceived, this, &Endpoint::line);
    }

    void start() {
        link_.start();
        // Reports the state right after starting, without relying on the link to signal a change.
        linkChanged();
    }

  private:
    void linkChanged() {
        // Being connected leaves status_ as it was until a line decodes. line() depends on that:
        // the old state is how it recognises the first good line of a connection. The report is
        // still sent, as it carries the ssh process id.
        if (link_.state() != ssh::Link::State::connected) {
            // A link judged dead takes its sessions with it.
            sessions_.clear();
            status_ = {link_.state(), link_.message(), 0};
        }
        send();
    }

    void line(const QByteArray& bytes) {
        // Taken before decoding, so the time spent on that does not enter the clock difference.
        const double receivedAt = nowSeconds();
        const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        const QString host = ssh::Link::hostOf(QString::fromStdString(destination_));
        auto decoded = decodeStatusLine(text);
        if (!decoded) {
            // All or nothing: a line that does not decode shows nothing.
            sessions_.clear();
            // The failed state also means that the next good line counts as a new connection, even
            // if the link itself never dropped.
            status_ = {ssh::Link::State::failed,
                       text.rfind("Usage: mothwatch", 0) == 0
                           ? QStringLiteral("mothwatch on %1 is too old: update it").arg(host)
                           : QStringLiteral("%1 sent a status Mothwatch can't read").arg(host),
                       0};
        } else {
            // The first good line of a connection starts a new one for the
            // model's alerts.
            if (status_.state != ssh::Link::State::connected) {
                connection_ = ++connections;
                connectedAt_ = receivedAt;
            }
            // The offset has to be settled first, since the sessions' times are moved by it. The
            // previous one is passed in to keep the times steady from line to line.
            offset_ = Remote::clockOffset(offset_, decoded->now, receivedAt);
            sessions_ = Remote::sessions(*decoded, destination_, *offset_);
            // Counts all the sessions the line held, before Remote::sessions applies its cap.
            status_ = {
                ssh::Link::State::connected, {}, static_cast<int>(decoded->status.sessions.size())};
        }
        send();
    }

    void send() {
        Report report{
            status_,
            Remote::Batch{destination_, connection_, connectedAt_, offset_.value_or(0), sessions_},
            link_.sshProcessId()};
        Mailbox& mailbox = *owner_->mailbox_;
        bool post = false;
        {
            const std::lock_guard lock(mailbox.mutex);
            mailbox.waiting.insert_or_assign(serial_,
                                             Mailbox::Waiting{destination_, std::move(report)});
            // The exchange gives the old value, so only the report that finds no call pending
            // posts one.
            post = !std::exchange(mailbox.posted, true);
        }
        // Posted after the lock is released. The queued call runs take() on the owner's thread.
        if (post)
            QMetaObject::invokeMethod(
                owner_, [owner = owner_] { owner->take(); }, Qt::QueuedConnection);
    }

    // Stays valid because the owner's destructor deletes the endpoints before the rest of it goes.
    RemoteLinks* owner_;
    // Must be declared before link_, which is constructed from it.
    std::string destination_;
    std::uint64_t serial_;
    ssh::Link link_;
    Status status_;
    std::vector<Session> sessions_;
    std::optional<double> offset_;
    std::uint64_t connection_ = 0;
    double connectedAt_ = 0;
    // Numbers connections across all links, so a destination removed and
    // added again never repeats one.
    static inline std::atomic<std::uint64_t> connections{0};
};

RemoteLinks::RemoteLinks(ssh::LinkTiming timing, QObject* parent)
    : QObject(parent), timing_(timing), mailbox_(std::make_unique<Mailbox>()), takeTimer_(this) {
    takeTimer_.setSingleShot(true);
    connect(&takeTimer_, &QTimer::timeout, this, &RemoteLinks::take);
    thread_.setObjectName(QStringLiteral("remote links"));
    thread_.start();
}

RemoteLinks::~RemoteLinks() {
    // Has to come before quit(): the endpoints are deleted by blocking calls into the thread,
    // which would wait forever once its event loop had ended.
    setDestinations({});
    thread_.quit();
    thread_.wait();
}

void RemoteLinks::setDestinations(const std::vector<std::string>& destinations) {
    std::map<std::string, Entry> kept;
    bool removed = false;
    for (const auto& d : destinations) {
        // A destination listed twice gets one link.
        if (kept.count(d)) continue;
        if (auto it = entries_.find(d); it != entries_.end()) {
            // Moves the entry with its endpoint and last report, so a destination that stays keeps
            // its connection. What is left in entries_ afterwards is what was removed.
            kept.insert(entries_.extract(it));
            continue;
        }
        // Made without a parent, as Qt does not move an object that has one to another thread. The
        // new serial sets it apart from an earlier endpoint of the same destination.
        auto* endpoint = new Endpoint(this, d, ++serial_, timing_);
        endpoint->moveToThread(&thread_);
        QMetaObject::invokeMethod(
            endpoint, [endpoint] { endpoint->start(); }, Qt::QueuedConnection);
        kept[d].endpoint = endpoint;
        kept[d].serial = serial_;
    }
    for (auto& [d, entry] : entries_) {
        // Ends its ssh on its own thread; waits, so nothing of it is left.
        QMetaObject::invokeMethod(
            entry.endpoint, [e = entry.endpoint] { delete e; }, Qt::BlockingQueuedConnection);
        removed = true;
    }
    entries_ = std::move(kept);
    // Emitted once the new entries are in place, so listeners read the new set. Additions alone
    // emit nothing here; their first report does that through take().
    if (removed) emit changed();
}

void RemoteLinks::follow(Prefs& prefs) {
    setDestinations(prefs.data().remotes);
    connect(&prefs, &Prefs::dataChanged, this,
            [this, &prefs] { setDestinations(prefs.data().remotes); });
}

std::vector<std::string> RemoteLinks::destinations() const {
    std::vector<std::string> out;
    for (const auto& [d, entry] : entries_)
        out.push_back(d);
    return out;
}

std::optional<RemoteLinks::Status> RemoteLinks::status(const std::string& destination) const {
    auto it = entries_.find(destination);
    // Empty means not followed. A followed destination gives the status last taken from the
    // mailbox.
    if (it == entries_.end()) return std::nullopt;
    return it->second.report.status;
}

QString RemoteLinks::statusLine(const Status& status) {
    switch (status.state) {
    case ssh::Link::State::connecting:
        return QStringLiteral("Connecting\u2026");
    case ssh::Link::State::connected:
        // One agent reads "Connected · 1 agent", none reads "0 agents".
        return QStringLiteral("Connected \u00B7 %1 %2")
            .arg(status.agents)
            .arg(status.agents == 1 ? QStringLiteral("agent") : QStringLiteral("agents"));
    case ssh::Link::State::failed:
        return status.message;
    }
    return {};
}

std::vector<Session> RemoteLinks::sessions() const {
    std::vector<Session> out;
    for (const auto& [d, entry] : entries_)
        out.insert(out.end(), entry.report.batch.sessions.begin(),
                   entry.report.batch.sessions.end());
    return out;
}

std::vector<Remote::Batch> RemoteLinks::batches() const {
    std::vector<Remote::Batch> out;
    for (const auto& [d, entry] : entries_)
        if (entry.report.batch.connection != 0) out.push_back(entry.report.batch);
    return out;
}

qint64 RemoteLinks::sshProcessId(const std::string& destination) const {
    auto it = entries_.find(destination);
    // 0 stands for a destination that is not followed.
    return it == entries_.end() ? 0 : it->second.report.pid;
}

void RemoteLinks::take() {
    // Calls closer together than kTakeGap are put off, not dropped: with a gap of 100 ms, a call
    // 40 ms after the last one starts the timer for the remaining 60. The reports stay in the
    // mailbox meanwhile.
    if (lastTake_.isValid() && lastTake_.elapsed() < kTakeGap.count()) {
        if (!takeTimer_.isActive())
            takeTimer_.start(kTakeGap - std::chrono::milliseconds(lastTake_.elapsed()));
        return;
    }
    lastTake_.start();
    std::map<std::uint64_t, Mailbox::Waiting> waiting;
    {
        const std::lock_guard lock(mailbox_->mutex);
        // Swapping keeps the lock short. The flag must be cleared under the same lock: cleared
        // later, a report arriving in between would wait with no call posted for it.
        waiting.swap(mailbox_->waiting);
        mailbox_->posted = false;
    }
    bool news = false;
    for (auto& [serial, w] : waiting) {
        auto it = entries_.find(w.destination);
        // The serial catches a destination removed and added again, whose old endpoint may have
        // left a report.
        if (it == entries_.end() || it->second.serial != serial) continue; // removed meanwhile
        Report& report = it->second.report;
        // Updated before the comparison, so a new process id is stored even when nothing else
        // changed, and by itself emits no signal.
        report.pid = w.report.pid;
        if (report.status == w.report.status && report.batch == w.report.batch) continue;
        report = std::move(w.report);
        news = true;
    }
    // One signal covers all the reports taken together.
    if (news) emit changed();
}

} // namespace mw
