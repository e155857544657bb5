// The Qt message box: shown modally on a GUI, declined on a headless platform so that the
// text goes to standard error instead of waiting for nobody.
#include <QMessageBox>
#include <QTimer>

#include "dialog/application_scope.h"
#include "dialog/qt_message_box.h"
#include "dialog_fixture.h"
#include "platform/message_box.h"

namespace FilterSpace::testing {
namespace {

TEST(QtMessageBox, HeadlessPlatformDeclinesAndTheTextGoesToStandardError) {
    UseOffscreenPlatform();
    EXPECT_FALSE(GuiAvailable());
    EXPECT_FALSE(PresentQtMessage(u"XmlToMyStruct - 1 - False"));

    InstallQtMessagePresenter();
    ::testing::internal::CaptureStderr();
    ShowMessage(u"XmlToMyStruct - 2 - True");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "hsvfilter: XmlToMyStruct - 2 - True\n");
    SetMessagePresenter(nullptr);
}

TEST(QtMessageBox, NoDisplayMeansNoGui) {
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(GuiAvailable());
    EXPECT_FALSE(PresentQtMessage(u"text"));
    {
        ApplicationScope scope;
        EXPECT_EQ(scope.Widgets(), nullptr);
    }
    // A display that is named but cannot be opened: declined, and the process lives on.
    setenv("DISPLAY", ":4242", 1);
    EXPECT_TRUE(GuiAvailable());
    EXPECT_FALSE(PresentQtMessage(u"text"));
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
    unsetenv("DISPLAY");
    UseOffscreenPlatform();
}

using QtMessageBoxShown = QtWidgetsTest;

TEST_F(QtMessageBoxShown, BoxIsModalAndCarriesTheText) {
    QString shownText;
    bool modal = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            ADD_FAILURE() << "no modal message box";
            QApplication::closeAllWindows();
            return;
        }
        shownText = box->text();
        modal = box->isModal();
        box->accept();
    });
    ShowQtMessageBox(u"XmlToMyStruct - 1 - False");
    EXPECT_EQ(shownText, "XmlToMyStruct - 1 - False");
    EXPECT_TRUE(modal);
}

TEST_F(QtMessageBoxShown, ApplicationOfTheHostIsUsedNotReplaced) {
    QCoreApplication* host = QCoreApplication::instance();
    ApplicationScope scope;
    EXPECT_EQ(scope.Widgets(), host);
    EXPECT_FALSE(scope.MadeHere());
    EXPECT_TRUE(scope.Headless());
}

}  // namespace
}  // namespace FilterSpace::testing
