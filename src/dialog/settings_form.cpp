#include "dialog/settings_form.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <stdexcept>
#include <string>

#include "dialog/preview_area.h"
#include "filter_base/image_filter_base.h"
#include "kernel/filter_core.h"

namespace FilterSpace {

namespace {

constexpr int kHueMaximum = 360;
constexpr int kSaturationMaximum = 1000;
constexpr int kValueMaximum = 1000;
// The preview bitmap's pixels are blue, green, red bytes.
constexpr std::int32_t kPreviewBytesPerPixel = 3;

const QColor kSteelBlue(70, 130, 180);

QScrollBar* MakeSlider(QWidget* parent, int x, int y, int maximum, int value) {
    auto* bar = new QScrollBar(Qt::Horizontal, parent);
    bar->setGeometry(x, y, 250, 17);
    bar->setRange(0, maximum);
    bar->setValue(value);
    bar->setSingleStep(1);
    bar->setPageStep(1);
    bar->setFocusPolicy(Qt::StrongFocus);
    return bar;
}

QLabel* MakeLabel(QWidget* parent, int x, int y, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->move(x, y);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    label->adjustSize();
    return label;
}

QPushButton* MakeButton(QWidget* parent, int x, int y, const QString& text) {
    auto* button = new QPushButton(text, parent);
    button->setGeometry(x, y, 75, 23);
    // Without these a dialog presses the focused or default button on Enter.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

void CheckSliderRange(const char* name, std::int32_t value, int maximum) {
    if (value < 0 || value > maximum)
        throw std::out_of_range(std::string("the settings dialog cannot show ") + name + " " + std::to_string(value) +
                                ": its slider runs from 0 to " + std::to_string(maximum));
}

}  // namespace

SettingsForm::SettingsForm(filtersettings* fs, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
    if (fs == nullptr) throw std::invalid_argument("the settings dialog needs a settings record");
    InitializeComponent();
    FilterSetting = fs;

    {
        // The constructor draws the first preview itself, once everything is in place.
        const QSignalBlocker hue(HueScrollBar), saturation(SaturationScrollBar), value(ValueScrollBar);
        // A scroll bar would clamp silently; a value it cannot show is refused instead.
        CheckSliderRange("Hue", FilterSetting->Hue, kHueMaximum);
        HueScrollBar->setValue(FilterSetting->Hue);
        CheckSliderRange("Saturation", FilterSetting->Saturation, kSaturationMaximum);
        SaturationScrollBar->setValue(FilterSetting->Saturation);
        CheckSliderRange("Value", FilterSetting->Value, kValueMaximum);
        ValueScrollBar->setValue(FilterSetting->Value);
    }

    SWidth = FilterSetting->Width;
    SHeight = FilterSetting->Height;
    FilterCancelled = true;

    const QSize inner = Preview->contentsRect().size();
    PreviewBitmap = QImage(inner, QImage::Format_BGR888);
    PreviewBitmap.fill(Qt::black);

    // An image smaller than the picture area is centred in it; along an axis where it is
    // at least as large, the window fills the picture area and can be panned.
    const int cw = inner.width();
    const int ch = inner.height();
    const int dx = SWidth < cw ? (cw - SWidth) / 2 : 0;
    const int dy = SHeight < ch ? (ch - SHeight) / 2 : 0;
    DestinationRect = QRect(dx, dy, SWidth < cw ? SWidth : cw, SHeight < ch ? SHeight : ch);
    SourceRect = QRect(0, 0, DestinationRect.width(), DestinationRect.height());
    MouseButtonDown = false;

    Scroll_Change();
}

SettingsForm::~SettingsForm() = default;

void SettingsForm::InitializeComponent() {
    // The layout is in pixels for a font whose average character is 6 x 13 pixels.
    QFont designFont = font();
    designFont.setPixelSize(11);
    setFont(designFont);

    // Created in the order the window stacks them; none overlap.
    ValueLabel = MakeLabel(this, 436, 111, tr("0%"));
    SaturationLabel = MakeLabel(this, 436, 71, tr("0%"));
    HueLabel = MakeLabel(this, 436, 30, tr("0%"));
    label3 = MakeLabel(this, 180, 92, tr("Value"));
    label2 = MakeLabel(this, 180, 52, tr("Saturation"));
    label1 = MakeLabel(this, 180, 12, tr("Hue"));
    ValueScrollBar = MakeSlider(this, 183, 107, kValueMaximum, 500);
    SaturationScrollBar = MakeSlider(this, 183, 67, kSaturationMaximum, 500);
    HueScrollBar = MakeSlider(this, 183, 26, kHueMaximum, 180);
    ButtonCancel = MakeButton(this, 264, 143, tr("Cancel"));
    ButtonApply = MakeButton(this, 183, 143, tr("Apply"));
    Preview = new PreviewArea(this);
    Preview->setGeometry(12, 12, 154, 154);

    ValueLabel->setObjectName("ValueLabel");
    SaturationLabel->setObjectName("SaturationLabel");
    HueLabel->setObjectName("HueLabel");
    label3->setObjectName("label3");
    label2->setObjectName("label2");
    label1->setObjectName("label1");
    ValueScrollBar->setObjectName("ValueScrollBar");
    SaturationScrollBar->setObjectName("SaturationScrollBar");
    HueScrollBar->setObjectName("HueScrollBar");
    ButtonCancel->setObjectName("ButtonCancel");
    ButtonApply->setObjectName("ButtonApply");
    Preview->setObjectName("Preview");

    setTabOrder(ButtonApply, ButtonCancel);
    setTabOrder(ButtonCancel, HueScrollBar);
    setTabOrder(HueScrollBar, SaturationScrollBar);
    setTabOrder(SaturationScrollBar, ValueScrollBar);

    connect(ButtonApply, &QPushButton::clicked, this, &SettingsForm::ButtonApply_Click);
    connect(ButtonCancel, &QPushButton::clicked, this, &SettingsForm::ButtonCancel_Click);
    for (QScrollBar* bar : {HueScrollBar, SaturationScrollBar, ValueScrollBar})
        connect(bar, &QScrollBar::valueChanged, this, &SettingsForm::Scroll_Change);
    connect(Preview, &PreviewArea::mouseDown, this, &SettingsForm::Preview_MouseDown);
    connect(Preview, &PreviewArea::mouseMove, this, &SettingsForm::Preview_MouseMove);
    connect(Preview, &PreviewArea::mouseUp, this, &SettingsForm::Preview_MouseUp);
    connect(Preview, &PreviewArea::paint, this, &SettingsForm::Preview_OnPaint);

    setObjectName("SettingsForm");
    setWindowTitle(tr("Hue / Saturation / Value - Adjust"));
    setFixedSize(552, 178);
    setSizeGripEnabled(false);
}

void SettingsForm::paintEvent(QPaintEvent* /*event*/) {
    // Painted rather than put in the palette, which the children would inherit: the sliders,
    // buttons and the picture area's border keep the system colours.
    QPainter(this).fillRect(rect(), kSteelBlue);
}

void SettingsForm::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            event->ignore();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

void SettingsForm::ButtonApply_Click() {
    FilterCancelled = false;
    accept();
}

void SettingsForm::ButtonCancel_Click() { reject(); }

void SettingsForm::Scroll_Change() {
    FilterSetting->Hue = HueScrollBar->value();
    FilterSetting->Saturation = SaturationScrollBar->value();
    FilterSetting->Value = ValueScrollBar->value();
    for (auto [label, bar] : {std::pair{HueLabel, HueScrollBar}, std::pair{SaturationLabel, SaturationScrollBar},
                              std::pair{ValueLabel, ValueScrollBar}}) {
        label->setText(QString::number(bar->value()));
        label->adjustSize();
    }
    RefreshPreview(true);
}

void SettingsForm::RefreshPreview(bool applyfilter) {
    FilterSetting->OutStride = static_cast<std::int32_t>(PreviewBitmap.bytesPerLine());
    FilterSetting->OutData = reinterpret_cast<std::intptr_t>(PreviewBitmap.bits());
    const int sx = SourceRect.x(), sy = SourceRect.y(), sw = SourceRect.width(), sh = SourceRect.height();
    // The unchanged copy moves InChannelCount bytes per pixel; more than the bitmap's three
    // would run past its rows.
    const bool canCopy = FilterSetting->InChannelCount == kPreviewBytesPerPixel;
    if (applyfilter) {
        // The kernel leaves masked-out pixels alone: they show the unadjusted image.
        if (FilterSetting->MaskData != 0 && canCopy) ImageFilterBase::ClipImage(FilterSetting, sx, sy, sw, sh);
        FilterCore(FilterSetting, sx, sy, sw, sh, nullptr);
    } else if (canCopy) {
        ImageFilterBase::ClipImage(FilterSetting, sx, sy, sw, sh);
    }
    repaint();
}

void SettingsForm::Preview_OnPaint(QPainter& painter) {
    painter.drawImage(DestinationRect, PreviewBitmap, QRect(0, 0, DestinationRect.width(), DestinationRect.height()));
}

void SettingsForm::Preview_MouseDown(Qt::MouseButton button, QPoint position) {
    if (button != Qt::LeftButton) return;
    MouseButtonDown = true;
    LastX = position.x();
    LastY = position.y();
    RefreshPreview(false);
}

void SettingsForm::Preview_MouseMove(QPoint position) {
    if (!MouseButtonDown) return;
    // The window follows the mouse and stays inside the image: its last position shows the
    // image's last column (row). Along an axis where the image is centred it does not move.
    if (DestinationRect.x() == 0) {
        int x = SourceRect.x() - position.x() + LastX;
        const int last = SWidth - DestinationRect.width();
        if (x > last) x = last;
        if (x < 0) x = 0;
        SourceRect.moveLeft(x);
    }
    if (DestinationRect.y() == 0) {
        int y = SourceRect.y() - position.y() + LastY;
        const int last = SHeight - DestinationRect.height();
        if (y > last) y = last;
        if (y < 0) y = 0;
        SourceRect.moveTop(y);
    }
    RefreshPreview(false);
    LastX = position.x();
    LastY = position.y();
}

void SettingsForm::Preview_MouseUp(Qt::MouseButton button, QPoint /*position*/) {
    if (button == Qt::LeftButton) MouseButtonDown = false;
    if (!MouseButtonDown) RefreshPreview(true);
}

}  // namespace FilterSpace
