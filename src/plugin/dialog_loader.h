// The plug-in's way to its dialog module (dialog/dialog_module.h), loaded the first time
// a window is to be shown and kept for the life of the process (Qt cannot be unloaded).
// This file also defines RunSettingsDialog (dialog/run_settings_dialog.h) for the
// plug-in, as the module's run.
#pragma once

#include <string>

namespace FilterSpace {

// Makes the module's message box the filter's presenter (platform/message_box.h). Where
// no GUI can be available (no QApplication in the process and no display named), it
// declines without loading the module.
void InstallDialogModulePresenter();

// The module's file for a plug-in at `pluginFile`: kDialogModuleFile in its folder, the
// links to the plug-in followed.
std::string DialogModulePath(const std::string& pluginFile);

}  // namespace FilterSpace
