#include "pipeline/vips_errors.h"

#include <dlfcn.h>
#include <vips/vips.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace hsvadjust {

namespace {

thread_local ErrorSink* currentSink = nullptr;
std::atomic<std::uint64_t> failedTiles{0};

using VerrorFunction = void (*)(const char*, const char*, va_list);

VerrorFunction LibvipsVerror() {
    static const VerrorFunction next = reinterpret_cast<VerrorFunction>(dlsym(RTLD_NEXT, "vips_verror"));
    return next;
}

bool IsVipsDomain(const std::string& domain) {
    if (domain.empty() || domain.find(' ') != std::string::npos) return false;
    if (domain.rfind("Vips", 0) == 0 || domain.rfind("vips", 0) == 0) return true;
    for (const char* part : {"2vips", "load", "save", "magick", "heif", "webp", "spng", "png", "jpeg", "tiff", "gif"})
        if (domain.find(part) != std::string::npos) return true;
    return false;
}

// Lines that only repeat that an earlier step failed.
bool IsEcho(const std::string& line) {
    for (const char* echo : {"unable to write to target", "unable to call", "unable to open source", "error in tile",
                             "unable to read file", "stop: ", "wbuffer_write: "})
        if (line.rfind(echo, 0) == 0) return true;
    // libvips' account of how it opened a scratch file: no reason for anything.
    for (const char* chatter : {"opening with O_TMPFILE", "O_TMPFILE failed", "simple open"})
        if (line.rfind(chatter, 0) == 0) return true;
    return false;
}

}  // namespace

void ErrorSink::Append(const std::string& line) {
    std::lock_guard lock(mutex_);
    text_ += line;
    text_ += '\n';
}

void ErrorSink::AppendWarning(const std::string& line) {
    std::lock_guard lock(mutex_);
    // A hostile file can raise warnings without end; the first few tell the story.
    if (warnings_.size() > 4096) return;
    warnings_ += line;
    warnings_ += '\n';
}

std::string ErrorSink::Take() {
    std::lock_guard lock(mutex_);
    std::string text = OneLine(text_);
    if (text.empty()) text = OneLine(warnings_);
    text_.clear();
    warnings_.clear();
    return text;
}

bool ErrorSink::Empty() const {
    std::lock_guard lock(mutex_);
    return text_.empty() && warnings_.empty();
}

bool ErrorSink::Mentions(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return text_.find(text) != std::string::npos || warnings_.find(text) != std::string::npos;
}

void InstallVipsWarningHandler() {
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
            if (message != nullptr && std::strncmp(message, "error in tile", 13) == 0) failedTiles.fetch_add(1);
            if (currentSink != nullptr && message != nullptr) currentSink->AppendWarning(message);
        },
        nullptr);
}

std::uint64_t FailedTiles() { return failedTiles.load(); }

ScopedErrorSink::ScopedErrorSink(ErrorSink* sink) : previous_(currentSink) { currentSink = sink; }
ScopedErrorSink::~ScopedErrorSink() { currentSink = previous_; }

std::string TakeVipsError(ErrorSink& sink) {
    if (!sink.Empty()) {
        vips_error_clear();
        return sink.Take();
    }
    char* copy = vips_error_buffer_copy();
    std::string text = copy != nullptr ? copy : "";
    g_free(copy);
    return OneLine(text);
}

std::string OneLine(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // "VipsJpeg: Premature end of JPEG file": the domain names libvips' code, not the file.
        if (const std::size_t colon = line.find(": "); colon != std::string::npos && IsVipsDomain(line.substr(0, colon)))
            line = line.substr(colon + 2);
        // ImageMagick names the file and its own source line: "`x.bmp' @ error/bmp.c/...".
        if (const std::size_t quote = line.find(" `"); quote != std::string::npos) line = line.substr(0, quote);
        if (line.rfind("libMagick error: ", 0) == 0) line = line.substr(17);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '.')) line.pop_back();
        if (line.empty() || IsEcho(line)) continue;
        bool seen = false;
        for (const auto& l : lines) seen = seen || l == line;
        if (!seen) lines.push_back(line);
    }
    std::string joined;
    for (const auto& line : lines) {
        if (!joined.empty()) joined += "; ";
        joined += line;
    }
    constexpr std::size_t kLongest = 300;
    if (joined.size() > kLongest) joined = joined.substr(0, kLongest - 3) + "...";
    return joined;
}

}  // namespace hsvadjust

// Every libvips error passes through vips_verror (vips_error and the system variants call
// it), and libvips and its modules reach it through the dynamic linker, so this
// definition in the executable sees each one on the thread that raises it. The error
// still goes on to libvips' own buffer.
extern "C" __attribute__((visibility("default"))) void vips_verror(const char* domain, const char* fmt, va_list ap) {
    if (hsvadjust::currentSink != nullptr) {
        va_list copy;
        va_copy(copy, ap);
        char text[1024];
        std::vsnprintf(text, sizeof text, fmt, copy);
        va_end(copy);
        hsvadjust::currentSink->Append(std::string(domain != nullptr ? domain : "") + ": " + text);
    }
    if (const auto next = hsvadjust::LibvipsVerror(); next != nullptr) next(domain, fmt, ap);
}

// libjxl, as Debian builds it, prints its decoder's traces of a damaged file straight to
// standard error (through the fortified printf functions), one line per stack frame, on
// whichever thread decodes. A file's fate is told in its one line: what libjxl prints to
// standard error is dropped here, on every thread, and everything else printed goes on.
namespace hsvadjust {
namespace {

using VfprintfChk = int (*)(FILE*, int, const char*, va_list);

VfprintfChk LibcVfprintfChk() {
    static const VfprintfChk next = reinterpret_cast<VfprintfChk>(dlsym(RTLD_NEXT, "__vfprintf_chk"));
    return next;
}

bool FromLibjxl(const void* caller) {
    Dl_info info{};
    if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
    const char* base = std::strrchr(info.dli_fname, '/');
    return std::strncmp(base != nullptr ? base + 1 : info.dli_fname, "libjxl", 6) == 0;
}

}  // namespace
}  // namespace hsvadjust

extern "C" __attribute__((visibility("default"))) int __vfprintf_chk(FILE* stream, int flag, const char* fmt,
                                                                     va_list ap) {
    if (stream == stderr && hsvadjust::FromLibjxl(__builtin_return_address(0))) return 0;
    const auto next = hsvadjust::LibcVfprintfChk();
    return next != nullptr ? next(stream, flag, fmt, ap) : -1;
}

extern "C" __attribute__((visibility("default"))) int __fprintf_chk(FILE* stream, int flag, const char* fmt, ...) {
    if (stream == stderr && hsvadjust::FromLibjxl(__builtin_return_address(0))) return 0;
    va_list ap;
    va_start(ap, fmt);
    const auto next = hsvadjust::LibcVfprintfChk();
    const int written = next != nullptr ? next(stream, flag, fmt, ap) : -1;
    va_end(ap);
    return written;
}
