#include "vips_errors.h"

#include <dlfcn.h>
#include <vips/vips.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace hsvadjust {

namespace {

thread_local ErrorSink* currentSink = nullptr;

using VerrorFunction = void (*)(const char*, const char*, va_list);

VerrorFunction LibvipsVerror() {
    static const VerrorFunction next = reinterpret_cast<VerrorFunction>(dlsym(RTLD_NEXT, "vips_verror"));
    return next;
}

}  // namespace

void ErrorSink::Append(const std::string& line) {
    std::lock_guard lock(mutex_);
    text_ += line;
    text_ += '\n';
}

std::string ErrorSink::Take() {
    std::lock_guard lock(mutex_);
    std::string text = std::move(text_);
    text_.clear();
    return OneLine(text);
}

bool ErrorSink::Empty() const {
    std::lock_guard lock(mutex_);
    return text_.empty();
}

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
        if (const std::size_t colon = line.find(": "); colon != std::string::npos && colon < 32 &&
                                                       line.find(' ') > colon)
            line = line.substr(colon + 2);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '.')) line.pop_back();
        if (line.empty()) continue;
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
