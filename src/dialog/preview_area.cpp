/*
 * Turns Qt mouse and paint events into signals whose coordinates start inside the frame's border,
 * so the dialog can handle them without subclassing.
 */
#include "dialog/preview_area.h"

#include <QMouseEvent>
#include <QPainter>

namespace FilterSpace {

PreviewArea::PreviewArea(QWidget* parent) : QFrame(parent) {
    // WinPanel is the classic two-pixel sunken panel, whatever the style draws elsewhere.
    setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
    setCursor(Qt::SizeAllCursor);
    setFocusPolicy(Qt::NoFocus);
}

QPoint PreviewArea::Inner(const QMouseEvent* event) const {
    // With the 2-pixel border, widget point (10, 7) becomes (8, 5); points on the border or
    // dragged past it can come out negative.
    return event->position().toPoint() - contentsRect().topLeft();
}

void PreviewArea::mousePressEvent(QMouseEvent* event) { emit mouseDown(event->button(), Inner(event)); }

void PreviewArea::mouseMoveEvent(QMouseEvent* event) { emit mouseMove(Inner(event)); }

void PreviewArea::mouseReleaseEvent(QMouseEvent* event) { emit mouseUp(event->button(), Inner(event)); }

void PreviewArea::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setClipRect(contentsRect());
    painter.translate(contentsRect().topLeft());
    // The painter is local to this call, so receivers must draw before the emit returns.
    emit paint(painter);
}

}  // namespace FilterSpace
