// SPDX-License-Identifier: MIT
#pragma once
// What the pill says for its main session, and in which colors. Pure
// functions of one session and the model's clock; the widgets draw them.
#include "core/Status.h"

#include <optional>
#include <string>
#include <vector>

namespace mw {

// An opaque sRGB color, components 0..1.
struct Rgb {
    double r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// State colors (indicator, bars, borders).
inline constexpr Rgb hudBlue{0.3, 0.55, 1.0};
inline constexpr Rgb hudAmber{0.96, 0.65, 0.14};
inline constexpr Rgb hudGreen{0.19, 0.82, 0.35};
// A stopped run: neither good news nor a call for the user.
inline constexpr Rgb hudGray{0.6, 0.6, 0.62};
// Text colors.
inline constexpr Rgb hudAmberText{1.0, 0.83, 0.54};
inline constexpr Rgb hudGreenText{0.56, 0.94, 0.68};
inline constexpr Rgb hudMeta{0.64, 0.64, 0.64};
inline constexpr Rgb white{1.0, 1.0, 1.0};

// " · " (space, U+00B7 MIDDLE DOT, space).
inline constexpr const char* kSeparator = " \u00B7 ";

struct PillContent {
    std::string prefix; // the project
    std::string label;  // state-dependent main text
    Rgb labelColor = white;
    std::optional<std::string> meta; // progress and elapsed time; working only
    bool operator==(const PillContent&) const = default;
};

// How a session is drawn: its state, and a done run the user stopped (Esc)
// apart from one that finished.
enum class Mark { working, needs, done, stopped };
Mark markOf(const Session& session);

// `shownWith`: the other sessions shown beside it (see linePrefix). `click`:
// what a click does, as the done label's tail ("click to go to the
// terminal"); empty leaves the tail out.
PillContent content(const Session& session, double now, const std::vector<Session>& shownWith = {},
                    const std::string& click = {});

// The pill line's prefix: the session's project; its name instead (with the
// machine of a remote session, "Fix login flow · devbox") when it has one
// and another of the sessions shown beside it has the same project, so that
// the two can be told apart.
std::string linePrefix(const Session& session, const std::vector<Session>& shownWith);

// What a chip calls the session: its name when it has one, else its project.
std::string shortName(const Session& session);
// What tooltips call it: its name and project ("Fix login flow · garden"),
// or its project alone; each text isolated (Untrusted::isolate).
std::string fullName(const Session& session);

// The label line as styled runs: prefix and separator in hudMeta, then the
// label in its color, each text isolated (Untrusted::isolate). Fonts, width
// limit and eliding are the view's.
struct TextRun {
    std::string text;
    Rgb color;
    bool operator==(const TextRun&) const = default;
};
std::vector<TextRun> labelRuns(const PillContent& content);

// The label line's identity: a change replays the blur-slide transition.
std::string labelIdentity(const PillContent& content);

// done / total when total > 0, else none (the indicator's progress arc).
std::optional<double> progressOf(const Session& session);

// The state color of the indicator, bars and chip borders.
Rgb stateColor(HUDState state);
// The same for a mark: a stopped run in hudGray.
Rgb markColor(Mark mark);

} // namespace mw
