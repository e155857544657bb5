// Sanitizer builds: what the sanitizers are told about libraries that are not built with
// them. Ordinary builds compile this file to nothing.
#if defined(__SANITIZE_ADDRESS__)
// libx265 (under libheif's HEVC encoder) keeps a few allocations until exit.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
#endif
