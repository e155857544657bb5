// The negotiation's way into the settings dialog: shows SettingsForm modally on the
// record, making a QApplication for the call when the host has none.
#pragma once

#include "record/filtersettings.h"

namespace FilterSpace {

// True when the user applied; Hue, Saturation and Value of the record then hold the
// choice. False when the user cancelled or closed the window (the last error is left as
// it was) or when no window can be shown (the last error says why). A parameter outside
// its slider's range throws std::out_of_range before anything is shown.
bool RunSettingsDialog(filtersettings& record);

}  // namespace FilterSpace
