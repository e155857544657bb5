// Fuzz target: hsvadjust's header readers in codec/ (layout checks, encoder-settings
// probes, EXIF helpers) on the same bytes, all of them on every input.
//
// Beyond the sanitizers it checks:
// - every reader answers the same from memory as from a file descriptor;
// - what the lenient PNG check (--fail-on none) refuses, the strict one refuses too; the
//   GIF and TIFF checks refuse nothing at --fail-on none;
// - a reader that is not for the input's signature says nothing;
// - a BMP or binary PNM layout that passes can hold the samples its header announces,
//   counted here again in 128-bit arithmetic;
// - SetExifOrientation changes at most the two bytes of one entry, never the size, and
//   a second call with the same value changes nothing more.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codec/bmp/bmp_layout.h"
#include "codec/common/exif.h"
#include "codec/common/signatures.h"
#include "codec/gif/gif_layout.h"
#include "codec/input_bytes.h"
#include "codec/jpeg/jpeg_settings.h"
#include "codec/png/png_layout.h"
#include "codec/pnm/pnm_layout.h"
#include "codec/tiff/tiff_layout.h"
#include "codec/tiff/tiff_settings.h"
#include "codec/webp/webp_settings.h"
#include "fuzz_support.h"

using namespace FilterSpace::fuzzing;
using hsvadjust::InputBytes;

namespace {

using u128 = unsigned __int128;

int StagingFile() {
    static const int fd = [] {
        const int made = memfd_create("image_checks", 0);
        if (made < 0) Fail("memfd_create failed");
        return made;
    }();
    return fd;
}

bool Starts(const std::uint8_t* data, std::size_t size, const char* magic, std::size_t n) {
    return size >= n && std::memcmp(data, magic, n) == 0;
}

std::uint32_t Le(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

struct Answers {
    std::optional<std::string> pngStrict, pngLenient, gifStrict, gifLenient, tiffStrict, tiffLenient, bmp, pnm;
    std::string format, packed;
    std::optional<hsvadjust::JpegSettings> jpeg;
    std::optional<hsvadjust::TiffSettings> tiff;
    bool losslessWebp = false;
};

Answers Ask(const InputBytes& bytes) {
    Answers a;
    a.pngStrict = hsvadjust::CheckPngChunks(bytes, true);
    a.pngLenient = hsvadjust::CheckPngChunks(bytes, false);
    a.gifStrict = hsvadjust::CheckGifLayout(bytes, true);
    a.gifLenient = hsvadjust::CheckGifLayout(bytes, false);
    a.tiffStrict = hsvadjust::CheckTiffLayout(bytes, true);
    a.tiffLenient = hsvadjust::CheckTiffLayout(bytes, false);
    a.bmp = hsvadjust::CheckBmpLayout(bytes);
    a.pnm = hsvadjust::CheckPnmLayout(bytes);
    a.format = hsvadjust::RecogniseFormat(bytes);
    a.packed = hsvadjust::CompressedContainer(bytes);
    a.jpeg = hsvadjust::ProbeJpeg(bytes);
    a.tiff = hsvadjust::ProbeTiff(bytes);
    a.losslessWebp = hsvadjust::IsLosslessWebp(bytes);
    return a;
}

bool SameJpeg(const std::optional<hsvadjust::JpegSettings>& x, const std::optional<hsvadjust::JpegSettings>& y) {
    if (!x || !y) return !x && !y;
    return x->quality == y->quality && x->chromaSubsampled == y->chromaSubsampled && x->progressive == y->progressive;
}

bool SameTiff(const std::optional<hsvadjust::TiffSettings>& x, const std::optional<hsvadjust::TiffSettings>& y) {
    if (!x || !y) return !x && !y;
    return x->compression == y->compression && x->predictor == y->predictor &&
           x->associatedAlpha == y->associatedAlpha && x->bigTiff == y->bigTiff && x->iptc == y->iptc;
}

// The bytes an uncompressed BMP's rows take by its header, or nullopt for a header whose
// rows the check does not measure (compressed, an unusual header size, no width).
std::optional<u128> BmpNeeds(const std::uint8_t* d, std::size_t size) {
    if (size < 18) return std::nullopt;
    const std::uint32_t headerSize = Le(d + 14, 4);
    std::int64_t width, height;
    std::uint32_t bits, compression = 0;
    if (headerSize == 12 && size >= 26) {
        width = Le(d + 18, 2);
        height = Le(d + 20, 2);
        bits = Le(d + 24, 2);
    } else if (headerSize >= 40 && size >= 34) {
        width = static_cast<std::int32_t>(Le(d + 18, 4));
        height = static_cast<std::int32_t>(Le(d + 22, 4));
        bits = Le(d + 28, 2);
        compression = Le(d + 30, 4);
    } else {
        return std::nullopt;
    }
    if (height < 0) height = -height;
    if ((compression != 0 && compression != 3 && compression != 6) || width <= 0 || height == 0 || bits == 0 ||
        bits > 64)
        return std::nullopt;
    const u128 rowBits = static_cast<u128>(width) * bits;
    // The last row may come without its padding.
    return u128{Le(d + 10, 4)} + (rowBits + 31) / 32 * 4 * static_cast<u128>(height - 1) + (rowBits + 7) / 8;
}

// The sample bytes a binary PNM's header announces (without the header), or nullopt for
// a plain PNM or a header this count does not read (comments, a number out of range).
std::optional<u128> PnmNeeds(const std::uint8_t* d, std::size_t size) {
    if (size < 2 || d[0] != 'P' || d[1] < '4' || d[1] > '6') return std::nullopt;
    const int kind = d[1] - '0';
    const int count = kind == 4 ? 2 : 3;
    std::uint64_t v[3] = {0, 0, 1};
    std::size_t at = 2;
    for (int n = 0; n < count; ++n) {
        while (at < size && (d[at] == ' ' || d[at] == '\t' || d[at] == '\n' || d[at] == '\r' || d[at] == '\v' ||
                             d[at] == '\f'))
            ++at;
        if (at >= size || d[at] < '0' || d[at] > '9') return std::nullopt;
        v[n] = 0;
        while (at < size && d[at] >= '0' && d[at] <= '9') {
            v[n] = v[n] * 10 + static_cast<std::uint64_t>(d[at++] - '0');
            if (v[n] > 0xffffffffu) return std::nullopt;
        }
    }
    if (v[0] == 0 || v[1] == 0 || v[2] == 0 || v[2] > 65535) return std::nullopt;
    const u128 row = kind == 4 ? (u128{v[0]} + 7) / 8 : u128{v[0]} * (kind == 6 ? 3 : 1) * (v[2] > 255 ? 2 : 1);
    return row * v[1];
}

void CheckExif(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> block(data, data + size);
    const bool structured = hsvadjust::IsTiffStructured(block);
    const std::size_t base = hsvadjust::ExifTiffOffset(block);
    Check(base == 0 || base == 6, "the EXIF TIFF offset is neither 0 nor 6");
    for (int orientation : {1, 6, 0xffff}) {
        std::vector<std::uint8_t> changed = block;
        const bool set = hsvadjust::SetExifOrientation(changed, orientation);
        Check(!set || structured, "an orientation set in a block that is no TIFF structure");
        Check(changed.size() == block.size(), "setting the orientation changed the block's size");
        std::size_t differing = 0, first = 0, last = 0;
        for (std::size_t i = 0; i < block.size(); ++i)
            if (changed[i] != block[i]) {
                if (differing++ == 0) first = i;
                last = i;
            }
        Check(set || differing == 0, "a refused orientation changed the block");
        Check(differing == 0 || last - first <= 1, "setting the orientation changed more than one value");
        std::vector<std::uint8_t> again = changed;
        Check(hsvadjust::SetExifOrientation(again, orientation) == set && again == changed,
              "setting the same orientation twice gave another block");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Answers memory = Ask(InputBytes::Memory(data, size));

    Check(!memory.pngLenient || memory.pngStrict, "the lenient PNG check refused what the strict one passed");
    const bool png = Starts(data, size, "\x89PNG\r\n\x1a\n", 8);
    Check(png || (!memory.pngStrict && !memory.pngLenient), "a PNG refusal for a file that is no PNG");
    Check(!memory.gifLenient, "the GIF check refused at --fail-on none");
    Check(Starts(data, size, "GIF8", 4) || !memory.gifStrict, "a GIF refusal for a file that is no GIF");
    Check(!memory.tiffLenient, "the TIFF check refused at --fail-on none");
    Check(Starts(data, size, "II", 2) || Starts(data, size, "MM", 2) || !memory.tiffStrict,
          "a TIFF refusal for a file that is no TIFF");
    Check(Starts(data, size, "BM", 2) || !memory.bmp, "a BMP refusal for a file that is no BMP");
    Check((size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '6') || !memory.pnm,
          "a PNM refusal for a file that is no PNM");
    Check(Starts(data, size, "\xff\xd8", 2) == memory.jpeg.has_value(), "JPEG settings for a file that is no JPEG");
    Check(!memory.jpeg || !memory.jpeg->quality || (*memory.jpeg->quality >= 1 && *memory.jpeg->quality <= 100),
          "a JPEG quality outside 1 to 100");
    Check(!memory.tiff || Starts(data, size, "II", 2) || Starts(data, size, "MM", 2),
          "TIFF settings for a file that is no TIFF");
    Check(!memory.losslessWebp || (Starts(data, size, "RIFF", 4) && size >= 12 && std::memcmp(data + 8, "WEBP", 4) == 0),
          "a lossless WebP that is no WebP");
    if (!memory.bmp && Starts(data, size, "BM", 2))
        if (auto needs = BmpNeeds(data, size))
            Check(*needs <= size, "a BMP layout passed that its file cannot hold");
    if (!memory.pnm)
        if (auto needs = PnmNeeds(data, size))
            Check(*needs <= size, "a PNM layout passed that its file cannot hold");

    // Through a descriptor, as image_load reads a file: the same answers. Large inputs
    // only from memory, so that an execution stays short.
    if (size <= 1 << 16) {
        const int fd = StagingFile();
        if (ftruncate(fd, 0) != 0 || (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
            Fail("cannot stage the input");
        const Answers file = Ask(InputBytes::File(fd, size));
        Check(file.pngStrict == memory.pngStrict && file.pngLenient == memory.pngLenient &&
                  file.gifStrict == memory.gifStrict && file.tiffStrict == memory.tiffStrict && file.bmp == memory.bmp && file.packed == memory.packed &&
                  file.pnm == memory.pnm && file.format == memory.format && SameJpeg(file.jpeg, memory.jpeg) &&
                  SameTiff(file.tiff, memory.tiff) && file.losslessWebp == memory.losslessWebp,
              "a reader answered a file otherwise than the same bytes in memory");
    }

    CheckExif(data, size);
    return 0;
}
