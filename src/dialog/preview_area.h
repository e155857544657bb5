// PreviewArea: the settings dialog's picture area. A frame with a 2-pixel sunken border
// and the move cursor that hands its mouse and paint events to the dialog. Positions it
// reports are relative to its inner area, the part inside the border.
#pragma once

#include <QFrame>
#include <QPoint>

class QPainter;

namespace FilterSpace {

class PreviewArea : public QFrame {
    Q_OBJECT

public:
    explicit PreviewArea(QWidget* parent = nullptr);

signals:
    void mouseDown(Qt::MouseButton button, QPoint position);
    void mouseMove(QPoint position);
    void mouseUp(Qt::MouseButton button, QPoint position);
    // Emitted inside paintEvent after the border is drawn; the painter draws on the
    // inner area, its origin at the inner area's top-left corner.
    void paint(QPainter& painter);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPoint Inner(const QMouseEvent* event) const;
};

}  // namespace FilterSpace
