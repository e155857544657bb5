// Dragging the preview with real mouse events: the window follows the mouse, stays inside
// the image, and shows the unadjusted image while the left button is held.
#include <QTest>

#include "dialog/preview_area.h"
#include "dialog/settings_form.h"
#include "dialog_fixture.h"

namespace FilterSpace::testing {
namespace {

using SettingsFormPanning = QtWidgetsTest;

// Widget coordinates of a point of the picture area's inner area.
QPoint Inner(int x, int y) { return QPoint(2 + x, 2 + y); }

struct Drag {
    SettingsForm& form;
    PreviewArea* preview;
    explicit Drag(SettingsForm& f) : form(f), preview(f.findChild<PreviewArea*>("Preview")) {}
    void Press(QPoint at, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mousePress(preview, button, {}, at);
    }
    void Move(QPoint to) { QTest::mouseMove(preview, to); }
    void Release(QPoint at, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mouseRelease(preview, button, {}, at);
    }
};

TEST_F(SettingsFormPanning, WindowFollowsTheMouseAndStopsAtTheImageEdges) {
    Image image(1000, 800);
    FillRandom(image, 21);
    filtersettings record = RecordFor(image, 250, 800, 400);
    SettingsForm form(&record);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    Drag drag(form);

    drag.Press(Inner(100, 100));
    EXPECT_TRUE(form.MouseButtonDown);
    EXPECT_EQ(QPoint(form.LastX, form.LastY), QPoint(100, 100));
    drag.Move(Inner(70, 100));
    EXPECT_EQ(form.SourceRect, QRect(30, 0, 150, 150));
    EXPECT_EQ(QPoint(form.LastX, form.LastY), QPoint(70, 100));
    EXPECT_TRUE(SameImage(form.PreviewBitmap, ExpectedPreview(record, {30, 0, 150, 150}, false), "drag-30"));

    // Far left and up: the window's last place shows column 999 and row 799.
    drag.Move(Inner(-5000, -5000));
    EXPECT_EQ(form.SourceRect, QRect(850, 650, 150, 150));
    const QImage corner = ExpectedPreview(record, {850, 650, 150, 150}, false);
    EXPECT_TRUE(SameImage(form.PreviewBitmap, corner, "drag-far"));
    EXPECT_EQ(std::memcmp(form.PreviewBitmap.constScanLine(149) + 149 * 3, image.at(999, 799), 3), 0);
    // Dragging on against the edge leaves it there.
    drag.Move(Inner(-5100, -5100));
    EXPECT_EQ(form.SourceRect, QRect(850, 650, 150, 150));

    drag.Release(Inner(-5100, -5100));
    EXPECT_FALSE(form.MouseButtonDown);
    EXPECT_TRUE(SameImage(form.PreviewBitmap, ExpectedPreview(record, {850, 650, 150, 150}, true), "released"));

    // Far right and down stops at the top-left corner.
    drag.Press(Inner(10, 10));
    drag.Move(Inner(5000, 5000));
    EXPECT_EQ(form.SourceRect, QRect(0, 0, 150, 150));
    drag.Release(Inner(5000, 5000));
}

TEST_F(SettingsFormPanning, AxesWhereTheImageFitsNeverMove) {
    const struct {
        std::int32_t width, height;
        QRect afterFarDrag;
    } cases[] = {
        {100, 60, {0, 0, 100, 60}},      // centred both ways
        {150, 150, {0, 0, 150, 150}},    // exactly the picture area: never below 0
        {149, 40, {0, 0, 149, 40}},      // one column narrower
        {1000, 100, {850, 0, 150, 100}}, // pans across only
    };
    for (const auto& c : cases) {
        Image image(c.width, c.height);
        FillRandom(image, 2);
        filtersettings record = RecordFor(image, 30);
        SettingsForm form(&record);
        Drag drag(form);
        for (QPoint far : {QPoint(-4000, -4000), QPoint(4000, 4000), QPoint(-4000, -4000)}) {
            drag.Press(Inner(75, 75));
            drag.Move(far);
            drag.Release(far);
        }
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
        EXPECT_EQ(form.SourceRect, c.afterFarDrag) << name;
        drag.Press(Inner(75, 75));
        drag.Move(Inner(74, 74));
        EXPECT_TRUE(SameImage(form.PreviewBitmap, ExpectedPreview(record, c.afterFarDrag, false), "fits-" + name));
        drag.Release(Inner(74, 74));
    }
}

TEST_F(SettingsFormPanning, LeftButtonShowsTheUnadjustedImageUntilReleased) {
    Image image(400, 400);
    FillRandom(image, 8);
    filtersettings record = RecordFor(image, 90, 300, 650);
    SettingsForm form(&record);
    Drag drag(form);
    const QRect window(0, 0, 150, 150);
    const QImage adjusted = ExpectedPreview(record, window, true);
    const QImage unadjusted = ExpectedPreview(record, window, false);
    ASSERT_NE(adjusted, unadjusted);

    // Other buttons do not start a drag; releasing one outside a drag redraws adjusted.
    drag.Press(Inner(50, 50), Qt::RightButton);
    EXPECT_FALSE(form.MouseButtonDown);
    EXPECT_TRUE(SameImage(form.PreviewBitmap, adjusted, "right-press"));
    drag.Release(Inner(50, 50), Qt::RightButton);
    EXPECT_TRUE(SameImage(form.PreviewBitmap, adjusted, "right-release"));

    drag.Press(Inner(50, 50));
    EXPECT_TRUE(SameImage(form.PreviewBitmap, unadjusted, "left-press"));
    // Releasing another button during the drag changes nothing.
    drag.Press(Inner(50, 50), Qt::RightButton);
    drag.Release(Inner(50, 50), Qt::RightButton);
    EXPECT_TRUE(form.MouseButtonDown);
    EXPECT_TRUE(SameImage(form.PreviewBitmap, unadjusted, "right-during-drag"));
    drag.Move(Inner(50, 50));  // a step that does not move still redraws, unadjusted
    EXPECT_TRUE(SameImage(form.PreviewBitmap, unadjusted, "still"));
    drag.Release(Inner(50, 50));
    EXPECT_TRUE(SameImage(form.PreviewBitmap, adjusted, "left-release"));

    // Without a held button a move does nothing.
    drag.Move(Inner(10, 10));
    EXPECT_EQ(form.SourceRect, window);
}

}  // namespace
}  // namespace FilterSpace::testing
