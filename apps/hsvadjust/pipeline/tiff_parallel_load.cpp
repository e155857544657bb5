#include "pipeline/tiff_parallel_load.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "codec/tiff/tiff_strip_reader.h"
#include "pipeline/generated_image.h"

namespace hsvadjust {
namespace {

// The reader behind one image; the image's "close" frees it.
struct ReaderImage {
    std::unique_ptr<TiffStripReader> reader;
    VipsImage* loaded = nullptr;  // held for its header, never pulled

    ~ReaderImage() {
        if (loaded != nullptr) g_object_unref(loaded);
    }
};

int Generate(VipsRegion* region, void*, void* a, void*, gboolean*) {
    auto* state = static_cast<ReaderImage*>(a);
    const VipsRect& want = region->valid;
    try {
        state->reader->Read(static_cast<std::uint32_t>(want.top), static_cast<std::uint32_t>(want.height),
                            static_cast<std::uint32_t>(want.left), static_cast<std::uint32_t>(want.width),
                            reinterpret_cast<std::uint8_t*>(VIPS_REGION_ADDR(region, want.left, want.top)),
                            static_cast<std::ptrdiff_t>(VIPS_REGION_LSKIP(region)));
        return 0;
    } catch (const std::exception&) {
        // A strip libtiff cannot decode here: the rows through libvips' own reader, which
        // says what is wrong in its own words, as on one thread (or decodes what it can).
        VipsRegion* again = vips_region_new(state->loaded);
        const int failed = vips_region_prepare(again, &want);
        if (failed == 0) {
            const std::size_t rowBytes = static_cast<std::size_t>(want.width) * VIPS_IMAGE_SIZEOF_PEL(state->loaded);
            for (int y = want.top; y < want.top + want.height; ++y)
                std::memcpy(VIPS_REGION_ADDR(region, want.left, y), VIPS_REGION_ADDR(again, want.left, y), rowBytes);
        }
        g_object_unref(again);
        return failed == 0 ? 0 : -1;
    }
}

}  // namespace

std::optional<vips::VImage> DecodeTiffInParallel(const vips::VImage& loaded, const std::string& path,
                                                 const std::shared_ptr<const std::vector<std::uint8_t>>& memory,
                                                 bool whole) {
    VipsImage* in = loaded.get_image();
    if (in->BandFmt != VIPS_FORMAT_UCHAR || in->Coding != VIPS_CODING_NONE || (in->Bands != 3 && in->Bands != 4))
        return std::nullopt;
    // The decoders share the cores with the filter and the writer's coders, and LZW
    // decodes several times faster than it codes: a fifth of them keep ahead.
    const int threads = vips_concurrency_get();
    if (threads < 2) return std::nullopt;
    TiffStripReader::Source source;
    if (memory) {
        source.data = memory->data();
        source.size = memory->size();
        source.keep = memory;
    } else {
        source.path = path;
    }
    auto reader = TiffStripReader::Open(std::move(source), std::max(2, (threads + 4) / 5));
    if (!reader || static_cast<int>(reader->width()) != in->Xsize || static_cast<int>(reader->height()) != in->Ysize ||
        reader->bands() != in->Bands)
        return std::nullopt;

    auto state = std::make_unique<ReaderImage>();
    state->reader = std::move(reader);
    const std::optional<vips::VImage> generated = GeneratedImage(in, std::move(state), Generate);
    if (!generated) return std::nullopt;
    vips::VImage strips = *generated;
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
