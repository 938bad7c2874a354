// SPDX-License-Identifier: MIT
#include "core/Store.h"

#include "core/JsonInput.h"
#include "core/StatusJson.h"
#include "platform/posix/Descriptor.h"
#include "platform/posix/Files.h"
#include "platform/posix/Signals.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <variant>
#include <vector>

namespace mw {

std::optional<StatusFile> decodeStatus(std::string_view bytes, std::size_t readable) {
    JsonInput::Reader reader;
    if (!StatusJson::open(reader, bytes, readable)) return std::nullopt;
    auto view = StatusJson::read(reader);
    if (!view) return std::nullopt;
    StatusFile status;
    for (const auto& [key, session] : view->sessions)
        status.sessions.emplace_hint(status.sessions.end(), key.text,
                                     StatusJson::toSession(session));
    return status;
}

std::optional<StatusLine> decodeStatusLine(std::string_view bytes) {
    JsonInput::Reader reader;
    if (!StatusJson::open(reader, bytes, 0)) return std::nullopt;
    StatusLine line;
    auto view = StatusJson::read(reader, &line);
    if (!view) return std::nullopt;
    for (const auto& [key, session] : view->sessions)
        line.status.sessions.emplace_hint(line.status.sessions.end(), key.text,
                                          StatusJson::toSession(session));
    return line;
}

std::string encodeStatusLine(const StatusLine& line) {
    StatusJson::Writer writer(64 + line.status.sessions.size() * 400);
    for (const auto& [key, session] : line.status.sessions)
        writer.add(key, session);
    return writer.finishLine(line.now, line.host);
}

std::string encodeStatus(const StatusFile& status) {
    StatusJson::Writer writer(64 + status.sessions.size() * 400);
    for (const auto& [key, session] : status.sessions)
        writer.add(key, session);
    return writer.finish();
}

namespace Store {

std::string Room::describe() const {
    std::string words;
    auto count = [](std::size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    if (sessions) words = count(sessions, "session", "sessions") + " (the oldest finished first)";
    if (tasks) {
        if (!words.empty()) words += " and ";
        words += count(tasks, "task", "tasks") + " (the oldest of the largest sessions)";
    }
    return words;
}

Room makeRoom(StatusFile& status, std::size_t limit) {
    // A session's share of the file: its key and object, and the comma
    // between it and another (so the file is the frame, less one comma).
    constexpr std::size_t kFrame = std::string_view("{\"sessions\":{}}").size() - 1;
    auto share = [](const std::string& key, const Session& session) {
        StatusJson::Writer writer(0);
        const std::size_t empty = writer.size();
        writer.add(key, session);
        return writer.size() - empty + 1;
    };
    std::map<std::string, std::size_t> shares;
    std::size_t total = kFrame;
    for (const auto& [key, session] : status.sessions)
        total += shares[key] = share(key, session);
    Room room;
    auto leaveOut = [&](const std::string& key) {
        total -= shares.at(key);
        shares.erase(key);
        status.sessions.erase(key);
        ++room.sessions;
    };
    if (status.sessions.empty()) return room;
    // The least recently updated first; only finished ones unless `any`.
    auto oldestSessions = [&](bool any) {
        std::vector<std::pair<double, std::string>> order;
        for (const auto& [key, session] : status.sessions)
            if (any || session.state == HUDState::done) order.emplace_back(session.updatedAt, key);
        std::sort(order.begin(), order.end());
        for (const auto& [updatedAt, key] : order) {
            if (total <= limit) return;
            leaveOut(key);
        }
    };
    if (total > limit) oldestSessions(false);
    while (total > limit) {
        auto largest = shares.end();
        for (auto it = shares.begin(); it != shares.end(); ++it) {
            const Session& s = status.sessions.at(it->first);
            if (s.tasks && !s.tasks->empty() &&
                (largest == shares.end() || it->second > largest->second))
                largest = it;
        }
        if (largest == shares.end()) break;
        Session& s = status.sessions.at(largest->first);
        // The oldest tasks: those the order does not list, then the order's.
        std::vector<std::string> oldest, listed;
        std::set<std::string> inOrder;
        if (s.taskOrder)
            for (const auto& id : *s.taskOrder)
                if (s.tasks->count(id) && inOrder.insert(id).second) listed.push_back(id);
        for (const auto& [id, task] : *s.tasks)
            if (!inOrder.count(id)) oldest.push_back(id);
        oldest.insert(oldest.end(), listed.begin(), listed.end());
        // Enough of them for the excess, by their texts (then measured again).
        const std::size_t excess = total - limit;
        std::size_t freed = 0;
        std::set<std::string> dropped;
        for (const auto& id : oldest) {
            if (freed >= excess) break;
            const TaskItem& task = s.tasks->at(id);
            freed += 2 * id.size() + task.title.size() + task.status.size() + 32;
            s.tasks->erase(id);
            dropped.insert(id);
            ++room.tasks;
        }
        if (s.taskOrder)
            std::erase_if(*s.taskOrder, [&](const std::string& id) { return dropped.count(id); });
        recount(s);
        total -= largest->second;
        total += largest->second = share(largest->first, s);
    }
    if (total > limit) oldestSessions(true);
    return room;
}

namespace {

bool fresh(double updatedAt, double cutoff) {
    return updatedAt > cutoff;
}

// The file's bytes for `status`, within kMaxFileBytes: what had to be left
// out for that is told in one line of the log.
std::string encodeWithin(StatusFile& status, std::string bytes) {
    if (bytes.size() <= kMaxFileBytes) return bytes;
    const Room room = makeRoom(status);
    mwLog("status: " + Paths::status() + " would pass " + std::to_string(kMaxFileBytes >> 20) +
          " MB, the most its readers take: left out " + room.describe());
    return encodeStatus(status);
}

// The frame of every update: the directory, the lock held until the file is
// written (when it cannot be had at all the update still goes ahead: losing a
// concurrent event beats losing this one; when it stays held elsewhere the
// update gives up instead of making the agent wait, running `whileHeld` first,
// which may put the change in the queue), and the write of the bytes `body`
// makes (none when it gives none), which a request to end the process does not
// cut short, nor `written`, run once they are in place.
// A new file: its bytes whole, or in pieces.
using Output = std::variant<std::string, StatusJson::Pieces>;

template <typename Body>
void lockedWrite(Body&& body, const std::function<bool()>& whileHeld = {},
                 const std::function<void()>& written = {}) {
    if (auto error = Paths::makeDir())
        mwLog("status: cannot make " + Paths::dir() + ": " + error->message);
    using namespace std::chrono;
    bool waits = false; // the change waits in the queue
    const auto lock = FileLock::acquire(
        Paths::lock(), duration_cast<milliseconds>(duration<double>(kLockWaitSeconds)),
        [&] { waits = whileHeld && whileHeld(); });
    if (!lock && lock.error().code == EWOULDBLOCK) {
        mwLog("status: " + Paths::lock() + " stayed locked for " +
              std::to_string(static_cast<int>(kLockWaitSeconds)) + " s: this change " +
              (waits ? "waits in " + Paths::queue() + " for the next update" : "is not recorded"));
        return;
    }
    if (!lock) mwLog("status: cannot lock " + Paths::lock() + ": " + lock.error().message);
    const DeferTermination deferred;
    const std::optional<Output> bytes = body();
    if (!bytes) return;
    // Not flushed to the disk: readers need only the rename's atomicity, and
    // a flush (milliseconds on a laptop's disk, more on a busy one) under the
    // lock would queue every parallel agent behind it. After a power loss the
    // worst is a file that does not decode, which the next update replaces.
    const auto* pieces = std::get_if<StatusJson::Pieces>(&*bytes);
    if (auto error =
            pieces ? Files::writeAtomic(Paths::status(), pieces->views(), 0600, Files::Flush::no)
                   : Files::writeAtomic(Paths::status(), std::get<std::string>(*bytes), 0600,
                                        Files::Flush::no))
        mwLog("status: cannot write " + Paths::status() + ": " + error->message);
    else if (written)
        written();
    // Only the lock holder knows that no other writer is at work.
    if (lock) Files::removeStaleTemporaries(Paths::status(), kTemporaryAgeSeconds);
}

// A change that waited in the queue: its session's key and its record.
struct Waiting {
    std::string key;
    nlohmann::json record;
};

// The queue's lock is waited for no longer than the status lock: its holders
// only append or read it.
std::chrono::milliseconds queueWait() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(duration<double>(kLockWaitSeconds));
}

// A regular file at the queue's place, or why not.
std::optional<Error> regular(const FileLock& lock) {
    struct stat st {};
    if (fstat(lock.fd(), &st) != 0) return Error::lastSystem();
    if (!S_ISREG(st.st_mode)) return Error{"not a regular file", EINVAL};
    return std::nullopt;
}

// Puts a change's record at the end of the queue, one line; false when it
// cannot (the change then waits for the lock itself).
bool enqueue(const std::string& key, const nlohmann::json& record) {
    // A record this large (a task list's whole input) waits its own turn.
    constexpr std::size_t kMaxRecord = 1 << 20;
    const std::string line = nlohmann::json::array({key, record})
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                             '\n';
    if (line.size() > kMaxRecord) return false;
    auto lock = FileLock::acquire(Paths::queue(), queueWait());
    std::optional<Error> error = lock ? regular(*lock) : lock.error();
    if (!error && ::lseek(lock->fd(), 0, SEEK_END) < 0) error = Error::lastSystem();
    if (!error && ::lseek(lock->fd(), 0, SEEK_CUR) + line.size() > Files::kDataFileLimit)
        error = Error{"full"};
    if (!error) error = Files::writeAll(lock->fd(), line);
    if (error) mwLog("status: cannot queue a change in " + Paths::queue() + ": " + error->message);
    return !error;
}

// The changes waiting in the queue, oldest first, with the queue's lock,
// held until the holder has made them and emptied it.
struct Queue {
    std::optional<FileLock> lock;
    std::vector<Waiting> waiting;

    static Queue take() {
        Queue queue;
        // None, as mostly; nothing of ours either where something else stands.
        struct stat st {};
        if (::lstat(Paths::queue().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return queue;
        auto lock = FileLock::acquire(Paths::queue(), queueWait());
        std::optional<Error> error = lock ? regular(*lock) : lock.error();
        Result<std::string> bytes =
            error ? Result<std::string>(*error) : Files::readAll(lock->fd());
        if (!bytes) {
            mwLog("status: cannot read " + Paths::queue() + ": " + bytes.error().message);
            return queue;
        }
        // Whole lines only: a writer killed in the middle of one leaves a part.
        std::size_t broken = 0;
        for (std::size_t from = 0, end; (end = bytes->find('\n', from)) != std::string::npos;
             from = end + 1) {
            auto line = nlohmann::json::parse(bytes->begin() + static_cast<std::ptrdiff_t>(from),
                                              bytes->begin() + static_cast<std::ptrdiff_t>(end),
                                              nullptr, false);
            if (line.is_array() && line.size() == 2 && line[0].is_string() && line[1].is_object())
                queue.waiting.push_back({line[0].get<std::string>(), std::move(line[1])});
            else
                ++broken;
        }
        if (broken)
            mwLog("status: " + std::to_string(broken) + " unreadable lines of " + Paths::queue() +
                  " left out");
        queue.lock = std::move(*lock);
        return queue;
    }

    // Once what waited is in the file.
    void empty() {
        if (lock && ::ftruncate(lock->fd(), 0) != 0)
            mwLog("status: cannot empty " + Paths::queue() + ": " + Error::lastSystem().message);
    }
};

} // namespace

StatusFile read() {
    auto bytes = Files::readDataFile(Paths::status(), JsonInput::kPadding);
    if (!bytes) return {};
    auto decoded = decodeStatus(bytes->view(), bytes->size() + bytes->padding());
    return decoded ? std::move(*decoded) : StatusFile{};
}

void update(const std::function<void(StatusFile&)>& change, const std::function<double()>& clock) {
    lockedWrite([&] {
        StatusFile status = read();
        change(status);
        const double cutoff = clock() - kStaleSeconds;
        std::erase_if(status.sessions,
                      [&](const auto& kv) { return !fresh(kv.second.updatedAt, cutoff); });
        return encodeWithin(status, encodeStatus(status));
    });
}

void updateSession(const std::string& id, const std::function<void(StatusFile&)>& change,
                   const std::function<double()>& clock, const Queued* queued) {
    const bool queues = queued && queued->record && queued->replay;
    bool waits = false; // our change waits in the queue
    Queue queue;
    // The file read and its reader: the sessions copied are written from them.
    Result<Files::Bytes> bytes = Error{"not read"};
    JsonInput::Reader reader;
    lockedWrite(
        [&]() -> std::optional<Output> {
            if (queues) queue = Queue::take();
            // Ours made already by another holder, with what waited before it.
            if (waits && queue.waiting.empty()) return std::nullopt;
            std::vector<std::string> keys;
            auto changes = [&](const std::string& key) {
                if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
            };
            for (const Waiting& w : queue.waiting)
                changes(w.key);
            if (!waits) changes(id);

            bytes = Files::readDataFile(Paths::status(), JsonInput::kPadding);
            std::optional<StatusJson::StatusView> others;
            if (bytes)
                others = StatusJson::openAround(reader, bytes->view(),
                                                bytes->size() + bytes->padding(), keys);
            if (!others) others.emplace();

            StatusFile mine;
            for (const std::string& key : keys)
                if (const auto* stored = others->find(key))
                    mine.sessions.emplace(key, StatusJson::toSession(*stored));
            // In the order they came: those that waited, then ours.
            for (const Waiting& w : queue.waiting)
                queued->replay(w.record, mine);
            if (!waits) change(mine);
            const double cutoff = clock() - kStaleSeconds;
            std::erase_if(mine.sessions,
                          [&](const auto& kv) { return !fresh(kv.second.updatedAt, cutoff); });
            auto isChanged = [&](std::string_view key) {
                return std::find(keys.begin(), keys.end(), key) != keys.end();
            };

            // Both in key order: merge the changed sessions into the others.
            StatusJson::Writer writer(bytes ? bytes->size() + 1024 : 1024);
            auto changed = mine.sessions.begin();
            for (const auto& entry : others->copied) {
                for (; changed != mine.sessions.end() && changed->first < entry.first.text;
                     ++changed)
                    writer.add(changed->first, changed->second);
                if (fresh(entry.second.updatedAt, cutoff)) writer.copy(entry);
            }
            for (; changed != mine.sessions.end(); ++changed)
                writer.add(changed->first, changed->second);
            StatusJson::Pieces written = writer.finishPieces();
            if (written.size() <= kMaxFileBytes) return written;
            // Too large: room is made among all the sessions, decoded for it.
            StatusFile all;
            if (bytes)
                all = decodeStatus(bytes->view(), bytes->size() + bytes->padding()).value_or(all);
            std::erase_if(all.sessions, [&](const auto& kv) {
                return isChanged(kv.first) || !fresh(kv.second.updatedAt, cutoff);
            });
            for (auto& [key, session] : mine.sessions)
                all.sessions.insert_or_assign(key, std::move(session));
            return Output(encodeWithin(all, written.joined()));
        },
        [&] { return waits = queues && enqueue(id, queued->record()); }, [&] { queue.empty(); });
}

} // namespace Store

} // namespace mw
