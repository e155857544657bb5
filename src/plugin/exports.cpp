// The plug-in's C interface: a thin shell over FilterSpace::ImageFilter.
//
// This file is the one boundary where errors stop. Every call goes through Guarded,
// which clears the thread's last error, runs the call, and turns any exception into the
// function's failure value with the exception's text as the last error. Nothing else in
// the filter catches errors for the host.
#include <exception>
#include <new>
#include <string>

#include "filter/image_filter.h"
#include "pallix/filter_abi.h"
#include "platform/last_error.h"
#include "platform/message_box.h"
#include "plugin/dialog_loader.h"

using namespace FilterSpace;

namespace {

// The filter's message boxes are modal Qt boxes wherever a GUI is available, shown by
// the dialog module, which is loaded only then.
[[maybe_unused]] const bool qtMessageBoxes = (InstallDialogModulePresenter(), true);

template <typename Result, typename Call>
Result Guarded(Result failure, Call&& call) noexcept {
    try {
        ClearLastError();
        return call();
    } catch (const std::bad_alloc&) {
        SetLastError("out of memory");
    } catch (const tree_number_format_error& e) {
        SetLastError(std::string("a settings value is not a decimal integer: ") + e.what());
    } catch (const tree_number_overflow_error& e) {
        SetLastError(std::string("a settings value is out of range: ") + e.what());
    } catch (const std::exception& e) {
        SetLastError(e.what());
    } catch (...) {
        SetLastError("unknown error");
    }
    return failure;
}

}  // namespace

extern "C" {

int32_t PallixFilter_GetAPIVersion(void) {
    return Guarded(std::int32_t{0}, [] { return ImageFilter::GetAPIVersion(); });
}

int32_t PallixFilter_GetFilterVersion(void) {
    return Guarded(std::int32_t{0}, [] { return ImageFilter::GetFilterVersion(); });
}

// The texts are made once and stay for the life of the library, NUL-terminated.
const char16_t* PallixFilter_GetFilterName(void) {
    return Guarded<const char16_t*>(nullptr, [] {
        static const std::u16string name = ImageFilter::GetFilterName();
        return name.c_str();
    });
}

const char16_t* PallixFilter_GetFilterGroupName(void) {
    return Guarded<const char16_t*>(nullptr, [] {
        static const std::u16string name = ImageFilter::GetFilterGroupName();
        return name.c_str();
    });
}

bool PallixFilter_CanLocalize(void) {
    return Guarded(false, [] { return ImageFilter::CanLocalize(); });
}

uint8_t* PallixFilter_GetSupportedFormats(void) {
    return Guarded<uint8_t*>(nullptr, [] { return ImageFilter::GetSupportedFormats().release(); });
}

uint8_t* PallixFilter_CreateFilterSettings(const uint8_t* buffer, bool silent) {
    return Guarded<uint8_t*>(nullptr, [&] { return ImageFilter::CreateFilterSettings(buffer, silent).release(); });
}

bool PallixFilter_ExecuteFilter(const uint8_t* buffer) {
    return Guarded(false, [&] { return ImageFilter::ExecuteFilter(buffer); });
}

void PallixFilter_ReleaseBuffer(uint8_t* buffer) { delete[] buffer; }

const char* PallixFilter_LastError(void) { return LastErrorText().c_str(); }

void PallixFilter_SetMessageHandler(PallixFilter_MessageHandler handler, void* context) {
    SetMessageHandler(handler, context);
}

}  // extern "C"
