#include "dialog/application_scope.h"

#include <QApplication>
#include <QThread>
#include <cstdlib>

#include "platform/display.h"

namespace FilterSpace {

namespace {

bool HeadlessPlatform(const QString& name) { return name == u"offscreen" || name == u"minimal"; }

// An application is made only where a window may reach someone: on a platform the
// caller chose, or where a display is named.
bool CanMakeApplication() { return DisplayNamedInEnvironment(); }

// The platforms to try when the filter makes the application: the caller's choice (or
// Qt's usual ones), then offscreen. Without that last resort Qt ends the whole host
// process when the display cannot be opened; reaching it means no window can be shown.
QByteArray PlatformsToTry() {
    QByteArray platforms = qgetenv("QT_QPA_PLATFORM");
    if (platforms.isEmpty()) platforms = NonEmptyEnvironment("WAYLAND_DISPLAY") ? "wayland;xcb" : "xcb";
    return platforms + ";offscreen";
}

bool Requested(const QByteArray& platform) {
    for (const QByteArray& name : qgetenv("QT_QPA_PLATFORM").split(';'))
        if (name.split(':').first() == platform) return true;
    return false;
}

}  // namespace

// QApplication keeps references to its arguments for its whole life.
struct ApplicationScope::Arguments {
    QByteArray platforms = PlatformsToTry();
    char name[10] = "hsvfilter";
    char option[10] = "-platform";
    char* argv[4] = {name, option, platforms.data(), nullptr};
    int argc = 3;
};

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
    arguments_ = std::make_unique<Arguments>();
    owned_ = std::make_unique<QApplication>(arguments_->argc, arguments_->argv);
    if (QGuiApplication::platformName() == u"offscreen" && !Requested("offscreen")) {
        owned_.reset();
        unavailable_ = "no display could be opened";
        return;
    }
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
