// Construction: where the preview sits, refusing values the sliders cannot show, and the
// redraw that follows every slider step.
#include <QApplication>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <stdexcept>

#include "dialog/settings_form.h"
#include "dialog_fixture.h"

namespace FilterSpace::testing {
namespace {

using SettingsFormPreview = QtWidgetsTest;

struct PlacementCase {
    std::int32_t width, height;
    QRect destination, source;
};

TEST_F(SettingsFormPreview, SmallImagesAreCentredLargeOnesFillThePictureArea) {
    const PlacementCase cases[] = {
        {100, 60, {25, 45, 100, 60}, {0, 0, 100, 60}},
        {1000, 800, {0, 0, 150, 150}, {0, 0, 150, 150}},
        // One column narrower than the picture area: the width is the image's, so no
        // column beyond the image is shown.
        {149, 40, {0, 55, 149, 40}, {0, 0, 149, 40}},
        {1000, 100, {0, 25, 150, 100}, {0, 0, 150, 100}},
        {150, 150, {0, 0, 150, 150}, {0, 0, 150, 150}},
    };
    for (const auto& c : cases) {
        Image image(c.width, c.height);
        FillRandom(image, 7);
        filtersettings record = RecordFor(image, 200);
        SettingsForm form(&record);
        EXPECT_EQ(form.DestinationRect, c.destination) << c.width << "x" << c.height;
        EXPECT_EQ(form.SourceRect, c.source) << c.width << "x" << c.height;
        EXPECT_EQ(form.SWidth, c.width);
        EXPECT_EQ(form.SHeight, c.height);
        EXPECT_FALSE(form.MouseButtonDown);
        EXPECT_TRUE(form.FilterCancelled);
        // The constructor already shows the adjusted window; the rest stays black.
        EXPECT_TRUE(SameImage(form.PreviewBitmap, ExpectedPreview(record, c.source, true),
                              "placement-" + std::to_string(c.width) + "x" + std::to_string(c.height)));
    }
}

TEST_F(SettingsFormPreview, ValuesOutsideASlidersRangeFailConstruction) {
    const struct {
        std::int32_t hue, saturation, value;
        const char* name;
    } cases[] = {{361, 500, 500, "Hue 361"}, {-1, 500, 500, "Hue -1"},
                 {180, 1001, 500, "Saturation 1001"}, {180, 500, -5, "Value -5"}};
    for (const auto& c : cases) {
        Image image(20, 20);
        filtersettings record = RecordFor(image, c.hue, c.saturation, c.value);
        try {
            SettingsForm form(&record);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::out_of_range& e) {
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
        EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty()) << c.name;
        // Nothing was drawn through the record either.
        EXPECT_EQ(record.OutData, image.address()) << c.name;
    }
    // The ends of each range are fine.
    Image image(20, 20);
    filtersettings low = RecordFor(image, 0, 0, 0), high = RecordFor(image, 360, 1000, 1000);
    EXPECT_NO_THROW(SettingsForm{&low});
    EXPECT_NO_THROW(SettingsForm{&high});
}

TEST_F(SettingsFormPreview, ASliderStepUpdatesRecordNumberAndPreviewAtOnce) {
    Image image(400, 300);
    FillRandom(image, 11);
    const struct {
        const char* bar;
        const char* label;
        std::int32_t filtersettings::*field;
    } sliders[] = {{"HueScrollBar", "HueLabel", &filtersettings::Hue},
                   {"SaturationScrollBar", "SaturationLabel", &filtersettings::Saturation},
                   {"ValueScrollBar", "ValueLabel", &filtersettings::Value}};
    for (const auto& s : sliders) {
        filtersettings record = RecordFor(image, 100, 700, 300);
        SettingsForm form(&record);
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        auto* bar = form.findChild<QScrollBar*>(s.bar);
        auto* label = form.findChild<QLabel*>(s.label);
        const std::int32_t before = record.*s.field;
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        EXPECT_EQ(record.*s.field, before + 1) << s.bar;
        EXPECT_EQ(label->text(), QString::number(before + 1)) << s.bar;
        EXPECT_EQ(label->size(), label->sizeHint()) << s.bar;
        EXPECT_EQ(record.OutData, reinterpret_cast<std::intptr_t>(form.PreviewBitmap.constBits()));
        EXPECT_EQ(record.OutStride, form.PreviewBitmap.bytesPerLine());
        const QImage expected = ExpectedPreview(record, form.SourceRect, true);
        EXPECT_TRUE(SameImage(form.PreviewBitmap, expected, std::string("step-") + s.bar));

        // The picture on screen is the bitmap, unscaled, inside the border.
        const QImage shot = form.grab().toImage().convertToFormat(QImage::Format_BGR888);
        EXPECT_TRUE(SameImage(shot.copy(14, 14, 150, 150), expected, std::string("painted-") + s.bar));
    }
}

TEST_F(SettingsFormPreview, CentredImageLeavesThePictureAreaBackgroundAroundIt) {
    Image image(100, 60);
    FillRandom(image, 5);
    filtersettings record = RecordFor(image, 90);
    SettingsForm form(&record);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QImage shot = form.grab().toImage().convertToFormat(QImage::Format_BGR888);
    // Inner area starts at (14, 14); the image at (25, 45) inside it.
    EXPECT_TRUE(SameImage(shot.copy(14 + 25, 14 + 45, 100, 60),
                          ExpectedPreview(record, {0, 0, 100, 60}, true).copy(0, 0, 100, 60), "centred"));
    for (QPoint p : {QPoint(14, 14), QPoint(14 + 24, 14 + 50), QPoint(14 + 125, 14 + 104), QPoint(14 + 60, 14 + 149)})
        EXPECT_EQ(shot.pixelColor(p), QColor(70, 130, 180)) << p.x() << "," << p.y();
}

TEST_F(SettingsFormPreview, MaskedOutPixelsShowTheUnadjustedImage) {
    Image image(300, 200);
    FillRandom(image, 3);
    // Every other pixel of every row, and the lower half not at all.
    std::vector<std::uint8_t> mask(static_cast<std::size_t>((300 + 7) / 8) * 200, 0);
    for (int y = 0; y < 100; ++y)
        for (int b = 0; b < (300 + 7) / 8; ++b) mask[y * ((300 + 7) / 8) + b] = 0x55;
    filtersettings record = RecordFor(image, 40, 900, 600);
    record.MaskData = reinterpret_cast<std::intptr_t>(mask.data());
    SettingsForm form(&record);
    const QRect window(0, 0, 150, 150);
    const QImage expected = ExpectedPreview(record, window, true, ExpectedPreview(record, window, false));
    EXPECT_TRUE(SameImage(form.PreviewBitmap, expected, "masked"));
    // And the masked-out pixels really are the input's, not the kernel's.
    EXPECT_EQ(std::memcmp(form.PreviewBitmap.constScanLine(120), image.at(0, 120), 450), 0);
    EXPECT_EQ(std::memcmp(form.PreviewBitmap.constScanLine(10) + 3, image.at(1, 10), 3), 0);
    EXPECT_NE(std::memcmp(form.PreviewBitmap.constScanLine(10), image.at(0, 10), 3), 0);
}

TEST_F(SettingsFormPreview, WiderInputPixelsAreNeverCopiedIntoTheThreeBytePreview) {
    // A host tree may describe 24 bits per pixel in four channels; an unchanged copy would
    // move four bytes per pixel and run past the bitmap's rows.
    Image image(200, 200, 200);  // 4 bytes per pixel
    FillRandom(image, 6);
    filtersettings record = RecordFor(image, 90);
    record.InChannelCount = record.OutChannelCount = 4;
    SettingsForm form(&record);
    const QImage shown = form.PreviewBitmap.copy();
    QTest::mousePress(form.findChild<QWidget*>("Preview"), Qt::LeftButton, {}, QPoint(50, 50));
    QTest::mouseMove(form.findChild<QWidget*>("Preview"), QPoint(10, 10));
    EXPECT_TRUE(SameImage(form.PreviewBitmap, shown, "four-channels"));
    QTest::mouseRelease(form.findChild<QWidget*>("Preview"), Qt::LeftButton, {}, QPoint(10, 10));
}

}  // namespace
}  // namespace FilterSpace::testing
