// SPDX-License-Identifier: MIT
#include "model/RemoteLinks.h"

#include "model/Remote.h"

#include <QMetaObject>
#include <QPointer>
#include <atomic>

namespace mw {

// One destination on the links' thread: its link, the decoding of its lines,
// and the clock difference it measured, kept across reconnections.
class RemoteLinks::Endpoint : public QObject {
  public:
    Endpoint(RemoteLinks* owner, std::string destination, std::uint64_t serial,
             ssh::LinkTiming timing)
        : owner_(owner), destination_(std::move(destination)), serial_(serial),
          link_(QString::fromStdString(destination_), timing, this) {
        connect(&link_, &ssh::Link::stateChanged, this, &Endpoint::linkChanged);
        connect(&link_, &ssh::Link::lineReceived, this, &Endpoint::line);
    }

    void start() {
        link_.start();
        linkChanged();
    }

  private:
    void linkChanged() {
        if (link_.state() != ssh::Link::State::connected) {
            // A link judged dead takes its sessions with it.
            sessions_.clear();
            status_ = {link_.state(), link_.message(), 0};
        }
        send();
    }

    void line(const QByteArray& bytes) {
        const double receivedAt = nowSeconds();
        const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        const QString host = ssh::Link::hostOf(QString::fromStdString(destination_));
        auto decoded = decodeStatusLine(text);
        if (!decoded) {
            // All or nothing: a line that does not decode shows nothing.
            sessions_.clear();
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
            offset_ = Remote::clockOffset(offset_, decoded->now, receivedAt);
            sessions_ = Remote::sessions(*decoded, destination_, *offset_);
            status_ = {
                ssh::Link::State::connected, {}, static_cast<int>(decoded->status.sessions.size())};
        }
        send();
    }

    void send() {
        QMetaObject::invokeMethod(
            owner_,
            [owner = owner_, serial = serial_, status = status_,
             batch = Remote::Batch{destination_, connection_, connectedAt_, offset_.value_or(0),
                                   sessions_},
             pid = link_.sshProcessId()]() mutable {
                const std::string destination = batch.destination;
                owner->publish(destination, serial, std::move(status), std::move(batch), pid);
            },
            Qt::QueuedConnection);
    }

    RemoteLinks* owner_;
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
    : QObject(parent), timing_(timing) {
    thread_.setObjectName(QStringLiteral("remote links"));
    thread_.start();
}

RemoteLinks::~RemoteLinks() {
    setDestinations({});
    thread_.quit();
    thread_.wait();
}

void RemoteLinks::setDestinations(const std::vector<std::string>& destinations) {
    std::map<std::string, Entry> kept;
    bool removed = false;
    for (const auto& d : destinations) {
        if (kept.count(d)) continue;
        if (auto it = entries_.find(d); it != entries_.end()) {
            kept.insert(entries_.extract(it));
            continue;
        }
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
    if (it == entries_.end()) return std::nullopt;
    return it->second.status;
}

QString RemoteLinks::statusLine(const Status& status) {
    switch (status.state) {
    case ssh::Link::State::connecting:
        return QStringLiteral("Connecting\u2026");
    case ssh::Link::State::connected:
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
        out.insert(out.end(), entry.batch.sessions.begin(), entry.batch.sessions.end());
    return out;
}

std::vector<Remote::Batch> RemoteLinks::batches() const {
    std::vector<Remote::Batch> out;
    for (const auto& [d, entry] : entries_)
        if (entry.batch.connection != 0) out.push_back(entry.batch);
    return out;
}

qint64 RemoteLinks::sshProcessId(const std::string& destination) const {
    auto it = entries_.find(destination);
    return it == entries_.end() ? 0 : it->second.pid;
}

void RemoteLinks::publish(const std::string& destination, std::uint64_t serial, Status status,
                          Remote::Batch batch, qint64 pid) {
    auto it = entries_.find(destination);
    if (it == entries_.end() || it->second.serial != serial) return; // removed meanwhile
    Entry& entry = it->second;
    entry.pid = pid;
    if (entry.status == status && entry.batch == batch) return;
    entry.status = std::move(status);
    entry.batch = std::move(batch);
    emit changed();
}

} // namespace mw
