// SPDX-License-Identifier: MIT
#include "core/Store.h"

#include "core/JsonInput.h"
#include "core/StatusJson.h"
#include "platform/posix/Descriptor.h"
#include "platform/posix/Files.h"
#include "platform/posix/Signals.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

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

namespace {

bool fresh(double updatedAt, double cutoff) {
    return updatedAt > cutoff;
}

// The frame of every update: the directory, the lock held until the file is
// written (when it cannot be had at all the update still goes ahead: losing a
// concurrent event beats losing this one; when it stays held elsewhere the
// update gives up instead of making the agent wait), and the write of the
// bytes `body` makes, which a request to end the process does not cut short.
template <typename Body> void lockedWrite(Body&& body) {
    if (auto error = Paths::makeDir())
        mwLog("status: cannot make " + Paths::dir() + ": " + error->message);
    using namespace std::chrono;
    const auto lock = FileLock::acquire(
        Paths::lock(), duration_cast<milliseconds>(duration<double>(kLockWaitSeconds)));
    if (!lock && lock.error().code == EWOULDBLOCK) {
        mwLog("status: " + Paths::lock() + " stayed locked for " +
              std::to_string(static_cast<int>(kLockWaitSeconds)) +
              " s: this change is not recorded");
        return;
    }
    if (!lock) mwLog("status: cannot lock " + Paths::lock() + ": " + lock.error().message);
    const DeferTermination deferred;
    // Not flushed to the disk: readers need only the rename's atomicity, and
    // a flush (milliseconds on a laptop's disk, more on a busy one) under the
    // lock would queue every parallel agent behind it. After a power loss the
    // worst is a file that does not decode, which the next update replaces.
    if (auto error = Files::writeAtomic(Paths::status(), body(), 0600, Files::Flush::no))
        mwLog("status: cannot write " + Paths::status() + ": " + error->message);
    // Only the lock holder knows that no other writer is at work.
    if (lock) Files::removeStaleTemporaries(Paths::status(), kTemporaryAgeSeconds);
}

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
        return encodeStatus(status);
    });
}

void updateSession(const std::string& id, const std::function<void(StatusFile&)>& change,
                   const std::function<double()>& clock) {
    lockedWrite([&] {
        auto bytes = Files::readDataFile(Paths::status(), JsonInput::kPadding);
        JsonInput::Reader reader;
        std::optional<StatusJson::StatusView> others;
        if (bytes && StatusJson::open(reader, bytes->view(), bytes->size() + bytes->padding()))
            others = StatusJson::readAround(reader, id);
        if (!others) others.emplace();

        StatusFile mine;
        if (const auto* stored = others->find(id))
            mine.sessions.emplace(id, StatusJson::toSession(*stored));
        change(mine);
        const double cutoff = clock() - kStaleSeconds;
        std::erase_if(mine.sessions,
                      [&](const auto& kv) { return !fresh(kv.second.updatedAt, cutoff); });

        // Both in key order: merge them, the changed sessions in place of stored ones.
        StatusJson::Writer writer(bytes ? bytes->size() + 1024 : 1024);
        auto changed = mine.sessions.begin();
        for (const auto& [key, stored] : others->sessions) {
            for (; changed != mine.sessions.end() && changed->first < key.text; ++changed)
                writer.add(changed->first, changed->second);
            if (changed != mine.sessions.end() && changed->first == key.text) {
                writer.add(changed->first, changed->second);
                ++changed;
            } else if (key.text != id && fresh(stored.updatedAt, cutoff)) {
                writer.copy(key, stored);
            }
        }
        for (; changed != mine.sessions.end(); ++changed)
            writer.add(changed->first, changed->second);
        return writer.finish();
    });
}

} // namespace Store

} // namespace mw
