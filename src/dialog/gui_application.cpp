#include "dialog/gui_application.h"

#include <QApplication>
#include <QThread>
#include <cstdlib>

namespace FilterSpace {

namespace {

bool HeadlessPlatform(const QString& name) { return name == u"offscreen" || name == u"minimal"; }

bool NonEmptyEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Qt ends the process when it cannot open the platform it was asked for, so an
// application is made only where one can be: a platform the caller chose, or a display.
bool CanMakeApplication() {
    return NonEmptyEnvironment("QT_QPA_PLATFORM") || NonEmptyEnvironment("DISPLAY") ||
           NonEmptyEnvironment("WAYLAND_DISPLAY");
}

// QApplication keeps references to these for its whole life.
int applicationArgc = 1;
char applicationName[] = "hsvfilter";
char* applicationArgv[] = {applicationName, nullptr};

}  // namespace

ApplicationScope::ApplicationScope() {
    QCoreApplication* existing = QCoreApplication::instance();
    if (existing != nullptr) {
        if (existing->thread() != QThread::currentThread())
            unavailable_ = "windows can only be shown on the thread of the host's Qt application";
        else if ((widgets_ = qobject_cast<QApplication*>(existing)) == nullptr)
            unavailable_ = "the host's Qt application has no widgets (not a QApplication)";
        return;
    }
    if (!CanMakeApplication()) {
        unavailable_ = "no display to show a window on (neither DISPLAY, WAYLAND_DISPLAY nor QT_QPA_PLATFORM is set)";
        return;
    }
    owned_ = std::make_unique<QApplication>(applicationArgc, applicationArgv);
    widgets_ = owned_.get();
}

ApplicationScope::~ApplicationScope() = default;

bool ApplicationScope::Headless() const {
    return widgets_ == nullptr || HeadlessPlatform(QGuiApplication::platformName());
}

bool GuiAvailable() {
    QCoreApplication* existing = QCoreApplication::instance();
    if (existing != nullptr)
        return qobject_cast<QApplication*>(existing) != nullptr && existing->thread() == QThread::currentThread() &&
               !HeadlessPlatform(QGuiApplication::platformName());
    if (!CanMakeApplication()) return false;
    const QByteArray requested = qgetenv("QT_QPA_PLATFORM");
    return requested.isEmpty() || !HeadlessPlatform(QString::fromLatin1(requested.split(':').first()));
}

}  // namespace FilterSpace
