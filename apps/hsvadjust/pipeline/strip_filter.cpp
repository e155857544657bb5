/*
 * Runs the filter lazily inside a libvips pipeline: building an image only wires up callbacks, and
 * pixels are made when a region is pulled. MakeStrip prepares the input and any mask, which runs
 * the decoders, then swaps rows to blue first, calls the plug-in and swaps them back. The
 * callbacks share one StripRun, which keeps the first failure with its reason, because the -1 they
 * return to libvips carries none.
 */
#include "pipeline/strip_filter.h"

#include <cstring>
#include <vector>

#include "cli/failure.h"
#include "cli/interrupt.h"
#include "pipeline/pipeline_handover.h"
#include "pipeline/vips_errors.h"

namespace hsvadjust {

namespace {

// `r` of `in` made. A tile the decoder failed, which libvips' tile cache blacks out and
// says only in a warning, fails the region as the decoder's own error does: the threads
// that waited for that tile go on with it, and a scratch image made of it reads as whole.
bool Prepared(VipsRegion* in, const VipsRect& r, const StripRun& run) {
    // The count is read after the prepare, since that call runs the decoders.
    return vips_region_prepare(in, &r) == 0 && FailedTiles() == run.failedTilesBefore;
}

int MakeStrip(VipsRegion* out, void* sequence, void*, void* b, gboolean*) {
    auto** inputs = static_cast<VipsRegion**>(sequence);
    auto* run = static_cast<StripRun*>(b);
    PipelineBufferScope handOver;
    // Decoders upstream run inside the prepare calls below, on this thread.
    ScopedErrorSink capture(run->errors);
    if (Interrupted()) {
        run->Fail(kInterrupted, "");
        return -1;
    }
    // Another strip has already failed and recorded why, so this one stops before any decoding.
    if (run->Failed()) return -1;

    const VipsRect& r = out->valid;
    if (!Prepared(inputs[0], r, *run)) {
        run->Fail(kFailed, "");
        return -1;
    }
    // One buffer per worker thread, reused between strips, so strips made at the same time cannot
    // overwrite each other's mask.
    thread_local std::vector<std::uint8_t> maskBits;
    const std::uint8_t* mask = nullptr;
    if (inputs[1] != nullptr) {
        if (!Prepared(inputs[1], r, *run)) {
            run->Fail(kFailed, "");
            return -1;
        }
        maskBits.assign(static_cast<std::size_t>(PALLIX_MASK_ROW_BYTES(r.width)) * r.height, 0);
        PackMask(VIPS_REGION_ADDR(inputs[1], r.left, r.top), VIPS_REGION_LSKIP(inputs[1]), r.width, r.height,
                 maskBits.data());
        mask = maskBits.data();
    }
    return FilterRows(*run, VIPS_REGION_ADDR(inputs[0], r.left, r.top), VIPS_REGION_LSKIP(inputs[0]),
                      VIPS_REGION_ADDR(out, r.left, r.top), VIPS_REGION_LSKIP(out), r.width, r.height, mask)
               ? 0
               : -1;
}

int PassRegion(VipsRegion* out, void* sequence, void*, void* b, gboolean*) {
    auto* in = static_cast<VipsRegion*>(sequence);
    auto* run = static_cast<StripRun*>(b);
    ScopedErrorSink capture(run->errors);
    if (!Prepared(in, out->valid, *run)) {
        run->Fail(kFailed, "");
        return -1;
    }
    // Points the output region at the input's pixels instead of copying them.
    return vips_region_region(out, in, &out->valid, out->valid.left, out->valid.top);
}

// The run lives as long as the image that points to it.
void HoldRun(VipsImage* out, const std::shared_ptr<StripRun>& run) {
    // The callbacks get only a raw pointer, so this extra reference keeps the run alive until
    // GObject finalises the image.
    auto* held = new std::shared_ptr<StripRun>(run);
    g_object_set_data_full(G_OBJECT(out), "hsvadjust-strip-run", held,
                           [](gpointer p) { delete static_cast<std::shared_ptr<StripRun>*>(p); });
}

}  // namespace

bool FilterBlueFirstRows(StripRun& run, std::uint8_t* pixels, std::size_t stride, std::int32_t width,
                         std::int32_t height, const std::uint8_t* mask) {
    const Block block{pixels, width, height, static_cast<std::int32_t>(stride), mask};
    if (const PallixHost::RunResult result = PallixHost::RunBlock(*run.plugin, run.parameters, block);
        !result.done()) {
        run.Fail(kFailed, result.text);
        return false;
    }
    // Counted only after success. Widening before the multiplication keeps 65536 x 65536 from
    // overflowing 32 bits; relaxed order is enough because no other data depends on the count.
    run.pixelsDone.fetch_add(static_cast<std::int64_t>(width) * height, std::memory_order_relaxed);
    return true;
}

// Swaps into the output, filters there in place, then swaps back. On failure the second swap is
// skipped, so the output rows must not be used.
bool FilterRows(StripRun& run, const std::uint8_t* from, std::size_t fromStride, std::uint8_t* pixels,
                std::size_t stride, std::int32_t width, std::int32_t height, const std::uint8_t* mask) {
    for (int y = 0; y < height; ++y)
        SwapRedBlue(from + fromStride * y, pixels + stride * y, static_cast<std::size_t>(width));
    if (!FilterBlueFirstRows(run, pixels, stride, width, height, mask)) return false;
    for (int y = 0; y < height; ++y) SwapRedBlue(pixels + stride * y, pixels + stride * y, static_cast<std::size_t>(width));
    return true;
}

// The check and the writes share one lock, so when two strips fail together the first wins whole
// and the status always matches the text.
void StripRun::Fail(int status, const std::string& why) {
    std::lock_guard lock(mutex_);
    if (failed_.load()) return;
    status_ = status;
    why_ = why;
    failed_.store(true);
}

int StripRun::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::string StripRun::why() const {
    std::lock_guard lock(mutex_);
    return why_;
}

void PackMask(const std::uint8_t* grey, std::size_t greyStride, std::int32_t width, std::int32_t height,
              std::uint8_t* bits) {
    const std::size_t rowBytes = static_cast<std::size_t>(PALLIX_MASK_ROW_BYTES(width));
    for (std::int32_t y = 0; y < height; ++y) {
        const std::uint8_t* g = grey + greyStride * static_cast<std::size_t>(y);
        std::uint8_t* row = bits + rowBytes * static_cast<std::size_t>(y);
        // Bits are only ever set below, so old contents and the padding after the last pixel must
        // be cleared first.
        std::memset(row, 0, rowBytes);
        // The lowest bit is the leftmost pixel: x = 10 goes to byte 1, bit 2 (0x04). Grey 128 sets
        // it, 127 does not.
        for (std::int32_t x = 0; x < width; ++x)
            if (g[x] >= 128) row[x >> 3] |= static_cast<std::uint8_t>(1u << (x & 7));
    }
}

vips::VImage FilterStrips(const vips::VImage& rgb, const std::optional<vips::VImage>& mask,
                          std::shared_ptr<StripRun> run) {
    VipsImage* out = vips_image_new();
    // The list ends at the first null, so without a mask MakeStrip finds inputs[1] null. The array
    // belongs to the output image and goes with it.
    VipsImage** inputs = vips_allocate_input_array(out, rgb.get_image(), mask ? mask->get_image() : nullptr, nullptr);
    // Full-width strips of a few rows: each is worth one negotiation, and the mask rows
    // of a strip are whole rows.
    if (vips_image_pipeline_array(out, VIPS_DEMAND_STYLE_FATSTRIP, inputs) != 0) {
        g_object_unref(out);
        throw vips::VError();
    }
    HoldRun(out, run);
    if (vips_image_generate(out, vips_start_many, MakeStrip, vips_stop_many, inputs, run.get()) != 0) {
        g_object_unref(out);
        throw vips::VError();
    }
    // The VImage takes over the reference, so there is no unref on success.
    return vips::VImage(out);
}

vips::VImage WatchDecoder(const vips::VImage& image, std::shared_ptr<StripRun> run) {
    VipsImage* out = vips_image_new();
    VipsImage** inputs = vips_allocate_input_array(out, image.get_image(), nullptr);
    if (vips_image_pipeline_array(out, VIPS_DEMAND_STYLE_ANY, inputs) != 0) {
        g_object_unref(out);
        throw vips::VError();
    }
    HoldRun(out, run);
    if (vips_image_generate(out, vips_start_one, PassRegion, vips_stop_one, inputs[0], run.get()) != 0) {
        g_object_unref(out);
        throw vips::VError();
    }
    return vips::VImage(out);
}

}  // namespace hsvadjust
