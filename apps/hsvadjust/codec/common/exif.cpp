// The EXIF helpers of codec/common/exif.h. Offsets inside the block are 32-bit values the file chose:
// every one is checked against the block's size in 64-bit arithmetic before use.
#include "codec/common/exif.h"

#include <cstring>

#include "codec/byte_order.h"

namespace hsvadjust {

std::size_t ExifTiffOffset(const std::vector<std::uint8_t>& exif) {
    return exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0 ? 6 : 0;
}

bool IsTiffStructured(const std::vector<std::uint8_t>& exif) {
    const std::size_t base = ExifTiffOffset(exif);
    if (exif.size() < base + 8) return false;
    const std::uint8_t* t = exif.data() + base;
    return std::memcmp(t, "II*\0", 4) == 0 || std::memcmp(t, "MM\0*", 4) == 0;
}

bool SetExifOrientation(std::vector<std::uint8_t>& exif, int orientation) {
    if (!IsTiffStructured(exif)) return false;
    const std::size_t base = ExifTiffOffset(exif);
    std::uint8_t* t = exif.data() + base;
    const TiffByteOrder order = *TiffByteOrder::Of(t);
    const std::uint64_t size = exif.size() - base;
    const std::uint64_t ifd = order.U32(t + 4);
    if (ifd + 2 > size) return false;
    const unsigned count = order.U16(t + ifd);
    for (unsigned i = 0; i < count; ++i) {
        const std::uint64_t entry = ifd + 2 + 12 * std::uint64_t{i};
        if (entry + 12 > size) return false;
        if (order.U16(t + entry) != 0x0112 || order.U16(t + entry + 2) != 3) continue;
        order.PutU16(t + entry + 8, static_cast<std::uint16_t>(orientation));
        return true;
    }
    return orientation == 1;
}

}  // namespace hsvadjust
