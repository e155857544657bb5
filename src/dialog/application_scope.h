// The Qt application that the dialog and message boxes need. A host may run its own
// QApplication; when it has none, the filter makes one for the length of one call and
// removes it again, so the plug-in leaves nothing of Qt behind when it is unloaded.
#pragma once

#include <memory>

class QApplication;

namespace FilterSpace {

// Whether a window shown now, on this thread, reaches a person: a widget application runs
// on this thread, or one can be made on a display; never on the offscreen or minimal
// platforms, where a modal window would wait for nobody.
bool GuiAvailable();

// Makes a QApplication when the process has none. Widgets() is null when none exists and
// none can be made (no display, or the host runs a Qt application without widgets, or on
// another thread).
class ApplicationScope {
public:
    ApplicationScope();
    ~ApplicationScope();
    ApplicationScope(const ApplicationScope&) = delete;
    ApplicationScope& operator=(const ApplicationScope&) = delete;

    QApplication* Widgets() const { return widgets_; }
    // Why Widgets() is null; empty when it is not.
    const char* Unavailable() const { return unavailable_; }
    bool MadeHere() const { return owned_ != nullptr; }
    // True on the offscreen and minimal platforms.
    bool Headless() const;

private:
    struct Arguments;
    // Declared before the application, which refers to them until it is gone.
    std::unique_ptr<Arguments> arguments_;
    std::unique_ptr<QApplication> owned_;
    QApplication* widgets_ = nullptr;
    const char* unavailable_ = "";
};

}  // namespace FilterSpace
