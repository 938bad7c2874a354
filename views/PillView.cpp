// SPDX-License-Identifier: MIT
#include "views/PillView.h"

#include "model/Prefs.h"
#include "model/Reach.h"
#include "views/Blur.h"
#include "views/Glass.h"
#include "views/OthersView.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>
#include <cmath>

namespace mw {

namespace PillLayout {

double rowWidth(double labelWidth, std::optional<double> metaWidth) {
    double w = leadingInset + indicatorSize + spacing + labelWidth + trailingInset;
    if (metaWidth) w += spacing + dividerWidth + spacing + *metaWidth;
    return w;
}

WidthRule::Change WidthRule::offer(double measured) {
    if (!(measured > 0)) return Change::none;
    if (std::fabs(measured - width) <= 0.5) return Change::none;
    const bool first = width == 0;
    width = measured;
    return first ? Change::immediate : Change::animated;
}

QRectF pillFrame(double panelWidth, double width) {
    const double w = std::max(minWidth, width);
    return QRectF((panelWidth - w) / 2, 0, w, height);
}

} // namespace PillLayout

QString pillTooltip(const Session& session, const QString& click) {
    if (!session.name) return click;
    const QString name = QString::fromStdString(fullName(session));
    return Others::plainTooltip(click.isEmpty() ? name : name + QLatin1Char('\n') + click);
}

BlurSlide BlurSlide::mix(const BlurSlide& a, const BlurSlide& b, double k) {
    auto lerp = [k](double x, double y) { return x + (y - x) * k; };
    return {lerp(a.blur, b.blur), lerp(a.y, b.y), lerp(a.opacity, b.opacity),
            lerp(a.scale, b.scale)};
}

namespace {

constexpr double kBlurSigmaPerPoint = 0.5; // BlurSlide's blur 8 -> a Gaussian of sigma 4
constexpr int kFrameMs = 16;
constexpr double kGlassMargin = 30; // room for the glass above the pill and the shadow
// The spinner and the rolling digits are small and move little per frame: 30
// frames a second look smooth and cost half.
constexpr int kSmallFrameMs = 33;

// Draws `text` with per-range colors and a soft drop shadow into a padded,
// transparent image at the given device pixel ratio.
QImage renderText(const QString& text, const QFont& font,
                  const std::vector<std::pair<int, QColor>>& ranges, double width, double height,
                  double pad, double dpr) {
    const QSize px(static_cast<int>(std::ceil((width + 2 * pad) * dpr)),
                   static_cast<int>(std::ceil((height + 2 * pad) * dpr)));
    QImage image(px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QTextLayout layout(text, font);
        // The row reads left to right whatever its texts (each isolated) are.
        QTextOption option;
        option.setTextDirection(Qt::LeftToRight);
        layout.setTextOption(option);
        QList<QTextLayout::FormatRange> formats;
        int start = 0;
        for (const auto& [end, color] : ranges) {
            const int stop = std::min<int>(end, static_cast<int>(text.size()));
            if (stop > start) {
                QTextLayout::FormatRange range;
                range.start = start;
                range.length = stop - start;
                range.format.setForeground(color);
                formats.append(range);
            }
            start = std::max(start, stop);
        }
        layout.setFormats(formats);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLineWidth(width + 4 * pad);
        layout.endLayout();
        QPainter p(&image);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.scale(dpr, dpr);
        layout.draw(&p, QPointF(pad, pad));
    }
    image.setDevicePixelRatio(dpr);
    return withContentShadow(image);
}

} // namespace

PillView::PillView(PillModel& model, QWidget* parent, Fonts fonts)
    : QWidget(parent), model_(model), fonts_(std::move(fonts)) {
    labelFont_ = QFont(fonts_.sans.isEmpty() ? QApplication::font().family() : fonts_.sans);
    labelFont_.setPixelSize(static_cast<int>(PillLayout::labelFontSize));
    labelFont_.setWeight(QFont::Medium);
    metaFont_ =
        QFont(fonts_.mono.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::FixedFont).family()
                                    : fonts_.mono);
    metaFont_.setStyleHint(QFont::Monospace);
    metaFont_.setPixelSize(static_cast<int>(PillLayout::metaFontSize));
    metaFont_.setWeight(QFont::Medium);

    others_ = new OthersView(model_, this);
    connect(others_, &OthersView::hitRectChanged, this, &PillView::collectHitRect);
    connect(&model_, &PillModel::sessionChanged, this, &PillView::onSessionChanged);
    // The line names the session instead of its project while another of the
    // same project is shown beside it.
    connect(&model_, &PillModel::othersChanged, this, &PillView::onSessionChanged);
    connect(&model_, &PillModel::nowChanged, this, &PillView::onNow);
    connect(&model_, &PillModel::destinationChanged, this, &PillView::onDestinationChanged);
    connect(&Look::shared(), &Look::tintChanged, this, [this](double) {
        if (present_) update();
    });
    applySession(false);
}

PillView::~PillView() = default;

void PillView::setClock(std::function<double()> clock) {
    animation_.setClock(clock);
    others_->setClock(std::move(clock));
}

double PillView::now() const {
    return animation_.now();
}

void PillView::advance() {
    tick();
    others_->advance();
}

void PillView::onSessionChanged(bool animated) {
    applySession(animated);
}

PillContent PillView::shownContent(const Session& s) const {
    return content(s, model_.now(), model_.others(), Reach::labelPhrase(model_.destination()));
}

QString PillView::clickTip() const {
    const auto& s = model_.session();
    if (!s) return {};
    return pillTooltip(*s, QString::fromStdString(Reach::tooltip(model_.destination(), s->state)));
}

void PillView::onDestinationChanged() {
    // The done label names where a click goes.
    if (model_.session() && model_.session()->state == HUDState::done) applySession(true);
    // A tooltip asked for over the pill shows the answer while the pointer stays.
    if (tipShown_ && overPill(mapFromGlobal(QCursor::pos()))) {
        const QString tip = clickTip();
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(tipAt_, tip, this);
    }
    if (goAction_) goAction_->setEnabled(canGo());
}

bool PillView::canGo() const {
    const auto& d = model_.destination();
    return !d || d->kind != Reach::Destination::Kind::nothing;
}

void PillView::onNow() {
    // The clock ticks twice a second; only a working pill shows it.
    if (!present_ || !model_.session() || model_.session()->state != HUDState::working) return;
    const PillContent c = shownContent(*model_.session());
    const QString text = QString::fromStdString(c.meta.value_or(""));
    if (meta_ && meta_->text == text) return;
    setMeta(text, true);
    content_ = c;
    const double before = widthRule_.width;
    remeasure();
    ensureTicking();
    if (widthRule_.width == before)
        update(metaRect().toAlignedRect());
    else
        update();
}

void PillView::setMeta(const QString& text, bool roll) {
    if (roll && meta_ && meta_->text.size() == text.size()) {
        previousMeta_ = meta_->text;
        metaChangedAt_ = now();
    } else {
        previousMeta_.reset();
    }
    meta_ = makeMeta(text);
}

QImage PillView::metaGlyph(QChar c) const {
    auto it = metaGlyphs_.find(c);
    if (it != metaGlyphs_.end()) return it->second;
    const QFontMetricsF fm(metaFont_);
    const QImage image = renderText(QString(c), metaFont_, {{1, toQColor(hudMeta)}},
                                    fm.horizontalAdvance(c), fm.height(), 3, devicePixelRatioF());
    metaGlyphs_.emplace(c, image);
    return image;
}

void PillView::applySession(bool /*animated*/) {
    // Every change of the main session animates (sliding, the label's
    // blur-slide, the indicator's cross-fade, the width): the views follow the
    // motion curve whether or not the model changed inside an animation.
    const double t = now();
    const auto& s = model_.session();
    if (s) {
        const PillContent c = shownContent(*s);
        if (!present_) {
            present_ = true;
            presenceChangedAt_ = reversedSlideStart(t);
            line_ = makeLine(c);
            leavingLine_.reset();
            lineChangedAt_ = -1e9;
            indicator_ = IndicatorAnimator();
            indicator_.set(markOf(*s), progressOf(*s), t, false);
        } else {
            if (labelIdentity(c) != line_.identity || !shown_) {
                leavingLine_ = line_;
                line_ = makeLine(c);
                lineChangedAt_ = t;
            }
            indicator_.set(markOf(*s), progressOf(*s), t, true);
        }
        if (c.meta) {
            const QString text = QString::fromStdString(*c.meta);
            if (!meta_ || meta_->text != text) setMeta(text, false);
        } else {
            meta_.reset();
        }
        content_ = c;
        shown_ = s;
        remeasure();
    } else if (present_) {
        present_ = false;
        presenceChangedAt_ = reversedSlideStart(t);
    }
    reportPillRect();
    placeOthers();
    ensureTicking();
    noteDrawn();
    update();
}

PillView::Line PillView::makeLine(const PillContent& c) const {
    Line line;
    line.identity = labelIdentity(c);
    const QFontMetricsF fm(labelFont_);
    const auto runs = labelRuns(c);
    const QString prefix = QString::fromStdString(runs[0].text);
    const QString full = prefix + QString::fromStdString(runs[1].text);
    line.text = fm.elidedText(full, Qt::ElideRight, PillLayout::labelMaxWidth);
    line.width = std::min(fm.horizontalAdvance(line.text), PillLayout::labelMaxWidth);
    line.height = fm.height();
    line.pad = 14;
    const double dpr = devicePixelRatioF();
    line.sharp = renderText(line.text, labelFont_,
                            {{static_cast<int>(prefix.size()), toQColor(runs[0].color)},
                             {static_cast<int>(line.text.size()), toQColor(runs[1].color)}},
                            line.width, line.height, line.pad, dpr);
    line.blurred = blurImage(line.sharp, BlurSlide::inserted().blur * kBlurSigmaPerPoint * dpr);
    return line;
}

PillView::Meta PillView::makeMeta(const QString& text) const {
    Meta meta;
    meta.text = text;
    const QFontMetricsF fm(metaFont_);
    meta.width = fm.horizontalAdvance(text);
    meta.height = fm.height();
    meta.pad = 3;
    meta.image = renderText(text, metaFont_, {{static_cast<int>(text.size()), toQColor(hudMeta)}},
                            meta.width, meta.height, meta.pad, devicePixelRatioF());
    return meta;
}

void PillView::remeasure() {
    measured_ = PillLayout::rowWidth(line_.width,
                                     meta_ ? std::optional<double>(meta_->width) : std::nullopt);
    const double before = shownWidth();
    switch (widthRule_.offer(measured_)) {
    case PillLayout::WidthRule::Change::none:
        return;
    case PillLayout::WidthRule::Change::immediate:
        widthChangedAt_ = -1e9;
        break;
    case PillLayout::WidthRule::Change::animated:
        widthFrom_ = before;
        widthChangedAt_ = now();
        break;
    }
    model_.pillWidth = widthRule_.width;
    reportPillRect();
    noteDrawn();
}

double PillView::shownWidth() const {
    const double k = Motion::curve((now() - widthChangedAt_) / Motion::duration);
    return widthFrom_ + (widthRule_.width - widthFrom_) * k;
}

double PillView::reversedSlideStart(double t) const {
    // A slide that turns back midway (a session that comes back while its pill
    // is leaving, or goes while it arrives) continues from where the pill is:
    // start the new slide at the time whose progress mirrors the current one.
    const double k = Motion::curve((t - presenceChangedAt_) / Motion::duration);
    if (k >= 1) return t;
    double lo = 0, hi = 1;
    for (int i = 0; i < 40; ++i) {
        const double mid = (lo + hi) / 2;
        (Motion::curve(mid) < 1 - k ? lo : hi) = mid;
    }
    return t - lo * Motion::duration;
}

double PillView::slideOffset() const {
    // Off by the pill's height plus its shadow, so nothing peeks out.
    const double k = Motion::curve((now() - presenceChangedAt_) / Motion::duration);
    const double distance = slideHeight_ + 20;
    return present_ ? -distance * (1 - k) : -distance * k;
}

QRectF PillView::shownPillRect() const {
    if (!present_ && now() - presenceChangedAt_ >= Motion::duration) return {};
    if (!shown_) return {};
    QRectF r = PillLayout::pillFrame(width(), shownWidth());
    r.translate(0, slideOffset());
    return r;
}

QRectF PillView::drawnRect() const {
    if (!shown_) return {};
    QRectF r = PillLayout::pillFrame(width(), widthRule_.width);
    if (now() - widthChangedAt_ < Motion::duration) r |= PillLayout::pillFrame(width(), widthFrom_);
    return r;
}

void PillView::noteDrawn() {
    const QRectF r = drawnRect();
    if (r == drawn_) return;
    drawn_ = r;
    emit drawnRectChanged();
}

void PillView::reportPillRect() {
    // The layout's frame, not the animated one: the hit area is where the pill
    // is going to be.
    collectHitRect("pill", present_ ? PillLayout::pillFrame(width(), widthRule_.width) : QRectF());
}

void PillView::collectHitRect(const QString& name, const QRectF& rect) {
    if (rect.isEmpty())
        hitRects_.erase(name);
    else
        hitRects_[name] = rect;
    std::vector<HitRect> rects;
    for (const auto& [key, r] : hitRects_)
        rects.push_back({key.toStdString(), r.x(), r.y(), r.width(), r.height()});
    if (rects == model_.hitRects) return;
    model_.hitRects = std::move(rects);
    emit hitRectsChanged();
}

void PillView::placeOthers() {
    if (!others_) return;
    QRectF pill = shownPillRect();
    if (pill.isEmpty()) pill = PillLayout::pillFrame(width(), widthRule_.width);
    others_->placeBelow(pill);
}

bool PillView::fullMotion(double t) const {
    auto running = [t](double since) { return t - since < Motion::duration; };
    if (running(presenceChangedAt_) || running(widthChangedAt_)) return true;
    if (!present_) return false;
    return (leavingLine_ && running(lineChangedAt_)) || indicator_.transitioning(t);
}

bool PillView::rolling(double t) const {
    return present_ && previousMeta_ && t - metaChangedAt_ < Motion::duration;
}

bool PillView::animating() const {
    const double t = now();
    return fullMotion(t) || rolling(t) || (present_ && indicator_.spinning());
}

void PillView::ensureTicking() {
    if (!animating()) return;
    const double t = now();
    const int interval = fullMotion(t) ? kFrameMs : kSmallFrameMs;
    animation_.run(interval);
}

PillView::RowGeometry PillView::rowGeometry(const QRectF& pill) const {
    using namespace PillLayout;
    // The leading items keep to the pill's leading edge and the meta text to
    // its trailing edge, so both ride along while the width animates; a row
    // narrower than the minimum width is centered.
    const double slack = std::max(0.0, (std::max(minWidth, measured_) - measured_) / 2);
    RowGeometry g;
    const double cy = pill.center().y();
    g.indicator = QRectF(pill.left() + slack + leadingInset, cy - indicatorSize / 2, indicatorSize,
                         indicatorSize);
    g.labelX = g.indicator.right() + spacing;
    double right = pill.right() - slack - trailingInset;
    if (meta_) {
        g.metaX = right - meta_->width;
        g.dividerX = g.metaX - spacing - dividerWidth;
        right = g.dividerX - spacing;
    }
    g.labelRight = right;
    return g;
}

QRectF PillView::indicatorRect() const {
    return rowGeometry(shownPillRect()).indicator.adjusted(-3, -3, 3, 3);
}

QRectF PillView::metaRect() const {
    const QRectF pill = shownPillRect();
    if (!meta_ || pill.isEmpty()) return {};
    return QRectF(rowGeometry(pill).metaX - 3, 0, meta_->width + 6, pill.bottom() + 2);
}

void PillView::tick() {
    const double t = now();
    if (leavingLine_ && t - lineChangedAt_ >= Motion::duration) leavingLine_.reset();
    if (!present_ && shown_ && t - presenceChangedAt_ >= Motion::duration) {
        // The slide-out has ended: forget the last session.
        shown_.reset();
        meta_.reset();
        previousMeta_.reset();
        leavingLine_.reset();
    }
    // Repaint only what moves; one more full frame after a motion ends, so
    // its final state is drawn.
    if (fullMotion(t) || fullMotion(lastTick_)) {
        update();
        placeOthers();
    } else if (present_) {
        if (indicator_.spinning()) update(indicatorRect().toAlignedRect());
        if (rolling(t) || rolling(lastTick_)) update(metaRect().toAlignedRect());
    }
    if (previousMeta_ && !rolling(t)) previousMeta_.reset();
    lastTick_ = t;
    noteDrawn();
    if (!animating())
        animation_.stop();
    else
        ensureTicking();
}

void PillView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (others_ && others_->parentWidget() == this) others_->setGeometry(rect());
    reportPillRect();
    placeOthers();
    noteDrawn();
}

void PillView::paintEvent(QPaintEvent* event) {
    const QRectF pill = shownPillRect();
    if (pill.isEmpty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintGlass(p, pill);
    p.save();
    // A rectangle clip is cheap, unlike the glass's own shape; the row stays
    // clear of the round corners anyway.
    p.setClipRect(pill, Qt::IntersectClip);
    paintRow(p, pill, QRectF(event->rect()));
    p.restore();
}

void PillView::paintGlass(QPainter& p, const QRectF& pill) {
    // The glass (shadow, material, wash, border) changes only with the pill's
    // size and the wash; keep it as an image so the clock, the spinner and the
    // rolling digits repaint with a blit.
    const QPointF origin(std::floor(pill.x()) - kGlassMargin, std::floor(pill.y()) - kGlassMargin);
    const QPointF offset = pill.topLeft() - origin;
    const GlassKey key{pill.width(), pill.height(),         offset.x(),
                       offset.y(),   Look::shared().tint(), devicePixelRatioF()};
    if (glass_.isNull() || !(glassKey_ == key)) {
        const double dpr = key.dpr;
        glass_ =
            QImage(QSize(static_cast<int>(std::ceil((pill.width() + 2 * kGlassMargin + 1) * dpr)),
                         static_cast<int>(std::ceil((pill.height() + 2 * kGlassMargin + 1) * dpr))),
                   QImage::Format_ARGB32_Premultiplied);
        glass_.setDevicePixelRatio(dpr);
        glass_.fill(Qt::transparent);
        QPainter g(&glass_);
        paintPillGlass(g, QRectF(offset, pill.size()), key.tint);
        glassKey_ = key;
    }
    p.drawImage(origin, glass_);
}

void PillView::paintRow(QPainter& p, const QRectF& pill, const QRectF& dirty) {
    using namespace PillLayout;
    const double t = now();
    const double cy = pill.center().y();
    const RowGeometry g = rowGeometry(pill);
    // Only the parts that meet the repainted area (the clock and the spinner
    // repaint small areas).
    if (dirty.intersects(g.indicator.adjusted(-3, -3, 3, 3))) indicator_.paint(p, g.indicator, t);

    if (meta_ && dirty.intersects(QRectF(g.dividerX - 1, pill.top(), pill.right() - g.dividerX + 1,
                                         pill.height()))) {
        p.fillRect(QRectF(g.dividerX, cy - dividerHeight / 2, dividerWidth, dividerHeight),
                   QColor::fromRgbF(1, 1, 1, 0.15f));
        paintMeta(p, QPointF(g.metaX, cy - meta_->height / 2), t);
    }

    if (!dirty.intersects(
            QRectF(g.labelX - 2, pill.top(), g.labelRight - g.labelX + 4, pill.height())))
        return;
    // The label line, kept clear of the divider while the pill is still
    // growing towards a longer line.
    p.save();
    p.setClipRect(
        QRectF(g.labelX - 2, pill.top() - 20, g.labelRight - g.labelX + 4, pill.height() + 40),
        Qt::IntersectClip);
    const double k = Motion::curve((t - lineChangedAt_) / Motion::duration);
    if (leavingLine_ && k < 1) {
        paintLine(p, *leavingLine_, QPointF(g.labelX, cy - leavingLine_->height / 2),
                  BlurSlide::mix(BlurSlide::identity(), BlurSlide::removed(), k));
        paintLine(p, line_, QPointF(g.labelX, cy - line_.height / 2),
                  BlurSlide::mix(BlurSlide::inserted(), BlurSlide::identity(), k));
    } else {
        paintLine(p, line_, QPointF(g.labelX, cy - line_.height / 2), BlurSlide::identity());
    }
    p.restore();
}

void PillView::paintLine(QPainter& p, const Line& line, QPointF origin, const BlurSlide& fx) const {
    if (fx.opacity <= 0.001 || line.sharp.isNull()) return;
    p.save();
    // Scale about the leading edge's midpoint, after the vertical offset.
    p.translate(origin.x(), origin.y() + line.height / 2 + fx.y);
    p.scale(fx.scale, fx.scale);
    p.translate(-line.pad, -line.height / 2 - line.pad);
    p.setOpacity(p.opacity() * fx.opacity);
    // Moving and scaling text: interpolate rather than snap to whole pixels.
    if (fx.y != 0 || fx.scale != 1) p.setRenderHint(QPainter::SmoothPixmapTransform);
    const double b = std::clamp(fx.blur / BlurSlide::inserted().blur, 0.0, 1.0);
    if (b <= 0.001) {
        p.drawImage(QPointF(0, 0), line.sharp);
    } else if (b >= 0.999) {
        p.drawImage(QPointF(0, 0), line.blurred);
    } else {
        // Between sharp and fully blurred: mix the two precomputed images.
        QImage mixed(line.sharp.size(), QImage::Format_ARGB32_Premultiplied);
        mixed.fill(Qt::transparent);
        {
            QPainter m(&mixed);
            m.setOpacity(1 - b);
            m.drawImage(0, 0, line.sharp);
            m.setCompositionMode(QPainter::CompositionMode_Plus);
            m.setOpacity(b);
            m.drawImage(0, 0, line.blurred);
        }
        mixed.setDevicePixelRatio(line.sharp.devicePixelRatio());
        p.drawImage(QPointF(0, 0), mixed);
    }
    p.restore();
}

void PillView::paintMeta(QPainter& p, QPointF origin, double t) const {
    if (!rolling(t) || !previousMeta_) {
        p.drawImage(origin - QPointF(meta_->pad, meta_->pad), meta_->image);
        return;
    }
    // The numeric transition: changed characters roll, counting up: the old
    // one leaves upwards and fades, the new one rises from below.
    const double k = Motion::curve((t - metaChangedAt_) / Motion::duration);
    const QFontMetricsF fm(metaFont_);
    const double distance = meta_->height * 0.6;
    const QString& text = meta_->text;
    const QString& before = *previousMeta_;
    const double base = p.opacity();
    // Digits roll inside the text's own line, as on a counter.
    p.save();
    p.setClipRect(QRectF(origin.x() - 1, origin.y(), meta_->width + 2, meta_->height),
                  Qt::IntersectClip);
    p.setRenderHint(QPainter::SmoothPixmapTransform); // glyphs at fractional positions
    const QPointF imageAt = origin - QPointF(meta_->pad, meta_->pad);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const double x0 = origin.x() + fm.horizontalAdvance(text.left(i));
        const double x1 = origin.x() + fm.horizontalAdvance(text.left(i + 1));
        if (i < before.size() && before[i] != text[i]) {
            const QPointF at(x0 - 3, origin.y() - 3);
            p.setOpacity(base * (1 - k));
            p.drawImage(at + QPointF(0, -distance * k), metaGlyph(before[i]));
            p.setOpacity(base * k);
            p.drawImage(at + QPointF(0, distance * (1 - k)), metaGlyph(text[i]));
            p.setOpacity(base);
        } else {
            // Unchanged characters come from the line's own image, so nothing
            // shifts when the roll ends.
            p.save();
            p.setClipRect(
                QRectF(x0, origin.y() - meta_->pad, x1 - x0, meta_->height + 2 * meta_->pad),
                Qt::IntersectClip);
            p.drawImage(imageAt, meta_->image);
            p.restore();
        }
    }
    p.restore();
}

bool PillView::overPill(QPointF pos) const {
    const QRectF pill = shownPillRect();
    if (pill.isEmpty() || !present_) return false;
    QPainterPath capsule;
    const double r = pill.height() / 2;
    capsule.addRoundedRect(pill, r, r);
    return capsule.contains(pos);
}

void PillView::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton && overPill(event->position());
    event->setAccepted(pressed_);
}

void PillView::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = pressed_ && event->button() == Qt::LeftButton && overPill(event->position());
    pressed_ = false;
    // On X11 an input event's time is the server's, which the window manager
    // weighs an activation request by.
    if (click) model_.click(static_cast<std::uint32_t>(event->timestamp()));
}

QMenu* PillView::contextMenu() {
    if (!menu_) {
        menu_ = new QMenu(this);
        goAction_ = menu_->addAction(QStringLiteral("Go to the agent"), this,
                                     [this] { model_.goToAgent(); });
        menu_->addAction(QStringLiteral("Hide"), this, [this] { model_.dismiss(); });
        menu_->addAction(QStringLiteral("Quit Mothwatch"), this, [this] { emit quitRequested(); });
    }
    return menu_;
}

void PillView::contextMenuEvent(QContextMenuEvent* event) {
    if (!overPill(event->pos())) {
        event->ignore();
        return;
    }
    QMenu* menu = contextMenu();
    goAction_->setEnabled(canGo());
    menu->popup(event->globalPos());
}

bool PillView::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        tipShown_ = overPill(help->pos());
        tipAt_ = help->globalPos();
        const QString tip = clickTip();
        if (tipShown_ && !tip.isEmpty())
            QToolTip::showText(tipAt_, tip, this);
        else
            QToolTip::hideText();
        // What is live may have changed since the last look: look again, and
        // the tooltip follows the answer.
        if (tipShown_) model_.refreshDestination();
        return true;
    }
    return QWidget::event(event);
}

} // namespace mw
