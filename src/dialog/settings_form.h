// SettingsForm: the modal dialog in which the user chooses Hue, Saturation and Value,
// with a live preview of the adjusted image that can be panned with the left button.
//
// The negotiation is its only user: it builds the dialog on a record, calls
// RefreshPreview(true), runs it modally and reads FilterCancelled afterwards. The record is
// borrowed and must outlive the dialog. While the dialog is open it writes Hue, Saturation
// and Value into the record at every slider move, and points OutStride and OutData at
// PreviewBitmap at every redraw; after it closes those two fields are of no further use.
//
// The constructor throws std::out_of_range, before anything is shown, when a parameter of
// the record lies outside its slider's range. Qt owns the child widgets; the dialog owns
// PreviewBitmap.
#pragma once

#include <QDialog>
#include <QImage>
#include <QRect>
#include <cstdint>

#include "record/filtersettings.h"

class QLabel;
class QPainter;
class QPushButton;
class QScrollBar;

namespace FilterSpace {

class PreviewArea;

class SettingsForm : public QDialog {
    Q_OBJECT

public:
    explicit SettingsForm(filtersettings* fs, QWidget* parent = nullptr);
    ~SettingsForm() override;

    // Redraws PreviewBitmap from the visible window of the image, adjusted or not, and
    // repaints the dialog before returning.
    void RefreshPreview(bool applyfilter);

    filtersettings* FilterSetting = nullptr;
    bool FilterCancelled = true;
    QImage PreviewBitmap;
    QRect SourceRect;
    QRect DestinationRect;
    std::int32_t SWidth = 0;
    std::int32_t SHeight = 0;
    std::int32_t LastX = 0;
    std::int32_t LastY = 0;
    bool MouseButtonDown = false;

protected:
    void InitializeComponent();
    // Enter and Escape mean nothing to the dialog as a whole.
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void ButtonApply_Click();
    void ButtonCancel_Click();
    void Scroll_Change();
    // Positions are in pixels of the picture area's inner area.
    void Preview_MouseDown(Qt::MouseButton button, QPoint position);
    void Preview_MouseMove(QPoint position);
    void Preview_MouseUp(Qt::MouseButton button, QPoint position);
    void Preview_OnPaint(QPainter& painter);

    QScrollBar* HueScrollBar = nullptr;
    QScrollBar* SaturationScrollBar = nullptr;
    QScrollBar* ValueScrollBar = nullptr;
    QLabel* label1 = nullptr;
    QLabel* label2 = nullptr;
    QLabel* HueLabel = nullptr;
    QLabel* SaturationLabel = nullptr;
    QLabel* ValueLabel = nullptr;
    QLabel* label3 = nullptr;
    QPushButton* ButtonApply = nullptr;
    QPushButton* ButtonCancel = nullptr;
    PreviewArea* Preview = nullptr;
};

}  // namespace FilterSpace
