// Pipeline buffers handed between libvips' threads, marked for ThreadSanitizer.
//
// libvips passes pixel buffers between its threads under GLib's locks, which are GLib's
// own futex code and invisible to ThreadSanitizer. The host's code that runs on those
// threads (the strip function, the PNG writer's feed) marks the hand-over it relies on:
// everything it wrote before handing a buffer back happens before what the next user of
// that buffer does. Ordinary builds compile this to nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace hsvadjust {

#if defined(__SANITIZE_THREAD__)
inline char pipelineHandOver;
inline void AcquirePipelineBuffers() { __tsan_acquire(&pipelineHandOver); }
inline void ReleasePipelineBuffers() { __tsan_release(&pipelineHandOver); }
#else
inline void AcquirePipelineBuffers() {}
inline void ReleasePipelineBuffers() {}
#endif

// Marks both ends of a stretch of code that runs on a libvips thread.
class PipelineBufferScope {
public:
    PipelineBufferScope() { AcquirePipelineBuffers(); }
    ~PipelineBufferScope() { ReleasePipelineBuffers(); }
    PipelineBufferScope(const PipelineBufferScope&) = delete;
    PipelineBufferScope& operator=(const PipelineBufferScope&) = delete;
};

}  // namespace hsvadjust
