// Sanitizer builds: what the sanitizers are told about libraries that are not built with
// them. Ordinary builds compile this file to nothing.
#if defined(__SANITIZE_ADDRESS__)
// libx265 (under libheif's HEVC encoder) keeps a few allocations until exit.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

// The list of suppressions used would follow every HEIF file's output on standard error,
// which the tests read as the program's own.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
    return "print_suppressions=0";
}

// A file's process has a memory limit (--memory-limit): an allocation beyond it fails as
// it does in an ordinary build, and the file says so, instead of ending the process.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

#if defined(__SANITIZE_THREAD__)
// libvips, GLib and the codecs are not built with ThreadSanitizer, and GLib's locks are its
// own futex code, which ThreadSanitizer cannot see (pipeline/pipeline_handover.h). The host's own threads
// (batches, the progress bar) and the plug-in's stay checked.
namespace {
// The libraries that are not built with ThreadSanitizer and run on libvips' threads: what
// they do to memory through intercepted calls is not recorded, and reports with libvips,
// GLib or ImageMagick on either side are left out (each name must match one library).
constexpr const char* kUninstrumentedLibraries =
    "called_from_lib:libvips.so.42\n"
    "called_from_lib:libvips-cpp.so.42\n"
    "called_from_lib:vips-heif.so\n"
    "called_from_lib:vips-magick.so\n"
    "called_from_lib:vips-jxl.so\n"
    "called_from_lib:vips-poppler.so\n"
    "called_from_lib:vips-openslide.so\n"
    "called_from_lib:libglib-2.0.so.0\n"
    "called_from_lib:libgobject-2.0.so.0\n"
    "called_from_lib:libgio-2.0.so.0\n"
    "called_from_lib:liborc-0.4.so.0\n"
    "called_from_lib:libjpeg.so.62\n"
    "called_from_lib:libpng16.so.16\n"
    "called_from_lib:libz.so.1\n"
    "called_from_lib:libtiff.so.6\n"
    "called_from_lib:libwebp.so.7\n"
    "called_from_lib:libwebpmux.so.3\n"
    "called_from_lib:libwebpdemux.so.2\n"
    "called_from_lib:libheif.so.1\n"
    "called_from_lib:libde265.so.0\n"
    "called_from_lib:libx265.so.199\n"
    "called_from_lib:libaom.so.3\n"
    "called_from_lib:libcgif.so.0\n"
    "called_from_lib:libimagequant.so.0\n"
    "called_from_lib:libexif.so.12\n"
    "called_from_lib:libopenjp2.so.7\n"
    "called_from_lib:liblcms2.so.2\n"
    "called_from_lib:libMagickCore-6.Q16.so.6\n"
    "called_from_lib:libMagickWand-6.Q16.so.6\n"
    "called_from_lib:libjxl.so.0.7\n"
    // libheif is C++: its strings are copied inside libstdc++, out of sight of its own name.
    "called_from_lib:libstdc++.so.6\n"
    "called_from_lib:libnuma.so.1\n"
    "called_from_lib:libjxl_threads.so.0.7\n"
    "race:libvips.so\n"
    "race:libglib-2.0.so\n"
    "race:libMagickCore\n"
    "race:vips-modules\n"
    "race:libheif.so\n"
    "race:libde265.so\n"
    "race:libx265.so\n"
    "race:libaom.so\n"
    "race:libjxl\n"
    // A GLib worker thread that ends frees its thread-local storage.
    "race:_dl_deallocate_tls\n";
}  // namespace

extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return kUninstrumentedLibraries;
}

// As under AddressSanitizer: an allocation beyond --memory-limit fails, it ends nothing.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}
#endif
