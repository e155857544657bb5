/*
 * Shows the settings form modally on the caller's record and reports whether it was applied.
 */
#include "dialog/run_settings_dialog.h"

#include "dialog/application_scope.h"
#include "dialog/settings_form.h"
#include "platform/last_error.h"

namespace FilterSpace {

bool RunSettingsDialog(filtersettings& record) {
    // Declared first so that it outlives the dialog.
    ApplicationScope application;
    if (application.Widgets() == nullptr) {
        SetLastError(std::string("the settings dialog cannot be shown: ") + application.Unavailable());
        return false;
    }
    SettingsForm form(&record);
    form.RefreshPreview(true);
    form.exec();
    // Only Apply clears the flag; after a cancel the record still holds the last slider positions.
    return !form.FilterCancelled;
}

}  // namespace FilterSpace
