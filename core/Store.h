// SPDX-License-Identifier: MIT
#pragma once
// The locked read-modify-write through which every writer changes the status
// file, and its unlocked reading (the records' encoding and decoding, declared
// in Status.h, are in Store.cpp too).
#include "core/Status.h"
#include "platform/posix/Files.h"

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace mw {

namespace Store {

// Inclusive age at which a session leaves the file.
inline constexpr double kStaleSeconds = 21600;
// The longest wait for another writer's lock: the agent kills a hook after
// its timeout (5 s as installed), and the event would be lost anyway.
inline constexpr double kLockWaitSeconds = 3;
// Age from which a temporary file of the status file counts as left behind.
inline constexpr double kTemporaryAgeSeconds = 60;
// The largest status file the store writes: the most any reader takes.
inline constexpr std::size_t kMaxFileBytes = Files::kDataFileLimit;

// What makeRoom left out.
struct Room {
    std::size_t sessions = 0;     // the oldest finished first, then others
    std::size_t tasks = 0;        // the oldest of the largest sessions
    std::string describe() const; // for the log; empty when nothing went
};
// Leaves out of `status` what keeps it from encoding to at most `limit`
// bytes: the oldest finished sessions (least recently updated) first, then the
// oldest tasks (first in the task order) of the largest session, then the
// oldest sessions of any state. The counts and title of a session that lost
// tasks follow its tasks.
Room makeRoom(StatusFile& status, std::size_t limit = kMaxFileBytes);

// Reads the status file without a lock; no sessions when missing or malformed
// (or not a regular file, or larger than Files::kDataFileLimit).
StatusFile read();

// Locked read-modify-write: creates the directory, takes an exclusive flock on
// status.lock, reads and decodes (empty on failure), runs `change`, prunes
// sessions whose updatedAt is not strictly after clock() - 21600, makes room
// where the file would pass kMaxFileBytes (makeRoom, one line in the log),
// replaces the file atomically (mode 0600) and removes the status file's temporary
// files that killed writers left (older than kTemporaryAgeSeconds). Never
// fails from the caller's point of view: a failed step is logged. When the
// lock stays held elsewhere for kLockWaitSeconds, the update gives up (one
// line in the log) and changes nothing. From the lock to the replaced file a
// request to end the process (SIGTERM, SIGINT, SIGHUP) waits. The lock is
// released on every way out, also when `change` throws (the file is then
// left as it was).
void update(const std::function<void(StatusFile&)>& change,
            const std::function<double()>& clock = nowSeconds);

// A change of one session as it can wait for the lock's holder: while another
// process holds the lock, the change's record goes to the queue
// (~/.mothwatch/status.queue, one line of JSON each) at once, and whoever
// holds the lock next makes every change waiting there, in the order they
// came, in the same write. So events wait for one another's turn no longer,
// and one that waited the whole lock wait is made by the next update instead
// of being lost.
struct Queued {
    // The change's record, made only when the lock is held elsewhere.
    std::function<nlohmann::json()> record;
    // Makes a record's change of a status holding its session.
    void (*replay)(const nlohmann::json& record, StatusFile& status) = nullptr;
};

// update() for a change of the session stored under `id` alone: `change` sees
// a status holding only that session (when stored) and may change, remove or
// replace it. The other sessions are checked as update() checks them (the
// file decodes whole or not at all), pruned, and copied as they stand in the
// file, not decoded into records: what update() would write, byte for byte,
// for a file written by either, and the same status for any file.
// With `queued`, the change waits in the queue while the lock is held
// elsewhere, and the changes waiting there are made first, in their order.
void updateSession(const std::string& id, const std::function<void(StatusFile&)>& change,
                   const std::function<double()>& clock = nowSeconds,
                   const Queued* queued = nullptr);

} // namespace Store

} // namespace mw
