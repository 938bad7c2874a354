// SPDX-License-Identifier: MIT
#include "model/Remote.h"

#include <algorithm>
#include <cmath>

namespace mw::Remote {

using Untrusted::cleanText;

std::string machineLabel(std::string_view destination) {
    // Without an '@' rfind gives npos, and adding 1 wraps to 0, so the whole destination is kept.
    std::string_view host = destination.substr(destination.rfind('@') + 1);
    if (host.substr(0, 6) == "ssh://") host = host.substr(6);
    const bool numeric = !host.empty() && (host.find(':') != std::string_view::npos ||
                                           std::all_of(host.begin(), host.end(), [](char c) {
                                               return (c >= '0' && c <= '9') || c == '.';
                                           }));
    if (!numeric) host = host.substr(0, host.find('.'));
    // An empty host, as from "ann@", falls back to the whole destination.
    return cleanText(host.empty() ? destination : host, kMachineChars);
}

std::string sessionId(std::string_view destination, std::string_view id) {
    std::string out(destination);
    out += ' ';
    out += id;
    return out;
}

double clockOffset(std::optional<double> previous, double remoteNow, double localNow) {
    // With 5 in use, a measured 6.6 rounds to 7, which is within 2 of it, so 5 stays; 7.6 rounds
    // to 8 and replaces it.
    const double measured = std::round(localNow - remoteNow);
    if (previous && std::fabs(measured - *previous) <= kClockJitter) return *previous;
    return measured;
}

std::optional<Place> remotePlace(const std::optional<Place>& place) {
    if (!place) return std::nullopt;
    Place kept;
    for (Place::Key key : {Place::sshConnection, Place::tmux, Place::tmuxPane})
        kept[key] = (*place)[key];
    // Nothing kept becomes nullopt, so a remote place never arrives present but empty.
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::vector<Session> sessions(const StatusLine& line, std::string_view destination, double offset) {
    const std::string machine = machineLabel(destination);
    std::vector<Session> out;
    // The pointers lead into line, which must outlive the loop; the changes are made on a bounded
    // copy.
    for (const Session* r : Untrusted::firstInOrder(line.status.sessions, kMaxSessions)) {
        Session s = Untrusted::bounded(*r);
        s.id = sessionId(destination, r->id);
        s.origin = std::string(destination);
        // The remote's process ids mean nothing in this machine's process
        // table: its feed already left out the sessions whose agent is gone.
        s.pid.reset();
        s.pidStart.reset();
        s.pidNs.reset();
        s.place = remotePlace(s.place);
        s.transcript.reset();
        // Built from the raw project, so this cap alone decides its length, before the machine is
        // added.
        s.project = cleanText(r->project, kProjectChars) + " \u00B7 " + machine;
        s.startedAt += offset;
        s.updatedAt += offset;
        if (s.endedAt) *s.endedAt += offset;
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace mw::Remote
