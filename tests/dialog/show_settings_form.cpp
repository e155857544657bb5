// show_settings_form IMAGE OUT.png [HUE SATURATION VALUE PANX PANY]
//
// Opens the settings dialog on an image file as the negotiation would, pans the preview
// with a left-button drag of (PANX, PANY) pixels, and writes a picture of the window with
// its frame as the window manager drew it. Used by scripts/screenshot-dialog under Xvfb.
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "dialog/preview_area.h"
#include "dialog/settings_form.h"

using namespace FilterSpace;

namespace {

void SendMouse(QWidget* widget, QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    QMouseEvent event(type, at, widget->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 8) {
        std::fprintf(stderr, "usage: %s IMAGE OUT.png [HUE SATURATION VALUE PANX PANY]\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    QImage image(QString::fromLocal8Bit(argv[1]));
    if (image.isNull()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    image = image.convertToFormat(QImage::Format_BGR888);

    filtersettings record;
    record.Width = image.width();
    record.Height = image.height();
    record.InStride = record.OutStride = static_cast<std::int32_t>(image.bytesPerLine());
    record.InChannelCount = record.OutChannelCount = 3;
    record.InPixelSize = record.OutPixelSize = 24;
    record.InData = record.OutData = reinterpret_cast<std::intptr_t>(image.constBits());
    int panX = 0, panY = 0;
    if (argc == 8) {
        record.Hue = std::atoi(argv[3]);
        record.Saturation = std::atoi(argv[4]);
        record.Value = std::atoi(argv[5]);
        panX = std::atoi(argv[6]);
        panY = std::atoi(argv[7]);
    }

    SettingsForm form(&record);
    auto* preview = form.findChild<PreviewArea*>("Preview");
    // The window moves with the drag: dragging by (-x, -y) shows the image from (x, y).
    const QPoint start(75, 75);
    SendMouse(preview, QEvent::MouseButtonPress, start, Qt::LeftButton);
    SendMouse(preview, QEvent::MouseMove, start - QPoint(panX, panY), Qt::LeftButton);
    SendMouse(preview, QEvent::MouseButtonRelease, start - QPoint(panX, panY), Qt::NoButton);
    form.RefreshPreview(true);
    form.move(40, 40);
    form.show();

    int status = 1;
    // Give the window manager time to frame the window before the screen is read.
    QTimer::singleShot(1500, &form, [&] {
        const QRect frame = form.frameGeometry();
        const QPixmap shot = form.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        status = shot.save(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
        std::printf("window %dx%d, client area %dx%d, written %s\n", frame.width(), frame.height(), form.width(),
                    form.height(), argv[2]);
        form.reject();
    });
    form.exec();
    return status;
}
