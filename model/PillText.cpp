// SPDX-License-Identifier: MIT
#include "model/PillText.h"

#include "model/Remote.h"
#include "model/Untrusted.h"

#include <algorithm>

namespace mw {

// Turns one session into the words and colors the pill draws. content() builds the raw prefix,
// label and optional meta, with linePrefix() choosing the prefix; labelRuns() then isolates and
// colors those texts, while labelIdentity() joins them unisolated for comparison. Colors of marks
// come from markOf() followed by markColor(), where the stopped flag counts only once the state is
// done. Nothing is kept between calls, so equal arguments give equal results.
Mark markOf(const Session& session) {
    switch (session.state) {
    case HUDState::working:
        return Mark::working;
    case HUDState::needs:
        return Mark::needs;
    case HUDState::done:
        break;
    }
    return session.stopped ? Mark::stopped : Mark::done;
}

std::string linePrefix(const Session& session, const std::vector<Session>& shownWith) {
    // Id and origin are compared together, so the list may contain the session itself without
    // making it its own twin, while equal ids on two machines still count as two sessions.
    const bool twin = std::any_of(shownWith.begin(), shownWith.end(), [&](const Session& other) {
        return other.project == session.project &&
               (other.id != session.id || other.origin != session.origin);
    });
    // A session without a name keeps its project even beside a twin, as there is nothing better to
    // show.
    if (!session.name || !twin) return session.project;
    if (session.origin.empty()) return *session.name;
    return *session.name + kSeparator + Remote::machineLabel(session.origin);
}

std::string shortName(const Session& session) {
    return session.name ? *session.name : session.project;
}

// Isolates each text here, unlike linePrefix(), whose result stays raw until labelRuns().
std::string fullName(const Session& session) {
    if (!session.name) return Untrusted::isolate(session.project);
    return Untrusted::isolate(*session.name) + kSeparator + Untrusted::isolate(session.project);
}

PillContent content(const Session& session, double now, const std::vector<Session>& shownWith,
                    const std::string& click) {
    PillContent c;
    c.prefix = linePrefix(session, shownWith);
    switch (session.state) {
    case HUDState::working: {
        // A present but empty title or action is used as it is.
        if (session.title)
            c.label = *session.title;
        else if (session.action)
            c.label = *session.action;
        else
            c.label = "Working";
        c.labelColor = white;
        std::string elapsed = formatDuration(now - session.startedAt);
        // With 3 of 8 done the meta reads "3/8 · " and the elapsed time; a total of zero leaves
        // the elapsed time alone.
        if (session.total > 0)
            c.meta = std::to_string(session.done) + "/" + std::to_string(session.total) +
                     kSeparator + elapsed;
        else
            c.meta = std::move(elapsed);
        break;
    }
    case HUDState::needs:
        c.label = session.message ? *session.message : std::string("Waiting for you");
        c.labelColor = hudAmberText;
        break;
    case HUDState::done: {
        // The run time ends at a fixed moment, not at now, so the label does not keep counting
        // after the run. Without an end time the last update stands in.
        const double end = session.endedAt ? *session.endedAt : session.updatedAt;
        const std::string runTime = formatDuration(end - session.startedAt);
        const std::string tail = click.empty() ? "" : kSeparator + click;
        if (session.stopped) {
            c.label = "Stopped after " + runTime + tail;
            c.labelColor = hudMeta;
        } else {
            c.label = "Done in " + runTime + tail;
            c.labelColor = hudGreenText;
        }
        break;
    }
    }
    return c;
}

std::vector<TextRun> labelRuns(const PillContent& content) {
    // Each text keeps to itself: a right-to-left project or message cannot
    // move the separator or the other text.
    return {{Untrusted::isolate(content.prefix) + kSeparator, hudMeta},
            {Untrusted::isolate(content.label), content.labelColor}};
}

// Leaves out meta, so the ticking elapsed time does not replay the transition.
std::string labelIdentity(const PillContent& content) {
    return content.prefix + content.label;
}

std::optional<double> progressOf(const Session& session) {
    // Both counts are cast before dividing, so 3 of 4 gives 0.75; the check keeps zero from being
    // a divisor.
    if (session.total > 0)
        return static_cast<double>(session.done) / static_cast<double>(session.total);
    return std::nullopt;
}

Rgb stateColor(HUDState state) {
    Session s;
    s.state = state;
    return markColor(markOf(s));
}

Rgb markColor(Mark mark) {
    switch (mark) {
    case Mark::working:
        return hudBlue;
    case Mark::needs:
        return hudAmber;
    case Mark::done:
        return hudGreen;
    case Mark::stopped:
        return hudGray;
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return hudBlue;
}

} // namespace mw
