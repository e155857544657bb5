#include "plugin/dialog_loader.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "dialog/dialog_module.h"
#include "dialog/run_settings_dialog.h"
#include "platform/display.h"
#include "platform/last_error.h"
#include "platform/message_box.h"

namespace FilterSpace {

namespace {

struct DialogModule {
    DialogRunFunction run = nullptr;
    DialogPresentFunction present = nullptr;
    std::string unavailable;  // why it could not be loaded
};

std::string ThisPluginFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ThisPluginFile), &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

const DialogModule& Module() {
    static const DialogModule module = [] {
        DialogModule m;
        const std::string path = DialogModulePath(ThisPluginFile());
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            m.unavailable = why != nullptr ? why : path + ": cannot be loaded";
            return m;
        }
        m.run = reinterpret_cast<DialogRunFunction>(dlsym(handle, kDialogRunSymbol));
        m.present = reinterpret_cast<DialogPresentFunction>(dlsym(handle, kDialogPresentSymbol));
        if (m.run == nullptr || m.present == nullptr) m.unavailable = path + ": not this plug-in's dialog module";
        return m;
    }();
    return module;
}

// What the module would find out, asked without loading Qt: a QApplication can only be
// running where Qt is loaded already, and one can only be made where a display is named.
bool GuiPossible() {
    if (void* qt = dlopen("libQt6Widgets.so.6", RTLD_LAZY | RTLD_NOLOAD)) {
        dlclose(qt);
        return true;
    }
    return DisplayNamedInEnvironment();
}

bool PresentThroughModule(const std::u16string& text) {
    if (!GuiPossible()) return false;
    const DialogModule& m = Module();
    return m.present != nullptr && m.present(text.data(), text.size());
}

}  // namespace

void InstallDialogModulePresenter() { SetMessagePresenter(&PresentThroughModule); }

std::string DialogModulePath(const std::string& pluginFile) {
    std::string folder = ".";
    if (!pluginFile.empty()) {
        char* real = realpath(pluginFile.c_str(), nullptr);
        const std::string file = real != nullptr ? real : pluginFile;
        std::free(real);
        const std::size_t slash = file.rfind('/');
        if (slash != std::string::npos) folder = slash == 0 ? "/" : file.substr(0, slash);
    }
    return (folder == "/" ? "" : folder) + "/" + kDialogModuleFile;
}

bool RunSettingsDialog(filtersettings& record) {
    const DialogModule& m = Module();
    if (m.run == nullptr) {
        SetLastError("the settings dialog cannot be shown: " + m.unavailable);
        return false;
    }
    char text[2048] = "";
    switch (static_cast<DialogOutcome>(m.run(&record, text, sizeof text))) {
        case DialogOutcome::kApplied:
            return true;
        case DialogOutcome::kCancelled:
            return false;
        case DialogOutcome::kUnavailable:
            SetLastError(text);
            return false;
        case DialogOutcome::kOutOfRange:
            throw std::out_of_range(text);
        default:
            throw std::runtime_error(text);
    }
}

}  // namespace FilterSpace
