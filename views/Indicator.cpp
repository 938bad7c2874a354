// SPDX-License-Identifier: MIT
#include "views/Indicator.h"

#include "model/PillModel.h"
#include "model/PillText.h"
#include "views/Glass.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <algorithm>
#include <cmath>

namespace mw {

// Draws the state marks and works out how one mark turns into the next. paintIndicator maps the
// target frame onto an 18-unit box around the origin and lets paintLayer draw a single mark there.
// IndicatorAnimator sits on top: set() records what changed and when, and paint() turns those
// times into a call for the current mark, preceded by one for the leaving mark during a
// cross-fade. Times come in as arguments, so set(), paint() and the queries must be fed from the
// same clock. Nothing here schedules a repaint; the owner asks transitioning() and spinning()
// whether more frames are needed.
double spinnerAngle(double seconds) {
    const double turns = seconds / IndicatorStyle::spinSeconds;
    return 360.0 * (turns - std::floor(turns));
}

// A fraction of 0 becomes 0.04, 0.5 stays as it is and 1.3 becomes 1.
double progressArc(double progress) {
    return std::clamp(std::max(progress, IndicatorStyle::minProgress), 0.0, 1.0);
}

namespace {

// An arc of `fraction` of the circle, starting at the top and running clockwise
// on screen, rotated further by `rotation` degrees clockwise.
void strokeArc(QPainter& p, const QRectF& circle, double fraction, double rotation,
               const QColor& color) {
    QPen pen(color, IndicatorStyle::lineWidth);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Qt's angles run counter-clockwise from 3 o'clock in 1/16 degrees.
    const int start = static_cast<int>(std::lround((90.0 - rotation) * 16));
    // The span is negative because clockwise is negative for Qt: a quarter circle is -1440. The
    // start is 1440 (the top) at rotation 0 and 0 (3 o'clock) at rotation 90.
    const int span = -static_cast<int>(std::lround(fraction * 360.0 * 16));
    p.drawArc(circle, start, span);
}

void paintLayer(QPainter& p, Mark mark, std::optional<double> progress, double spinAngle) {
    // In an 18 x 18 box centered on the origin.
    const QRectF circle(-9, -9, 18, 18);
    switch (mark) {
    case Mark::working: {
        using namespace IndicatorStyle;
        // The dark ring is 3 + 2 * 1 = 5 wide and the track drawn over it 3, which leaves 1 unit
        // showing on either side. The strokes are centered on a circle of radius 9, so the ring
        // reaches 11.5 units from the center, beyond the 18-unit box.
        QPen track(QColor::fromRgbF(0, 0, 0, trackEdgeOpacity), lineWidth + 2 * trackEdge);
        track.setCapStyle(Qt::FlatCap);
        track.setJoinStyle(Qt::MiterJoin);
        p.setPen(track);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(circle); // the edges: what the track leaves of a wider dark ring
        track.setColor(QColor::fromRgbF(trackGray, trackGray, trackGray));
        track.setWidthF(lineWidth);
        p.setPen(track);
        p.drawEllipse(circle);
        if (progress)
            strokeArc(p, circle, progressArc(*progress), 0, toQColor(hudBlue));
        else
            strokeArc(p, circle, 0.25, spinAngle, toQColor(hudBlue));
        break;
    }
    case Mark::needs: {
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(hudAmber));
        p.drawEllipse(circle);
        // "!" as a heavy 10-point glyph: a tapered bar and a dot.
        p.setBrush(Qt::black);
        QPainterPath bar;
        bar.moveTo(-1.25, -4.6);
        bar.lineTo(1.25, -4.6);
        bar.lineTo(0.8, 1.3);
        bar.lineTo(-0.8, 1.3);
        bar.closeSubpath();
        p.drawPath(bar);
        QPainterPath cap;
        // Rounds the flat top of the bar; its half-width of 1.25 matches the bar's upper corners.
        cap.addEllipse(QPointF(0, -4.6), 1.25, 0.7);
        p.drawPath(cap);
        p.drawEllipse(QPointF(0, 3.4), 1.3, 1.3);
        break;
    }
    case Mark::done: {
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(hudGreen));
        p.drawEllipse(circle);
        // The check mark of a heavy 9-point glyph.
        QPen pen(Qt::black, 2.1);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        QPainterPath check;
        check.moveTo(-3.4, 0.1);
        check.lineTo(-1.1, 2.5);
        check.lineTo(3.5, -2.7);
        p.drawPath(check);
        break;
    }
    case Mark::stopped: {
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(hudGray));
        p.drawEllipse(circle);
        p.setBrush(Qt::black);
        p.drawRoundedRect(QRectF(-3, -3, 6, 6), 1, 1);
        break;
    }
    }
}

} // namespace

void paintIndicator(QPainter& painter, const QRectF& frame, Mark mark,
                    std::optional<double> progress, double spinAngle, double opacity,
                    double scale) {
    if (opacity <= 0 || scale <= 0 || frame.isEmpty()) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(frame.center());
    // The shorter side decides, so the mark stays round: a 36 x 27 frame at scale 1 gives 27 / 18
    // = 1.5.
    const double s = std::min(frame.width(), frame.height()) / IndicatorStyle::size * scale;
    painter.scale(s, s);
    // Multiplied into the painter's own opacity, so a caller's fade still applies.
    painter.setOpacity(painter.opacity() * std::min(opacity, 1.0));
    paintLayer(painter, mark, progress, spinAngle);
    painter.restore();
}

// The first call adopts the state without animating. After that a new mark starts a cross-fade,
// new progress under the same mark starts a glide, and a call that repeats the current values
// changes nothing.
void IndicatorAnimator::set(Mark mark, std::optional<double> progress, double now, bool animated) {
    if (!initialised_) {
        initialised_ = true;
        mark_ = mark;
        progressFrom_ = progressTo_ = progress;
        spinSince_ = now;
        return;
    }
    if (mark != mark_) {
        if (animated) {
            leaving_ = mark_;
            // Must be read before the progress fields are overwritten below: the old arc freezes
            // at what was on screen.
            leavingProgress_ = shownProgress(now);
            leavingSpinSince_ = spinSince_;
            changedAt_ = now;
        } else {
            leaving_.reset();
        }
        mark_ = mark;
        progressFrom_ = progressTo_ = progress;
        progressChangedAt_ = -1e9;
        spinSince_ = now; // a new indicator starts its own spin
        return;
    }
    if (progress != progressTo_) {
        // Glide from wherever the arc is now; an arc that appears or goes away
        // switches at once.
        const auto shown = shownProgress(now);
        // With the arc halfway from 0.2 to 0.6, a new target of 0.8 glides on from about 0.4, not
        // from 0.6.
        progressFrom_ = animated && shown && progress ? shown : progress;
        progressTo_ = progress;
        progressChangedAt_ = animated ? now : -1e9;
        if (!progressTo_ && !progressFrom_) spinSince_ = now;
    }
}

// leaving_ and progressFrom_ keep their values after the motion ends, so the elapsed time is what
// turns this false.
bool IndicatorAnimator::transitioning(double now) const {
    return (leaving_ && now - changedAt_ < Motion::duration) ||
           (progressFrom_ != progressTo_ && now - progressChangedAt_ < Motion::duration);
}

bool IndicatorAnimator::spinning() const {
    return initialised_ && mark_ == Mark::working && !progressTo_;
}

std::optional<double> IndicatorAnimator::shownProgress(double now) const {
    if (!progressTo_) return std::nullopt;
    if (!progressFrom_) return progressTo_;
    const double k = Motion::curve((now - progressChangedAt_) / Motion::duration);
    return *progressFrom_ + (*progressTo_ - *progressFrom_) * k;
}

void IndicatorAnimator::paint(QPainter& painter, const QRectF& frame, double now) const {
    if (!initialised_) return;
    double k = 1;
    if (leaving_) {
        // At k = 0.5 the old mark has opacity 0.5 and scale 1 - 0.4 * 0.5 = 0.8, and the new one,
        // drawn over it, has the same.
        k = Motion::curve((now - changedAt_) / Motion::duration);
        if (k < 1) {
            paintIndicator(painter, frame, *leaving_, leavingProgress_,
                           spinnerAngle(now - leavingSpinSince_), 1 - k,
                           1 - (1 - IndicatorStyle::leaveScale) * k);
        }
    }
    const double scale = IndicatorStyle::leaveScale + (1 - IndicatorStyle::leaveScale) * k;
    paintIndicator(painter, frame, mark_, shownProgress(now), spinnerAngle(now - spinSince_), k,
                   scale);
}

} // namespace mw
