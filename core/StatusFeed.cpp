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
#include <optional>
#include <poll.h>
#include <set>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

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

namespace {

// At most `maxChars` characters (UTF-8 sequences, as the desktop counts
// them): a longer text keeps one less and an ellipsis.
std::string capped(std::string_view text, std::size_t maxChars = kTextChars) {
    std::size_t chars = 0, keep = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        if (chars == maxChars - 1) keep = at;
        if (++chars > maxChars) return std::string(text.substr(0, keep)) + "\u2026";
    }
    return std::string(text);
}

std::optional<std::string> cappedOptional(const std::optional<std::string>& text,
                                          std::size_t maxChars = kTextChars) {
    if (!text) return std::nullopt;
    return capped(*text, maxChars);
}

// A session as a desktop takes it: texts, tasks, order and place capped, and
// no transcript path longer than a path (cut, it would name another file).
Session forDesktop(const Session& session) {
    Session s = session;
    s.project = capped(session.project);
    s.title = cappedOptional(session.title);
    s.action = cappedOptional(session.action);
    s.message = cappedOptional(session.message);
    s.name = cappedOptional(session.name, kNameChars);
    if (s.transcript && s.transcript->size() > kPathBytes) s.transcript.reset();
    if (session.tasks) {
        s.tasks.emplace();
        for (const auto& [id, task] : *session.tasks) {
            if (s.tasks->size() == kMaxTasks) break;
            s.tasks->emplace(capped(id),
                             TaskItem{capped(task.title), capped(task.status, kStatusChars)});
        }
    }
    if (session.taskOrder) {
        s.taskOrder.emplace();
        for (const auto& id : *session.taskOrder) {
            if (s.taskOrder->size() == kMaxTasks) break;
            s.taskOrder->push_back(capped(id));
        }
    }
    if (s.place) {
        for (std::string& value : s.place->values)
            if (value.size() > Place::kMaxBytes) value.clear();
        if (s.place->empty()) s.place.reset();
    }
    return s;
}

} // namespace

std::string currentLine(double now, const std::string& host, Transcript::Titles* titles) {
    StatusFile file = Store::read();
    // The sessions shown, in the pill's order (ties in the file's).
    std::vector<std::pair<const std::string*, Session*>> order;
    for (auto& [key, session] : file.sessions)
        if (!mw::agentGone(session)) order.emplace_back(&key, &session);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return attentionBefore(*a.second, *b.second);
    });
    if (order.size() > kMaxSessions) order.resize(kMaxSessions);
    if (titles) {
        std::set<std::string> transcripts;
        for (auto& [key, s] : order) {
            if (!s->transcript) continue;
            transcripts.insert(*s->transcript);
            if (!s->name) s->name = titles->title(*s->transcript);
        }
        titles->keepOnly(transcripts);
    }
    // As many of them as the line has room for: each takes its encoding and
    // a comma.
    StatusLine line{{}, now, host};
    const std::size_t frame = encodeStatusLine(line).size();
    std::size_t size = frame + 1; // and the line feed, less the first comma
    for (const auto& [key, session] : order) {
        StatusLine one{{}, now, host};
        auto& fitted = one.status.sessions.emplace(*key, forDesktop(*session)).first->second;
        size += encodeStatusLine(one).size() - frame + 1;
        if (size > kMaxLineBytes + 1) break;
        line.status.sessions.emplace(*key, std::move(fitted));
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
