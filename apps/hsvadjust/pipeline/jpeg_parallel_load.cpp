#include "pipeline/jpeg_parallel_load.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/jpeg/parallel_jpeg_reader.h"

namespace hsvadjust {
namespace {

// The reader behind one image; the image's "close" frees it. The saver's threads ask for
// strips through vips_sequential, which hands them over in order, one at a time; the
// lock guards against anything else.
struct ReaderImage {
    std::unique_ptr<ParallelJpegReader> reader;
    VipsImage* loaded = nullptr;  // held for its header, never pulled
    std::mutex mutex;
    int next = 0;  // the first row not yet read
    std::vector<std::uint8_t> row;

    ~ReaderImage() {
        if (loaded != nullptr) g_object_unref(loaded);
    }
};

int Generate(VipsRegion* region, void*, void* a, void*, gboolean*) {
    auto* state = static_cast<ReaderImage*>(a);
    const VipsRect& want = region->valid;
    std::lock_guard lock(state->mutex);
    try {
        ParallelJpegReader& reader = *state->reader;
        if (want.top < state->next) {
            vips_error("jpegload", "%s", "rows asked for again after they were read");
            return -1;
        }
        const std::size_t rowBytes = static_cast<std::size_t>(reader.width()) * reader.channels();
        state->row.resize(rowBytes);
        while (state->next < want.top) {
            reader.Read(state->row.data(), 0, 1);
            ++state->next;
        }
        if (want.left == 0 && want.width == reader.width()) {
            reader.Read(reinterpret_cast<std::uint8_t*>(VIPS_REGION_ADDR(region, 0, want.top)),
                        VIPS_REGION_LSKIP(region), want.height);
        } else {
            const std::size_t pixelBytes = static_cast<std::size_t>(reader.channels());
            for (int y = want.top; y < want.top + want.height; ++y) {
                reader.Read(state->row.data(), 0, 1);
                std::memcpy(VIPS_REGION_ADDR(region, want.left, y), state->row.data() + want.left * pixelBytes,
                            static_cast<std::size_t>(want.width) * pixelBytes);
            }
        }
        state->next = want.top + want.height;
        return 0;
    } catch (const std::exception& error) {
        vips_error("jpegload", "%s", error.what());
        return -1;
    }
}

}  // namespace

std::optional<vips::VImage> DecodeJpegInParallel(const vips::VImage& loaded, const InputBytes& bytes, bool whole) {
    VipsImage* in = loaded.get_image();
    if (in->BandFmt != VIPS_FORMAT_UCHAR || in->Coding != VIPS_CODING_NONE || (in->Bands != 1 && in->Bands != 3))
        return std::nullopt;
    // The index runs alone, on as many threads as the writers take; the bands then share
    // the cores with the filter and the encoder, which cost more, so a third of them
    // keep ahead (and hold fewer bands in memory). On one thread, libvips' own decoder
    // does as well.
    const int threads = vips_concurrency_get();
    if (threads < 2) return std::nullopt;
    const int decoders = std::max(2, (threads + 2) / 3);
    std::vector<std::uint8_t> file;
    file.reserve(bytes.size() + JpegBandSource::kPadding);
    file.resize(bytes.size());
    if (!bytes.Read(0, file.data(), file.size())) return std::nullopt;
    auto source = JpegBandSource::Index(std::move(file), nullptr, threads);
    if (!source) return std::nullopt;
    const JpegBandLayout& layout = source->layout();
    if (layout.width != in->Xsize || layout.height != in->Ysize || layout.components != in->Bands) return std::nullopt;

    auto state = std::make_unique<ReaderImage>();
    state->reader = std::make_unique<ParallelJpegReader>(std::make_shared<JpegBandSource>(std::move(*source)),
                                                         JpegReadBands{0, decoders});
    VipsImage* out = vips_image_new();
    if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, in, nullptr) != 0) {
        g_object_unref(out);
        vips_error_clear();
        return std::nullopt;
    }
    state->loaded = in;
    g_object_ref(in);
    ReaderImage* owned = state.release();
    g_signal_connect(out, "close", G_CALLBACK(+[](VipsImage*, gpointer data) { delete static_cast<ReaderImage*>(data); }),
                     owned);
    if (vips_image_generate(out, nullptr, Generate, nullptr, owned, nullptr) != 0) {
        g_object_unref(out);
        vips_error_clear();
        return std::nullopt;
    }
    // In order, as the reader gives them, whichever saver's thread asks; in strips of 32
    // rows, since a call a row costs more than the decode.
    vips::VImage strips = vips::VImage(out).sequential(vips::VImage::option()->set("tile_height", 32));
    if (!whole) return strips;
    try {
        return strips.copy_memory();
    } catch (const vips::VError&) {
        // libvips decodes it again, and says what is wrong in its own words.
        vips_error_clear();
        return std::nullopt;
    }
}

}  // namespace hsvadjust
