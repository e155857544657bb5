// Fuzz target: hsvadjust's whole open path on fuzzed file bytes: OpenImage (codec's layout
// checks, libvips' loader, the header) on the bytes served as a file through
// /proc/self/fd, then ToFilterPixels and every decoded pixel pulled, strip by strip, as the
// pipeline pulls them.
//
// The program's limits hold: --max-pixels (here a few megapixels, so that an execution
// stays short and a large canvas the header announces is refused before decoding), and
// --fail-on error. ImageMagick, which decodes at open, is held to the same size by its
// resource limits. Loaders of formats outside the seeds (PDF, SVG, slides, FITS, raw
// matrices...) are left out: their libraries run long on any input and are not what the
// checks before the loaders guard.
//
// Beyond the sanitizers it checks:
// - a refusal is a Failure of status 1 with the program's one line ("NAME: cannot read
//   image: ...");
// - an opened image is within the pixel limit, and its filter pixels are 3 bands of 8 bits
//   of the same size, with an alpha (if any) of 1 band of the same size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <vips/vips8>

#include "cli/failure.h"
#include "codec/common/signatures.h"
#include "codec/input_bytes.h"
#include "fuzz_support.h"
#include "pipeline/filter_pixels.h"
#include "pipeline/image_load.h"
#include "pipeline/vips_errors.h"

using namespace FilterSpace::fuzzing;

namespace {

constexpr std::uint64_t kMostPixels = std::uint64_t{4} << 20;

struct Staging {
    int fd = -1;
    std::string path;
};

Staging& TheStaging() {
    static Staging staging = [] {
        Staging s;
        s.fd = memfd_create("image_read", 0);
        if (s.fd < 0) Fail("memfd_create failed");
        s.path = "/proc/self/fd/" + std::to_string(s.fd);
        return s;
    }();
    return staging;
}

bool Fuzzed(std::string_view loader) {
    for (const char* name : {"jpegload", "pngload", "webpload", "tiffload", "gifload", "heifload", "jxlload",
                             "jp2kload", "ppmload", "radload", "magickload"})
        if (loader == name) return true;
    return false;
}

// Every pixel of `image` computed, 16 rows at a time, top to bottom (the loaders read
// sequentially). False when a decoder fails on the way.
bool PullPixels(const vips::VImage& image) {
    VipsRegion* region = vips_region_new(image.get_image());
    if (region == nullptr) return false;
    bool ok = true;
    volatile std::uint8_t seen = 0;
    const int rowBytes = image.width() * image.bands();
    for (int y = 0; y < image.height() && ok; y += 16) {
        VipsRect rect{0, y, image.width(), std::min(16, image.height() - y)};
        ok = vips_region_prepare(region, &rect) == 0;
        for (int row = 0; ok && row < rect.height; ++row) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region, 0, y + row));
            std::uint8_t x = 0;
            for (int i = 0; i < rowBytes; ++i) x ^= p[i];
            seen = seen ^ x;
        }
    }
    g_object_unref(region);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    // ImageMagick reads the whole file at open: bounded like libvips' loaders, never to disk.
    setenv("MAGICK_AREA_LIMIT", "4MP", 0);
    setenv("MAGICK_WIDTH_LIMIT", "16384", 0);
    setenv("MAGICK_HEIGHT_LIMIT", "16384", 0);
    setenv("MAGICK_MEMORY_LIMIT", "256MiB", 0);
    setenv("MAGICK_MAP_LIMIT", "256MiB", 0);
    setenv("MAGICK_DISK_LIMIT", "0", 0);
    setenv("MAGICK_TIME_LIMIT", "20", 0);
    if (VIPS_INIT((*argv)[0]) != 0) Fail("cannot start libvips");
    vips_cache_set_max(0);
    // One thread: an execution is one file, and its faults stay on the fuzzer's thread.
    vips_concurrency_set(1);
    hsvadjust::InstallVipsWarningHandler();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Staging& staging = TheStaging();
    if (ftruncate(staging.fd, 0) != 0 || (size > 0 && pwrite(staging.fd, data, size, 0) != static_cast<ssize_t>(size)))
        Fail("cannot stage the input");

    // Looking for a loader asks cfitsio, which unpacks a compressed file whole: OpenImage
    // refuses those before, but for an SVG (svgz), passed over here with the other formats.
    if (!hsvadjust::CompressedContainer(hsvadjust::InputBytes::Memory(data, size)).empty()) {
        if (vips_foreign_is_a("svgload", staging.path.c_str())) return 0;
    } else if (const char* loaderClass = vips_foreign_find_load(staging.path.c_str())) {
        const GType type = g_type_from_name(loaderClass);
        const char* nickname = type != 0 ? vips_nickname_find(type) : nullptr;
        if (nickname == nullptr || !Fuzzed(nickname)) return 0;
    }
    vips_error_clear();

    hsvadjust::ErrorSink errors;
    hsvadjust::OpenOptions options;
    options.maxPixels = kMostPixels;
    options.failOn = VIPS_FAIL_ON_ERROR;
    const std::string head = staging.path + ": cannot read image: ";
    auto refused = [&](const hsvadjust::Failure& failure) {
        Check(failure.status() == hsvadjust::kFailed, "an input refused with another status");
        Check(std::string_view(failure.what()).starts_with(head), "a refusal without its line's head");
        vips_error_clear();
        return 0;
    };

    hsvadjust::SourceImage source;
    try {
        source = hsvadjust::OpenImage(staging.path, options, errors);
    } catch (const hsvadjust::Failure& failure) {
        return refused(failure);
    }
    const vips::VImage& image = source.image;
    Check(image.width() > 0 && image.height() > 0 &&
              static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) <= kMostPixels,
          "an opened image outside the pixel limit");

    hsvadjust::ScopedErrorSink capture(&errors);
    hsvadjust::FilterPixels pixels;
    try {
        pixels = hsvadjust::ToFilterPixels(image, head);
    } catch (const hsvadjust::Failure& failure) {
        return refused(failure);
    } catch (const vips::VError&) {
        // A conversion libvips refuses for this image is the file's refusal, not a fault.
        vips_error_clear();
        return 0;
    }
    Check(pixels.rgb.bands() == 3 && pixels.rgb.format() == VIPS_FORMAT_UCHAR, "filter pixels that are not 8-bit RGB");
    Check(pixels.rgb.width() == image.width() && pixels.rgb.height() == image.height(),
          "filter pixels of another size than the image");
    if (pixels.alpha)
        Check(pixels.alpha->bands() == 1 && pixels.alpha->format() == VIPS_FORMAT_UCHAR &&
                  pixels.alpha->width() == image.width() && pixels.alpha->height() == image.height(),
              "an alpha that is not one 8-bit band of the image's size");

    try {
        if (PullPixels(hsvadjust::JoinAlpha(pixels.rgb, pixels.alpha)))
            hsvadjust::DecoderDamage(source, errors, options.failOn);
    } catch (const vips::VError&) {
    }
    errors.Take();
    vips_error_clear();
    return 0;
}
