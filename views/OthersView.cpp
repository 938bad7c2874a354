// SPDX-License-Identifier: MIT
#include "views/OthersView.h"

#include "model/PillModel.h"
#include "model/PillText.h"
#include "model/Prefs.h"
#include "model/Untrusted.h"
#include "views/Glass.h"
#include "views/Indicator.h"

#include <QApplication>
#include <QEasingCurve>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <utility>

namespace mw {

namespace Others {

// Lays out, animates and paints the other sessions below the pill: a row of bars while closed,
// named chips with a countdown line while open. Model signals land in handlers that store the new
// state with the time it changed; painting derives colors, positions and opacities from those
// times, and tick() keeps frames coming until animating() turns false. relayout() must follow a
// change of the chips or of the center, since barRects and chipRects are matched to chips_ by
// index. Areas for hits and drawing are announced by signal in parent coordinates, and clicks are
// checked against the same layout before they reach the model.
std::vector<BarSpan> barSpans(std::size_t count) {
    std::vector<BarSpan> spans;
    if (count == 0) return spans;
    const double n = double(count);
    // Fewer than three keep the width a bar has among three, centered.
    const double width =
        count < 3 ? (rowWidth - 2 * barGap) / 3 : (rowWidth - barGap * (n - 1)) / n;
    // From three bars on, the total equals rowWidth and x starts at 0; with one or two the
    // leftover is split evenly between both ends.
    const double total = width * n + barGap * (n - 1);
    double x = (rowWidth - total) / 2;
    for (std::size_t i = 0; i < count; ++i) {
        spans.push_back({x, width});
        x += width + barGap;
    }
    return spans;
}

// The name's share is capped at nameMaxWidth, the width makeChips() elides to, so a long name
// cannot widen its chip further.
double chipWidth(double nameWidth) {
    return chipLeading + indicatorSize + chipSpacing + std::clamp(nameWidth, 0.0, nameMaxWidth) +
           chipTrailing;
}

// Bars and chips are alternatives that start at the same top, so they overlap. The height is the
// larger of the two and does not depend on the number of sessions, so opening the chips needs no
// resize.
Layout layout(double centerX, const std::vector<double>& nameWidths) {
    Layout out;
    const double rowLeft = centerX - rowWidth / 2;
    out.bars = QRectF(rowLeft, areaInset, rowWidth, barsHeight);
    for (const BarSpan& span : barSpans(nameWidths.size()))
        out.barRects.emplace_back(rowLeft + span.x, areaInset + barInset, span.width, barHeight);

    double rowW = 0;
    for (double w : nameWidths)
        rowW += chipWidth(w);
    // Three chips have two gaps. The check matters because size() is unsigned and 0 - 1 would wrap
    // to a huge number.
    if (!nameWidths.empty()) rowW += chipGap * double(nameWidths.size() - 1);
    // Never narrower than the bar row, so the chip area also encloses the countdown line when a
    // lone chip is short.
    const double stackW = std::max(rowW, rowWidth);
    const double chipsTop = areaInset + stackInset;
    out.chips = QRectF(centerX - stackW / 2, areaInset, stackW,
                       stackInset + chipHeight + stackSpacing + countdownHeight);
    double x = centerX - rowW / 2;
    for (double w : nameWidths) {
        const double cw = chipWidth(w);
        out.chipRects.emplace_back(x, chipsTop, cw, chipHeight);
        x += cw + chipGap;
    }
    out.countdown =
        QRectF(rowLeft, chipsTop + chipHeight + stackSpacing, rowWidth, countdownHeight);
    out.height = std::max(out.bars.bottom(), out.chips.bottom());
    return out;
}

std::vector<std::pair<std::string, QRectF>> hitRects(const Layout& lay, bool chipsOpen,
                                                     bool hasSessions) {
    std::vector<std::pair<std::string, QRectF>> out;
    if (!hasSessions) return out;
    out.emplace_back("bars", chipsOpen ? lay.bars.translated(0, -barsRise) : lay.bars);
    if (chipsOpen) out.emplace_back("chips", lay.chips);
    return out;
}

// Runs from 1 down to 0: a quarter of countdownSeconds leaves 0.75. Times outside the range are
// clamped.
double countdownRemaining(double elapsed) {
    return std::clamp(1.0 - elapsed / countdownSeconds, 0.0, 1.0);
}

BorderColor chipBorder(Mark mark) {
    switch (mark) {
    case Mark::needs:
        return {hudAmber.r, hudAmber.g, hudAmber.b, 0.45};
    case Mark::done:
        return {hudGreen.r, hudGreen.g, hudGreen.b, 0.40};
    case Mark::stopped:
        return {hudGray.r, hudGray.g, hudGray.b, 0.40};
    case Mark::working:
        break;
    }
    return {1, 1, 1, 0.12};
}

QString barsTooltip() {
    return QStringLiteral("Show all agents");
}

QString chipTooltip(const Session& session) {
    return plainTooltip(QStringLiteral("Show ") + QString::fromStdString(fullName(session)) +
                        QStringLiteral(" in the main pill"));
}

// Qt tooltips detect rich text by themselves. Text that would be taken for it is escaped and
// wrapped as real rich text; other text goes through untouched, because escaping it would put the
// entities on screen.
QString plainTooltip(const QString& text) {
    // A name that looks like markup must show as the text it is.
    if (!Qt::mightBeRichText(text)) return text;
    QString html = text.toHtmlEscaped();
    // Has to come after the escaping, or the inserted breaks would be escaped too and shown as
    // text.
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return QStringLiteral("<p style='white-space:pre'>") + html + QStringLiteral("</p>");
}

} // namespace Others

namespace {

constexpr int kFrameMs = 16;

// Shared by measuring in makeChips() and drawing in paintChips(); if the two differed, elided
// names would no longer fit their chips.
QFont nameFont() {
    QFont font = QApplication::font();
    font.setPixelSize(int(Others::nameFontSize));
    font.setWeight(QFont::DemiBold);
    return font;
}

Rgb mix(Rgb a, Rgb b, double f) {
    return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

// Clamping the input means a change far in the past yields the end value. The curve is built once,
// on first use.
double easeInOut(double t) {
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
        return c;
    }();
    return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}

} // namespace

OthersView::OthersView(PillModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(false);
    connect(&model_, &PillModel::othersChanged, this, &OthersView::onOthersChanged);
    connect(&model_, &PillModel::chipsOpenChanged, this, &OthersView::onChipsOpenChanged);
    connect(&model_, &PillModel::chipsTokenChanged, this, &OthersView::onTokenChanged);
    connect(&Look::shared(), &Look::tintChanged, this, [this] { update(); });
    open_ = model_.chipsOpen();
    openFrom_ = open_ ? 1 : 0;
    // The signals tell of later changes only, so the present sessions are loaded here. open_ must
    // already be set, since the relayout inside reports hit areas that depend on it.
    onOthersChanged(false);
    if (parent) setGeometry(0, 0, parent->width(), int(std::ceil(areaHeight())));
}

OthersView::~OthersView() = default;

double OthersView::areaHeight() const {
    return layout_.height > 0 ? layout_.height : 41;
}

double OthersView::now() const {
    return animation_.now();
}

void OthersView::setClock(std::function<double()> clock) {
    animation_.setClock(std::move(clock));
}

// Moves one step and paints at once instead of waiting for the event loop. tick() goes first so
// that finished chips are dropped before the painting.
void OthersView::advance() {
    tick();
    repaint();
}

void OthersView::placeBelow(const QRectF& pillRect) {
    const int w = parentWidget() ? parentWidget()->width() : int(std::ceil(pillRect.right()));
    const QRect geometry(0, int(std::lround(pillRect.bottom())), w,
                         int(std::ceil(areaHeight())) + 2);
    // The widget starts at x = 0 of its parent, so the pill's center serves unchanged as an x in
    // this widget. relayout() runs even if the geometry is the same, because the center can move
    // on its own.
    centerX_ = pillRect.center().x();
    if (geometry != this->geometry()) setGeometry(geometry);
    relayout();
}

std::vector<OthersView::ChipItem>
OthersView::makeChips(const std::vector<Session>& sessions) const {
    const QFontMetricsF metrics(nameFont());
    std::vector<ChipItem> out;
    for (const Session& s : sessions) {
        const QString name = QString::fromStdString(Untrusted::isolate(shortName(s)));
        const double natural = metrics.horizontalAdvance(name);
        // Keeps the natural width beside the elided text; chipWidth() and paintChips() cap it
        // themselves.
        out.push_back({s, metrics.elidedText(name, Qt::ElideRight, Others::nameMaxWidth), natural});
    }
    return out;
}

// Rebuilds the state kept per session id: a new session shows its color at once, a changed mark
// starts a blend, and an unchanged one keeps its entry and any blend under way.
void OthersView::onOthersChanged(bool) {
    const double t = now();
    const auto& others = model_.others();
    std::map<std::string, BarColor> colors;
    for (const Session& s : others) {
        const Mark mark = markOf(s);
        auto it = barColors_.find(s.id);
        if (it == barColors_.end()) {
            colors[s.id] = {markColor(mark), mark, -1e9};
        } else if (it->second.to != mark) {
            // Blends from the color visible at this moment, so a second change in the middle of a
            // blend does not jump.
            colors[s.id] = {barColor(it->second, t), mark, t};
        } else {
            colors[s.id] = it->second;
        }
        // The subscript creates an indicator for a new session, and its first set() adopts the
        // state without a transition.
        indicators_[s.id].set(mark, progressOf(s), t, true);
    }
    // Must precede the loop below, which uses the new map as the list of ids still present and
    // erases the other indicators.
    barColors_ = std::move(colors);
    for (auto it = indicators_.begin(); it != indicators_.end();) {
        if (barColors_.count(it->first))
            ++it;
        else
            it = indicators_.erase(it);
    }
    chips_ = makeChips(others);
    relayout();
    ensureTicking();
    update();
}

Rgb OthersView::barColor(const BarColor& c, double t) const {
    const double f = easeInOut((t - c.since) / Others::colorSeconds);
    return mix(c.from, markColor(c.to), f);
}

void OthersView::onChipsOpenChanged(bool animated) {
    const bool open = model_.chipsOpen();
    if (open == open_) return;
    const double t = now();
    // Has to be read before open_ and openChangedAt_ change, because openness() is computed from
    // them. Closing at an openness of 0.4 thus runs back from 0.4 instead of jumping to 1.
    openFrom_ = openness();
    open_ = open;
    // A time this far back makes the motion count as finished, so openness() returns its target
    // directly.
    openChangedAt_ = animated ? t : -1e9;
    if (!open) {
        // The chips leave with their last content, shrinking and fading.
        leaving_ = chips_;
        // Chips and layout are copied because the live ones may be rebuilt by a session change
        // while the old ones fade.
        leavingLayout_ = layout_;
        leavingSince_ = animated ? t : -1e9;
        // The countdown line is frozen at its present length for the fade; countdownFrom_ stops
        // mattering until the next opening.
        leavingRemaining_ = Others::countdownRemaining(t - countdownFrom_);
    } else {
        leaving_.clear();
        countdownFrom_ = t;
    }
    // The hit areas depend on open_ as well as on the layout, so they are reported although
    // nothing was laid out again.
    reportHitRects();
    ensureTicking();
    update();
}

void OthersView::onTokenChanged() {
    // Each opening fills the line again and runs it down over four seconds.
    countdownFrom_ = now();
    ensureTicking();
    update();
}

void OthersView::relayout() {
    std::vector<double> widths;
    for (const ChipItem& c : chips_)
        widths.push_back(c.nameWidth);
    layout_ = Others::layout(centerX_, widths);
    reportHitRects();
}

// Shifted by pos() from this widget's coordinates to its parent's.
std::vector<std::pair<QString, QRectF>> OthersView::currentHitRects() const {
    std::vector<std::pair<QString, QRectF>> out;
    for (const auto& [name, rect] : Others::hitRects(layout_, open_, !chips_.empty()))
        out.emplace_back(QString::fromStdString(name), rect.translated(pos()));
    return out;
}

// Emits just the differences from what was last reported; an area that goes away is announced once
// with an empty rectangle.
void OthersView::reportHitRects() {
    noteDrawn();
    // Within this function the name hides the method now().
    std::map<QString, QRectF> now;
    for (const auto& [name, rect] : currentHitRects())
        now[name] = rect;
    for (const QString& name : {QStringLiteral("bars"), QStringLiteral("chips")}) {
        const auto it = now.find(name);
        const QRectF rect = it == now.end() ? QRectF() : it->second;
        const auto old = reported_.find(name);
        // A name already reported is skipped if its rectangle is the same, an unreported one if
        // there is nothing to report.
        if (old != reported_.end() ? old->second == rect : rect.isEmpty()) continue;
        if (rect.isEmpty())
            reported_.erase(name);
        else
            reported_[name] = rect;
        emit hitRectChanged(name, rect);
    }
}

// The reported rectangles are in parent coordinates, so a move changes them even when the layout
// stays the same.
void OthersView::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    reportHitRects();
}

// Bounds what may be painted, including the way there: the top edges reach up by barsRise and
// chipsDrop to cover the motion, so the rectangle does not change with each frame.
QRectF OthersView::drawnRect() const {
    QRectF r;
    if (!chips_.empty()) {
        // Risen while the chips are open or on their way.
        r |= open_ || openness() > 0 ? layout_.bars.adjusted(0, -Others::barsRise, 0, 0)
                                     : layout_.bars;
        if (open_) r |= layout_.chips.adjusted(0, -Others::chipsDrop, 0, 0);
    }
    if (closing() >= 0) r |= leavingLayout_.chips;
    return r.isEmpty() ? QRectF() : r.translated(pos());
}

void OthersView::noteDrawn() {
    const QRectF r = drawnRect();
    if (r == drawn_) return;
    drawn_ = r;
    emit drawnRectChanged();
}

double OthersView::openness() const {
    const double target = open_ ? 1 : 0;
    const double p = (now() - openChangedAt_) / Motion::duration;
    if (p >= 1) return target;
    return openFrom_ + (target - openFrom_) * Motion::curve(p);
}

// Progress of the fading chips, or -1 when none are leaving or their time is up; callers test the
// sign.
double OthersView::closing() const {
    if (leaving_.empty()) return -1;
    const double p = (now() - leavingSince_) / Motion::duration;
    return p >= 1 ? -1 : Motion::curve(p);
}

bool OthersView::animating() const {
    const double t = now();
    if (t - openChangedAt_ < Motion::duration) return true;
    if (!leaving_.empty() && t - leavingSince_ < Motion::duration) return true;
    for (const auto& [id, c] : barColors_)
        if (t - c.since < Others::colorSeconds) return true;
    // Countdown and indicators are looked at only while the chips are open. The bars show neither,
    // so a working session does not keep the timer running when closed.
    if (open_ && !chips_.empty()) {
        if (t - countdownFrom_ < Others::countdownSeconds) return true;
        for (const auto& [id, ind] : indicators_)
            if (ind.spinning() || ind.transitioning(t)) return true;
    }
    return false;
}

// Call this after any change that may start a motion; without it the timer stays stopped and the
// change shows only its first frame.
void OthersView::ensureTicking() {
    if (animating()) {
        animation_.run(kFrameMs);
    } else {
        animation_.stop();
    }
}

// Finished chips go first, so that noteDrawn() reports the smaller area. update() comes even on
// the last tick, so the settled state is painted before the timer rests.
void OthersView::tick() {
    if (!leaving_.empty() && closing() < 0) leaving_.clear();
    noteDrawn();
    update();
    ensureTicking();
}

void OthersView::paintEvent(QPaintEvent*) {
    if (chips_.empty() && leaving_.empty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double o = openness();
    // Bars and chips cross over: at openness 0.5 the bars are half faded and have risen half of
    // barsRise.
    if (!chips_.empty()) paintBars(p, 1 - o, -Others::barsRise * o);

    const double c = closing();
    if (c >= 0 && !open_) {
        // Halfway through closing, the old chips have opacity 0.5 and scale 0.975, and stay in
        // place.
        paintChips(p, leaving_, leavingLayout_, 1 - c, 1 - 0.05 * c, 0, true);
    } else if (open_ && !chips_.empty()) {
        // Entering: slides down 6, grows from 90 % and fades in, together.
        paintChips(p, chips_, layout_, o, 0.9 + 0.1 * o, -Others::chipsDrop * (1 - o), true);
    }
}

void OthersView::paintBars(QPainter& p, double opacity, double dy) {
    if (opacity <= 0.001) return;
    const double t = now();
    const double tint = Look::shared().tint();
    p.save();
    p.setOpacity(opacity);
    p.translate(0, dy);
    for (std::size_t i = 0; i < chips_.size() && i < layout_.barRects.size(); ++i) {
        const auto it = barColors_.find(chips_[i].session.id);
        // Without a stored color the session's mark decides, with no blend.
        const Rgb color =
            it == barColors_.end() ? markColor(markOf(chips_[i].session)) : barColor(it->second, t);
        paintCapsuleFrost(p, layout_.barRects[i], toQColor(color), tint);
    }
    p.restore();
}

// Takes chips and layout as arguments so that the same code draws the live chips and the leaving
// copies.
void OthersView::paintChips(QPainter& p, const std::vector<ChipItem>& chips,
                            const Others::Layout& lay, double opacity, double scale, double dy,
                            bool countdown) {
    if (opacity <= 0.001) return;
    const double t = now();
    const double tint = Look::shared().tint();
    p.save();
    p.setOpacity(opacity);
    // Scale about the stack's top center.
    const QPointF anchor(lay.chips.center().x(), lay.chips.top());
    p.translate(anchor.x(), anchor.y() + dy);
    p.scale(scale, scale);
    // Together the three steps keep the anchor fixed: at scale 0.9 a point 100 to its right lands
    // 90 to its right. A bare scale would pull the chips towards the widget's corner.
    p.translate(-anchor.x(), -anchor.y());

    const QFont font = nameFont();
    const double dpr = devicePixelRatioF();
    for (std::size_t i = 0; i < chips.size() && i < lay.chipRects.size(); ++i) {
        const ChipItem& chip = chips[i];
        const QRectF r = lay.chipRects[i];
        paintCapsuleFrost(p, r, std::nullopt, tint);

        // Content (indicator and name) with its drop shadow.
        const QSizeF contentSize(r.width(), r.height());
        const double pad = 3;
        // Sized in device pixels with a margin of 3 on each side for the shadow: a chip 100 wide
        // at a ratio of 1.5 needs 106 * 1.5 = 159 pixels.
        QImage content(QSize(int(std::ceil((contentSize.width() + 2 * pad) * dpr)),
                             int(std::ceil((contentSize.height() + 2 * pad) * dpr))),
                       QImage::Format_ARGB32_Premultiplied);
        content.setDevicePixelRatio(dpr);
        // A new QImage holds uninitialized memory, so it must be made transparent first.
        content.fill(0);
        {
            // The block ends this painter before the image is handed to withContentShadow().
            QPainter cp(&content);
            cp.setRenderHint(QPainter::Antialiasing);
            cp.setRenderHint(QPainter::TextAntialiasing);
            const QRectF ind(pad + Others::chipLeading,
                             pad + (r.height() - Others::indicatorSize) / 2, Others::indicatorSize,
                             Others::indicatorSize);
            // A leaving chip's session may already be gone along with its indicator; its mark is
            // then drawn without animation.
            const auto it = indicators_.find(chip.session.id);
            if (it != indicators_.end())
                it->second.paint(cp, ind, t);
            else
                paintIndicator(cp, ind, markOf(chip.session), progressOf(chip.session), 0);
            cp.setFont(font);
            cp.setPen(Qt::white);
            const QRectF text(ind.right() + Others::chipSpacing, pad,
                              std::min(chip.nameWidth, Others::nameMaxWidth) + 1, r.height());
            cp.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, chip.name);
        }
        // Shifted back by the margin so that the content lines up with the capsule.
        p.drawImage(QPointF(r.x() - pad, r.y() - pad), withContentShadow(content));

        // The state border, a 1-point line just inside the capsule.
        const auto b = Others::chipBorder(markOf(chip.session));
        p.setPen(QPen(QColor::fromRgbF(float(b.r), float(b.g), float(b.b), float(b.a)), 1));
        p.setBrush(Qt::NoBrush);
        // The pen is centered on its path, so half a point of inset keeps the whole line inside
        // the capsule.
        const QRectF inner = r.adjusted(0.5, 0.5, -0.5, -0.5);
        p.drawRoundedRect(inner, inner.height() / 2, inner.height() / 2);
    }

    if (countdown) {
        // While closing, the length saved at the start of the fade is used, so the line does not
        // run on.
        const double remaining =
            open_ ? Others::countdownRemaining(t - countdownFrom_) : leavingRemaining_;
        const QRectF line(lay.countdown.left(), lay.countdown.top(), remaining * Others::rowWidth,
                          Others::countdownHeight);
        // At zero length the rim alone would remain as a dark speck.
        if (line.width() > 0) {
            // The rim lies around the line, not under it: over a dark page
            // the line itself looks as it always did.
            QPainterPath rim, inner;
            const double r = Others::countdownRim;
            rim.addRoundedRect(line.adjusted(-r, -r, r, r), 1 + r, 1 + r);
            inner.addRoundedRect(line, 1, 1);
            p.fillPath(rim.subtracted(inner),
                       QColor::fromRgbF(0, 0, 0, float(Others::countdownRimOpacity)));
            p.setPen(Qt::NoPen);
            p.setBrush(QColor::fromRgbF(1, 1, 1, 0.35f));
            p.drawRoundedRect(line, 1, 1);
        }
    }
    p.restore();
}

// Tests the resting layout, and the capsule shape, so the corners outside the rounding do not
// count. Closing chips cannot be hit.
std::optional<std::size_t> OthersView::chipAt(QPointF pos) const {
    if (!open_) return std::nullopt;
    for (std::size_t i = 0; i < layout_.chipRects.size() && i < chips_.size(); ++i) {
        const QRectF r = layout_.chipRects[i];
        QPainterPath capsule;
        capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
        if (capsule.contains(pos)) return i;
    }
    return std::nullopt;
}

// The whole row counts, gaps between the bars included.
bool OthersView::onBars(QPointF pos) const {
    return !open_ && !chips_.empty() && layout_.bars.contains(pos);
}

void OthersView::mousePressEvent(QMouseEvent* event) {
    pressedChip_.reset();
    pressedBars_ = false;
    if (event->button() == Qt::LeftButton) {
        if (auto chip = chipAt(event->position())) {
            // Remembers origin and id rather than the index, since the list may be rebuilt before
            // the button is released.
            pressedChip_ = {chips_[*chip].session.origin, chips_[*chip].session.id};
            event->accept();
            return;
        }
        if (onBars(event->position())) {
            pressedBars_ = true;
            event->accept();
            return;
        }
    }
    event->ignore();
}

void OthersView::mouseReleaseEvent(QMouseEvent* event) {
    // Both marks are cleared before anything else, so a release of any button ends the press.
    const auto pressedChip = std::exchange(pressedChip_, std::nullopt);
    const bool pressedBars = std::exchange(pressedBars_, false);
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    if (pressedChip) {
        const auto chip = chipAt(event->position());
        // Picks only if the release is over the same session, wherever it now sits; dragging off
        // the chip cancels.
        if (chip && chips_[*chip].session.origin == pressedChip->first &&
            chips_[*chip].session.id == pressedChip->second)
            model_.pick(pressedChip->second, pressedChip->first);
        event->accept();
        return;
    }
    if (pressedBars) {
        if (onBars(event->position())) model_.openChips();
        event->accept();
        return;
    }
    event->ignore();
}

// Uses the same tests as a click, so a tip appears just where a click would act.
QString OthersView::toolTipAt(QPointF pos) const {
    if (auto chip = chipAt(pos)) return Others::chipTooltip(chips_[*chip].session);
    if (onBars(pos)) return Others::barsTooltip();
    return {};
}

bool OthersView::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const QString tip = toolTipAt(help->pos());
        if (tip.isEmpty()) {
            QToolTip::hideText();
            e->ignore();
        } else {
            QToolTip::showText(help->globalPos(), tip, this);
        }
        return true;
    }
    return QWidget::event(e);
}

} // namespace mw
