// SPDX-License-Identifier: MIT
#pragma once
// The state indicator at the leading end of the pill and of every chip: a
// blue ring that spins (no task total) or fills with task progress while the
// agent works, an amber disc with "!" when it needs the user, a green disc with
// a check mark when it is done, a grey disc with a square (the stop sign of
// players) when the user stopped it. Drawn 18 x 18 points; any other frame
// scales it.
#include "model/PillText.h"

#include <QRectF>
#include <optional>

class QPainter;

namespace mw {

namespace IndicatorStyle {
inline constexpr double size = 18;
inline constexpr double lineWidth = 3;
inline constexpr float trackGray = 0.17f; // the working ring's track
// Dark edges either side of the track: over a light page the glass turns a
// lighter grey than the track; over a dark page they melt into the glass.
inline constexpr double trackEdge = 1;
inline constexpr float trackEdgeOpacity = 0.85f;
inline constexpr double minProgress = 0.04; // a started task list never shows an empty ring
inline constexpr double spinSeconds = 1.0;  // one turn
inline constexpr double leaveScale = 0.6;   // a state change fades and scales to/from this
} // namespace IndicatorStyle

// The spinner's rotation in degrees (clockwise from the top) `seconds` after
// it was first shown.
double spinnerAngle(double seconds);
// The part of the circle the progress arc covers: max(p, 0.04), at most 1.
double progressArc(double progress);

// One indicator, drawn centered in `frame` (scaled by frame / 18), with the
// given opacity and scale about its center. `spinAngle` is used only for the
// spinner (working without progress).
void paintIndicator(QPainter& painter, const QRectF& frame, Mark mark,
                    std::optional<double> progress, double spinAngle, double opacity = 1.0,
                    double scale = 1.0);

// An indicator that animates: state changes cross-fade (the old one shrinks to
// 0.6 and fades, the new one grows from 0.6) and progress changes glide along
// the motion curve. Times are seconds on any monotonic clock the owner keeps.
class IndicatorAnimator {
  public:
    void set(Mark mark, std::optional<double> progress, double now, bool animated);
    Mark mark() const { return mark_; }
    std::optional<double> progress() const { return progressTo_; }

    // Something moves at `now` besides the spinner (a transition or a progress glide).
    bool transitioning(double now) const;
    // The spinner is on screen, so it needs frames for as long as it stays.
    bool spinning() const;

    void paint(QPainter& painter, const QRectF& frame, double now) const;
    // The progress arc's fraction shown at `now` (no arc: nullopt).
    std::optional<double> shownProgress(double now) const;

  private:
    bool initialised_ = false;
    Mark mark_ = Mark::working;
    std::optional<double> progressFrom_, progressTo_;
    double progressChangedAt_ = -1e9;
    double spinSince_ = 0;
    // The indicator being replaced, for the duration of the transition.
    std::optional<Mark> leaving_;
    std::optional<double> leavingProgress_;
    double leavingSpinSince_ = 0;
    double changedAt_ = -1e9;
};

} // namespace mw
