// How the dialog ends: only Apply clears FilterCancelled; the record keeps the last
// slider positions either way.
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <functional>

#include "dialog/settings_form.h"
#include "dialog_fixture.h"

namespace FilterSpace::testing {
namespace {

using SettingsFormClosing = QtWidgetsTest;

// Each ending runs on its own image, record and form, so nothing carries over between cases. The
// slider moves first and the ending follows inside one callback, which is what lets the checks
// after the loop tell a kept position from a discarded one.
TEST_F(SettingsFormClosing, OnlyApplyClearsFilterCancelled) {
    const struct {
        const char* name;
        std::function<void(SettingsForm&)> end;
        bool cancelled;
    } cases[] = {
        {"apply", [](SettingsForm& f) { QTest::mouseClick(f.findChild<QPushButton*>("ButtonApply"), Qt::LeftButton); },
         false},
        {"cancel",
         [](SettingsForm& f) { QTest::mouseClick(f.findChild<QPushButton*>("ButtonCancel"), Qt::LeftButton); }, true},
        {"close button", [](SettingsForm& f) { f.close(); }, true},
        {"space on focused apply",
         [](SettingsForm& f) {
             auto* apply = f.findChild<QPushButton*>("ButtonApply");
             apply->setFocus();
             QTest::keyClick(apply, Qt::Key_Space);
         },
         false},
    };
    for (const auto& c : cases) {
        Image image(60, 60);
        filtersettings record = RecordFor(image);
        SettingsForm form(&record);
        // exec() blocks, so the steps are queued beforehand and run once its event loop starts. An
        // ending that failed to close the form would leave exec() waiting.
        QTimer::singleShot(0, &form, [&] {
            // One step down from the 500 that RecordFor supplies gives 499, expected even in the
            // cancelled cases.
            form.findChild<QScrollBar*>("ValueScrollBar")->triggerAction(QAbstractSlider::SliderSingleStepSub);
            c.end(form);
        });
        form.exec();
        EXPECT_FALSE(form.isVisible()) << c.name;
        EXPECT_EQ(form.FilterCancelled, c.cancelled) << c.name;
        EXPECT_EQ(record.Value, 499) << c.name;
    }
}

TEST_F(SettingsFormClosing, SystemCloseCommandCancels) {
    Image image(60, 60);
    filtersettings record = RecordFor(image);
    SettingsForm form(&record);
    QTimer::singleShot(0, &form, [&] {
        // What the window manager's close does: a close event from outside.
        QCloseEvent event;
        // windowHandle() has a window to return only once the form is shown, hence the send from
        // inside exec().
        QCoreApplication::sendEvent(form.windowHandle(), &event);
    });
    EXPECT_EQ(form.exec(), QDialog::Rejected);
    EXPECT_TRUE(form.FilterCancelled);
}

}  // namespace
}  // namespace FilterSpace::testing
