// The Qt side of the filter's message boxes. Installed as the message presenter (see
// platform/message_box.h), it shows a modal box when a GUI is available and otherwise
// declines, so the text goes to standard error and a headless run never waits.
#pragma once

#include <string>

namespace FilterSpace {

// Installs PresentQtMessage as the presenter.
void InstallQtMessagePresenter();

// The presenter: false when no GUI is available, otherwise shows the box and returns true
// once it has been closed.
bool PresentQtMessage(const std::u16string& text);

// The modal box itself, on the running QApplication.
void ShowQtMessageBox(const std::u16string& text);

}  // namespace FilterSpace
