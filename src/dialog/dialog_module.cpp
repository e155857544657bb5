// The dialog module's two entry points (dialog/dialog_module.h).
#include "dialog/dialog_module.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "dialog/qt_message_box.h"
#include "dialog/run_settings_dialog.h"
#include "platform/last_error.h"

namespace {

using FilterSpace::DialogOutcome;

int Answer(DialogOutcome outcome, const std::string& why, char* text, std::size_t textSize) {
    if (textSize > 0) {
        const std::size_t n = std::min(why.size(), textSize - 1);
        std::memcpy(text, why.data(), n);
        text[n] = '\0';
    }
    return static_cast<int>(outcome);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int HsvfilterDialog_Run(FilterSpace::filtersettings* record,
                                                                          char* text, std::size_t textSize) {
    try {
        // The module keeps a last error of its own: cleared here, it tells a refusal from a cancel.
        FilterSpace::ClearLastError();
        if (FilterSpace::RunSettingsDialog(*record)) return Answer(DialogOutcome::kApplied, "", text, textSize);
        const std::string& why = FilterSpace::LastErrorText();
        return Answer(why.empty() ? DialogOutcome::kCancelled : DialogOutcome::kUnavailable, why, text, textSize);
    } catch (const std::out_of_range& e) {
        return Answer(DialogOutcome::kOutOfRange, e.what(), text, textSize);
    } catch (const std::bad_alloc&) {
        return Answer(DialogOutcome::kFailed, "out of memory", text, textSize);
    } catch (const std::exception& e) {
        return Answer(DialogOutcome::kFailed, e.what(), text, textSize);
    } catch (...) {
        return Answer(DialogOutcome::kFailed, "unknown error", text, textSize);
    }
}

extern "C" __attribute__((visibility("default"))) bool HsvfilterDialog_Present(const char16_t* text,
                                                                              std::size_t length) {
    try {
        return FilterSpace::PresentQtMessage(std::u16string(text, length));
    } catch (...) {
        return false;
    }
}
