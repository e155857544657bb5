// Sanitizer builds: what the sanitizers are told about libraries that are not built with
// them. Ordinary builds compile this file to nothing.
#if defined(__SANITIZE_ADDRESS__)
// libx265 (under libheif's HEVC encoder) keeps a few allocations until exit.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
#endif

#if defined(__SANITIZE_THREAD__)
#include "tsan_sync.h"

// libvips, GLib and the codecs are not built with ThreadSanitizer, and GLib's locks are its
// own futex code, which ThreadSanitizer cannot see (tsan_sync.h). The host's own threads
// (batches, the progress bar) and the plug-in's stay checked.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return hsvadjust::kUninstrumentedLibraries;
}
#endif
