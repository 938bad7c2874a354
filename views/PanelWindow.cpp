// SPDX-License-Identifier: MIT
#include "views/PanelWindow.h"

#include "platform/x11/InputRegion.h"

#include <QWindow>
#include <cmath>

namespace mw {

// A plain window rather than a tool window: Qt names the X client leader as
// the transient-for of a tool window without a parent, a window the desktop
// never sees mapped, and mutter warns about it at every map.
PanelWindow::PanelWindow(const QString& title)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::BypassWindowManagerHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    // Qt shows tooltips only in the active window, which the panel never is.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    setWindowTitle(title);
    // The native window exists before it is shown, so it is mapped with the
    // input region it should have, never with the whole rectangle.
    winId();
    X11::setInputRegion(windowHandle(), {});
}

void PanelWindow::setContent(QWidget* content) {
    content_ = content;
    content_->setParent(this);
    content_->setGeometry(
        QRect(-area_.rect.topLeft(), QSize(PanelRules::width, PanelRules::height)));
    content_->show();
}

void PanelWindow::setOrigin(QPoint origin) {
    if (origin == origin_) return;
    origin_ = origin;
    apply();
}

void PanelWindow::setArea(const PanelRules::WindowArea& area) {
    if (area == area_) return;
    area_ = area;
    apply();
}

void PanelWindow::setBlurBehind(const std::vector<QRect>& rects) {
    blur_ = rects;
    apply();
}

void PanelWindow::apply() {
    if (area_.rect.isEmpty()) {
        if (isVisible()) hide();
        return;
    }
    X11::setInputRegion(windowHandle(), area_.input);
    const double dpr = devicePixelRatioF();
    const QPoint shift(static_cast<int>(std::lround(area_.rect.x() * dpr)),
                       static_cast<int>(std::lround(area_.rect.y() * dpr)));
    std::vector<QRect> blur;
    for (const QRect& r : blur_)
        blur.push_back(r.translated(-shift));
    if (blur != blurShown_) {
        blurShown_ = blur;
        X11::setBlurBehind(windowHandle(), blur);
    }
    const QRect geometry(origin_ + area_.rect.topLeft(), area_.rect.size());
    if (geometry != this->geometry()) setGeometry(geometry);
    if (content_) content_->move(-area_.rect.topLeft());
    if (!isVisible()) show();
}

} // namespace mw
