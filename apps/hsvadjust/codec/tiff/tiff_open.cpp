/*
 * Opens libtiff handles whose messages land in a string of the caller's, keeping the last error
 * and dropping warnings. The handle works on its own duplicate of the descriptor, so closing it,
 * or failing to open it, leaves the caller's descriptor open.
 */
#include "codec/tiff/tiff_open.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace hsvadjust {

namespace {

// The last error is the reason; none reach stderr (the process-wide handlers may be
// another library's).
int KeepError(TIFF*, void* last, const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    *static_cast<std::string*>(last) = module != nullptr && *module != '\0' ? std::string(module) + ": " + text : text;
    // Nonzero tells libtiff the message is dealt with, so it does not go on to the process-wide
    // handler.
    return 1;
}

int KeepText(TIFF*, void* last, const char*, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    *static_cast<std::string*>(last) = text;
    return 1;
}

int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

TIFFOpenOptions* TiffOptionsKeepingErrors(std::string* lastError, bool withModule) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, withModule ? KeepError : KeepText, lastError);
    TIFFOpenOptionsSetWarningHandlerExtR(options, Quiet, nullptr);
    return options;
}

TIFF* OpenTiffOn(int fd, const char* mode, std::string* lastError) {
    // libtiff reads and writes the header where the descriptor stands.
    const int own = dup(fd);
    // A duplicate shares its file offset with the original, so this rewinds the caller's
    // descriptor too.
    if (own < 0 || lseek(own, 0, SEEK_SET) != 0) {
        if (own >= 0) close(own);
        throw std::runtime_error(std::string("cannot open it for libtiff: ") + std::strerror(errno));
    }
    TIFFOpenOptions* options = TiffOptionsKeepingErrors(lastError);
    TIFF* tiff = TIFFFdOpenExt(own, "pages", mode, options);
    TIFFOpenOptionsFree(options);
    // Without a handle there is no TIFFClose to close the duplicate, so it is closed here.
    if (tiff == nullptr) {
        close(own);
        throw std::runtime_error(lastError->empty() ? "libtiff cannot open it" : *lastError);
    }
    return tiff;
}

}  // namespace hsvadjust
