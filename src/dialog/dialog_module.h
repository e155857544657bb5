// The settings dialog and the Qt message box as a module of their own, which the plug-in
// loads only when one is to be shown: a host that never shows one never loads Qt, whose
// libraries are most of what loading the plug-in would otherwise cost. The module is
// the file kDialogModuleFile beside the plug-in's own file; it comes from the same build
// as the plug-in, so the record crosses as it is. No exception crosses: each outcome is
// a value, and a text says why where one is needed.
#pragma once

#include <cstddef>

#include "record/filtersettings.h"

namespace FilterSpace {

inline constexpr const char* kDialogModuleFile = "hsvfilter/hsvfilter-dialog.so";

// What the dialog's run came to.
enum class DialogOutcome : int {
    kApplied = 1,
    kCancelled = 0,
    kUnavailable = -1,  // no window can be shown; the text says why
    kOutOfRange = -2,   // a parameter outside its slider's range; the text names it
    kFailed = -3,       // anything else; the text says what
};

// Runs the dialog on `record`; the text, cut to `textSize`, goes to `text`.
using DialogRunFunction = int (*)(filtersettings* record, char* text, std::size_t textSize);
inline constexpr const char* kDialogRunSymbol = "HsvfilterDialog_Run";

// The modal message box: false when no GUI is available (nothing was shown).
using DialogPresentFunction = bool (*)(const char16_t* text, std::size_t length);
inline constexpr const char* kDialogPresentSymbol = "HsvfilterDialog_Present";

}  // namespace FilterSpace
