// The dialog's window and controls as they are laid out, and what the keyboard does.
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTranslator>

#include "dialog/preview_area.h"
#include "dialog/settings_form.h"
#include "dialog_fixture.h"

namespace FilterSpace::testing {
namespace {

using SettingsFormLayout = QtWidgetsTest;

// Compared exactly, channel by channel, so sample only points where no control or glyph is drawn.
const QColor kSteelBlue(70, 130, 180);

TEST_F(SettingsFormLayout, WindowIsAFixedSteelBlueDialogWithOnlyACloseButton) {
    Image image(200, 200);
    filtersettings record = RecordFor(image);
    SettingsForm form(&record);

    EXPECT_EQ(form.objectName(), "SettingsForm");
    EXPECT_EQ(form.windowTitle(), "Hue / Saturation / Value - Adjust");
    // Equal size, minimum and maximum are what make the window fixed; the size alone would still
    // allow resizing.
    EXPECT_EQ(form.size(), QSize(552, 178));
    EXPECT_EQ(form.minimumSize(), QSize(552, 178));
    EXPECT_EQ(form.maximumSize(), QSize(552, 178));
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    // CustomizeWindowHint switches off the default title bar hints, so just the buttons asked for
    // explicitly appear.
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowContextHelpButtonHint);
    EXPECT_FALSE(form.isSizeGripEnabled());

    // Free corners of the window are steel blue, and the captions are drawn in white.
    const QImage shot = form.grab().toImage();
    // These points lie clear of the controls: (175,170), for example, is below the preview, which
    // ends at y 165, and left of the buttons, which start at x 183.
    for (QPoint p : {QPoint(2, 2), QPoint(549, 175), QPoint(500, 20), QPoint(175, 170)})
        EXPECT_EQ(shot.pixelColor(p), kSteelBlue) << p.x() << "," << p.y();
    auto* caption = form.findChild<QLabel*>("label2");
    ASSERT_NE(caption, nullptr);
    // Anti-aliased glyphs: count the pixels that are nearly white.
    int light = 0;
    // The label is a direct child of the form, so its geometry can index the grabbed picture
    // without conversion. QRect's bottom() and right() are the last rows and columns inside, hence
    // the <= in both loops.
    const QRect area = caption->geometry();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            // The condition adds 1 or 0. Steel blue has a red of 70, so the background never
            // counts.
            light += c.red() > 200 && c.green() > 200 && c.blue() > 200;
        }
    EXPECT_GT(light, 20);
}

struct ControlPlace {
    const char* name;
    QRect geometry;
};

TEST_F(SettingsFormLayout, ControlsSitWhereTheDesignPutsThem) {
    Image image(200, 200);
    filtersettings record = RecordFor(image);
    SettingsForm form(&record);

    // The preview's 154 is a 150 pixel picture plus a 2 pixel border on both sides. The sliders
    // end at 183 + 250 = 433, leaving 3 pixels before the number labels at 436.
    const ControlPlace fixed[] = {
        {"Preview", {12, 12, 154, 154}},        {"ButtonApply", {183, 143, 75, 23}},
        {"ButtonCancel", {264, 143, 75, 23}},   {"HueScrollBar", {183, 26, 250, 17}},
        {"SaturationScrollBar", {183, 67, 250, 17}}, {"ValueScrollBar", {183, 107, 250, 17}},
    };
    for (const auto& c : fixed) {
        auto* w = form.findChild<QWidget*>(c.name);
        ASSERT_NE(w, nullptr) << c.name;
        EXPECT_EQ(w->geometry(), c.geometry) << c.name;
    }

    // Labels size themselves to their text and never reach the next control down.
    const struct {
        // Only the position is fixed here. Width and height depend on the font, so they are
        // checked against sizeHint() instead of numbers.
        const char* name;
        QPoint place;
        const char* text;
    } labels[] = {
        {"label1", {180, 12}, "Hue"},          {"label2", {180, 52}, "Saturation"}, {"label3", {180, 92}, "Value"},
        {"HueLabel", {436, 30}, "180"},        {"SaturationLabel", {436, 71}, "500"},
        {"ValueLabel", {436, 111}, "500"},
    };
    for (const auto& l : labels) {
        auto* label = form.findChild<QLabel*>(l.name);
        ASSERT_NE(label, nullptr) << l.name;
        EXPECT_EQ(label->pos(), l.place) << l.name;
        EXPECT_EQ(label->text(), l.text) << l.name;
        EXPECT_EQ(label->size(), label->sizeHint()) << l.name;
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::white)) << l.name;
    }
    // Direct children only, as geometries can be compared just when they share a parent. The 12
    // are the six controls and six labels listed above, so an extra widget fails the count.
    QList<QWidget*> all = form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    EXPECT_EQ(all.size(), 12);
    // Starting j at i + 1 visits each pair once and never compares a widget with itself: 66 pairs
    // for 12 widgets.
    for (int i = 0; i < all.size(); ++i)
        for (int j = i + 1; j < all.size(); ++j)
            EXPECT_FALSE(all[i]->geometry().intersects(all[j]->geometry()))
                << all[i]->objectName().toStdString() << " overlaps " << all[j]->objectName().toStdString();

    EXPECT_EQ(form.findChild<QPushButton*>("ButtonApply")->text(), "Apply");
    EXPECT_EQ(form.findChild<QPushButton*>("ButtonCancel")->text(), "Cancel");

    const struct {
        const char* name;
        int maximum;
    } sliders[] = {{"HueScrollBar", 360}, {"SaturationScrollBar", 1000}, {"ValueScrollBar", 1000}};
    for (const auto& s : sliders) {
        auto* bar = form.findChild<QScrollBar*>(s.name);
        EXPECT_EQ(bar->orientation(), Qt::Horizontal) << s.name;
        EXPECT_EQ(bar->minimum(), 0) << s.name;
        EXPECT_EQ(bar->maximum(), s.maximum) << s.name;
        EXPECT_EQ(bar->singleStep(), 1) << s.name;
        // A page step of 1 makes a click in the groove move the value as little as an arrow click
        // does.
        EXPECT_EQ(bar->pageStep(), 1) << s.name;
    }
    // 180 is the hue RecordFor gives by default, so this shows that the slider starts from the
    // record.
    EXPECT_EQ(form.findChild<QScrollBar*>("HueScrollBar")->value(), 180);
}

TEST_F(SettingsFormLayout, PictureAreaHasASunkenTwoPixelBorderAndTheMoveCursor) {
    Image image(200, 200);
    filtersettings record = RecordFor(image);
    SettingsForm form(&record);
    auto* preview = form.findChild<PreviewArea*>("Preview");
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->frameWidth(), 2);
    EXPECT_EQ(preview->frameShadow(), QFrame::Sunken);
    // Relative to the preview itself: 154 less two borders of 2 leaves 150, the size of
    // PreviewBitmap, so the bitmap fits without scaling.
    EXPECT_EQ(preview->contentsRect(), QRect(2, 2, 150, 150));
    EXPECT_EQ(preview->cursor().shape(), Qt::SizeAllCursor);
    // Without focus the preview also stays out of the tab order.
    EXPECT_EQ(preview->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(form.PreviewBitmap.size(), QSize(150, 150));
    EXPECT_EQ(form.PreviewBitmap.format(), QImage::Format_BGR888);
}

TEST_F(SettingsFormLayout, TabGoesApplyCancelThenTheSlidersTopToBottom) {
    Image image(200, 200);
    filtersettings record = RecordFor(image);
    SettingsForm form(&record);
    // Filled by walking the focus chain rather than pressing Tab, so the window need not be shown
    // or active.
    QStringList order;
    auto* start = form.findChild<QWidget*>("ButtonApply");
    QWidget* w = start;
    // The chain is circular and also holds widgets Tab skips, such as labels, so the policy
    // filters them out. The body runs before the test because the walk begins at the widget that
    // ends it.
    do {
        if (w->focusPolicy() & Qt::TabFocus) order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != start);
    EXPECT_EQ(order, (QStringList{"ButtonApply", "ButtonCancel", "HueScrollBar", "SaturationScrollBar",
                                  "ValueScrollBar"}));
}

TEST_F(SettingsFormLayout, EnterAndEscapeNeitherCloseNorPress) {
    Image image(200, 200);
    filtersettings record = RecordFor(image);
    SettingsForm form(&record);
    bool finished = false;
    // QDialog emits finished for accept and reject alike, so one flag catches either way of
    // closing.
    QObject::connect(&form, &QDialog::finished, [&] { finished = true; });
    // show() rather than exec(), which would block before the keys could be sent.
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    auto* apply = form.findChild<QPushButton*>("ButtonApply");
    // Focus matters because a plain QDialog rejects on Escape and can press a button on Enter. The
    // form, a button and a slider each receive all three keys.
    for (QWidget* target : {static_cast<QWidget*>(&form), static_cast<QWidget*>(apply),
                            static_cast<QWidget*>(form.findChild<QScrollBar*>("HueScrollBar"))}) {
        target->setFocus();
        for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(target, key);
    }
    EXPECT_FALSE(finished);
    EXPECT_TRUE(form.isVisible());
    // Still true means Apply was not pressed, since a press would have cleared it.
    EXPECT_TRUE(form.FilterCancelled);
}

// Marks every text it is asked for, so a text that bypasses translation shows unmarked.
class MarkingTranslator : public QTranslator {
public:
    QString translate(const char* context, const char* source, const char* = nullptr, int = -1) const override {
        // A null string tells Qt that this translator has no entry, so the source text is used. A
        // text looked up under another context therefore stays unmarked and fails the test.
        if (QByteArray(context) != "FilterSpace::SettingsForm") return {};
        return "<" + QString::fromUtf8(source) + ">";
    }
    // The base class reports empty until a translation file is loaded, and installTranslator()
    // returns false for an empty translator.
    bool isEmpty() const override { return false; }
};

TEST_F(SettingsFormLayout, EveryTextGoesThroughTheTranslator) {
    MarkingTranslator translator;
    // Must come before the form is built, because the texts checked below are those set during
    // construction.
    QCoreApplication::installTranslator(&translator);
    Image image(20, 20);
    filtersettings record = RecordFor(image);
    SettingsForm form(&record);
    // The form keeps the strings it already fetched, so the translator can go before the checks.
    QCoreApplication::removeTranslator(&translator);

    EXPECT_EQ(form.windowTitle(), "<Hue / Saturation / Value - Adjust>");
    EXPECT_EQ(form.findChild<QLabel*>("label1")->text(), "<Hue>");
    EXPECT_EQ(form.findChild<QLabel*>("label2")->text(), "<Saturation>");
    EXPECT_EQ(form.findChild<QLabel*>("label3")->text(), "<Value>");
    EXPECT_EQ(form.findChild<QPushButton*>("ButtonApply")->text(), "<Apply>");
    EXPECT_EQ(form.findChild<QPushButton*>("ButtonCancel")->text(), "<Cancel>");
    // The numbers are numbers in every language.
    EXPECT_EQ(form.findChild<QLabel*>("HueLabel")->text(), "180");
}

}  // namespace
}  // namespace FilterSpace::testing
