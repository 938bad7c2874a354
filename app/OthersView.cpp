/*
 * A widget tied to a model, with a replaceable clock; it paints nothing, reports no hit areas and
 * hands general events to QWidget.
 */
#include "app/OthersView.h"

namespace mw {

// The model is not owned and must outlive the widget.
OthersView::OthersView(HUDModel& model, QWidget* parent) : QWidget(parent), model_(model) {}
OthersView::~OthersView() = default;
void OthersView::placeBelow(const QRectF&) {}
void OthersView::setClock(std::function<double()> clock) {
    clock_ = std::move(clock);
}
void OthersView::advance() {}
std::vector<std::pair<QString, QRectF>> OthersView::currentHitRects() const {
    return {};
}
void OthersView::paintEvent(QPaintEvent*) {}
void OthersView::mousePressEvent(QMouseEvent*) {}
void OthersView::mouseReleaseEvent(QMouseEvent*) {}
bool OthersView::event(QEvent* e) {
    return QWidget::event(e);
}

} // namespace mw
