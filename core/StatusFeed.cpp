// SPDX-License-Identifier: MIT
#include "core/StatusFeed.h"

#include "core/Store.h"
#include "platform/posix/DirWatch.h"
#include "platform/posix/Files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <poll.h>
#include <set>
#include <unistd.h>

namespace mw::StatusFeed {

namespace {

using Clock = std::chrono::steady_clock;

// The whole line or nothing more: false once the output is gone.
bool writeLine(std::string line) {
    line += '\n';
    return !Files::writeAll(STDOUT_FILENO, line);
}

int millisUntil(Clock::time_point t) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

int follow() {
    const std::string host = hostName();
    // The hooks make the directory on their first event; watching needs it now.
    if (auto error = Paths::makeDir()) mwLog("cannot make " + Paths::dir() + ": " + error->message);
    Files::DirWatch watch(Paths::dir(), Files::lastComponent(Paths::status()));
    const auto heartbeat = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(kHeartbeatSeconds));
    const auto merge =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kMergeSeconds));

    // Kept for the life of the link: each transcript is read only while its
    // title may still come.
    Transcript::Titles titles;
    auto lastLine = Clock::now();
    if (!writeLine(currentLine(nowSeconds(), host, &titles))) return 0;
    constexpr auto kNone = Clock::time_point::max();
    auto pending = kNone; // a change seen: its line is due then
    for (;;) {
        // The directory went away: once it is back, its file is news.
        if (!watch.ok() && watch.rewatch() && pending == kNone) pending = Clock::now() + merge;
        Clock::time_point due = std::min(pending, lastLine + heartbeat);
        if (!watch.ok()) due = std::min(due, Clock::now() + std::chrono::seconds(1));
        // Standard output is polled for nothing but its errors: a reader that
        // closes its end shows as POLLERR or POLLHUP, also while nothing changes.
        pollfd fds[2] = {{STDOUT_FILENO, 0, 0}, {watch.fd(), POLLIN, 0}};
        const int n = ::poll(fds, watch.ok() ? 2 : 1, millisUntil(due));
        if (n < 0 && errno != EINTR) return 1;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return 0;
        if (watch.ok() && (fds[1].revents & POLLIN) && watch.changed() && pending == kNone)
            pending = Clock::now() + merge;
        const auto now = Clock::now();
        if (now >= pending || now >= lastLine + heartbeat) {
            if (!writeLine(currentLine(nowSeconds(), host, &titles))) return 0;
            lastLine = now;
            pending = kNone;
        }
    }
}

} // namespace

std::string currentLine(double now, const std::string& host, Transcript::Titles* titles) {
    StatusLine line{Store::read(), now, host};
    std::erase_if(line.status.sessions, [](const auto& kv) { return mw::agentGone(kv.second); });
    if (titles) {
        std::set<std::string> transcripts;
        for (auto& [id, s] : line.status.sessions) {
            if (!s.transcript) continue;
            transcripts.insert(*s.transcript);
            if (!s.name) s.name = titles->title(*s.transcript);
        }
        titles->keepOnly(transcripts);
    }
    return encodeStatusLine(line);
}

std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
    return buf;
}

int run(bool following) {
    // A closed output must end the command through a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    if (!following) {
        Transcript::Titles titles;
        return writeLine(currentLine(nowSeconds(), hostName(), &titles)) ? 0 : 1;
    }
    return follow();
}

} // namespace mw::StatusFeed
