/*
 * Shows message text in a modal Qt box, or returns false so that the presenter's caller can deal
 * with the text another way.
 */
#include "dialog/qt_message_box.h"

#include <QMessageBox>

#include "dialog/application_scope.h"
#include "platform/message_box.h"

namespace FilterSpace {

void InstallQtMessagePresenter() { SetMessagePresenter(&PresentQtMessage); }

bool PresentQtMessage(const std::u16string& text) {
    if (!GuiAvailable()) return false;
    // Held until the function returns, because the box needs a live QApplication while exec runs.
    ApplicationScope application;
    if (application.Widgets() == nullptr || application.Headless()) return false;
    ShowQtMessageBox(text);
    return true;
}

void ShowQtMessageBox(const std::u16string& text) {
    QMessageBox box(QMessageBox::NoIcon, QString(), QString::fromUtf16(text.data(), qsizetype(text.size())),
                    QMessageBox::Ok);
    box.exec();
}

}  // namespace FilterSpace
