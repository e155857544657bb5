#include "codec/tiff/tiff_layout.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "codec/byte_order.h"
#include "codec/common/layout_sizes.h"

namespace hsvadjust {

std::optional<std::string> CheckTiffLayout(const InputBytes& bytes, bool refuseDamage) {
    std::uint8_t head[8];
    if (!refuseDamage || !bytes.Read(0, head, sizeof head)) return std::nullopt;
    const std::optional<TiffByteOrder> order = TiffByteOrder::Of(head);
    if (!order || order->U16(head + 2) != 42) return std::nullopt;  // BigTIFF: not measured
    const std::uint64_t ifd = order->U32(head + 4);
    std::uint8_t countBytes[2];
    if (!bytes.Read(ifd, countBytes, 2)) return std::nullopt;
    std::uint64_t width = 0, height = 0, bits = 1, samples = 1, compression = 1, planar = 1, photometric = 0;
    std::uint64_t rowsPerStrip = UINT32_MAX, stripCount = 0, stripBytes = 0;
    bool zeroStrip = false, tiles = false;
    for (unsigned i = 0, count = order->U16(countBytes); i < count; ++i) {
        std::uint8_t e[12];
        if (!bytes.Read(ifd + 2 + 12 * std::uint64_t{i}, e, sizeof e)) return std::nullopt;
        const unsigned tag = order->U16(e), type = order->U16(e + 2);
        const std::uint64_t n = order->U32(e + 4);
        const std::size_t size = type == 3 ? 2 : type == 4 ? 4 : 0;
        if (size == 0 || n == 0) continue;
        // Value k of the entry, inline or where its offset points.
        const auto value = [&](std::uint64_t k, std::uint64_t& v) {
            std::uint8_t b[4];
            if (n * size <= 4)
                std::copy_n(e + 8 + k * size, size, b);
            else if (!bytes.Read(order->U32(e + 8) + k * size, b, size))
                return false;
            v = size == 2 ? order->U16(b) : order->U32(b);
            return true;
        };
        std::uint64_t v = 0;
        if (tag == 279 || tag == 258) {
            // StripByteCounts summed (libtiff reads no strip past the end of the file), the
            // smallest BitsPerSample taken.
            if (n > (1u << 20)) return std::nullopt;
            if (tag == 258) bits = UINT64_MAX;
            for (std::uint64_t k = 0; k < n; ++k) {
                if (!value(k, v)) return std::nullopt;
                if (tag == 279) {
                    stripBytes = SaturatingMulAdd(1, stripBytes, std::min<std::uint64_t>(v, bytes.size()));
                    zeroStrip = zeroStrip || v == 0;
                } else {
                    bits = std::min(bits, v);
                }
            }
            if (tag == 279) stripCount = n;
            continue;
        }
        if (!value(0, v)) return std::nullopt;
        switch (tag) {
            case 256: width = v; break;
            case 257: height = v; break;
            case 259: compression = v; break;
            case 262: photometric = v; break;
            case 277: samples = v; break;
            case 278: rowsPerStrip = v; break;
            case 284: planar = v; break;
            case 322: case 323: case 324: case 325: tiles = true; break;
            default: break;
        }
    }
    // Subsampled YCbCr holds fewer samples than its pixels; tiles are not measured.
    if (tiles || photometric == 6 || width == 0 || height == 0 || bits == 0 || bits > 64 || rowsPerStrip == 0 ||
        samples == 0)
        return std::nullopt;
    // libtiff makes up the byte counts from the file's size where their number is not
    // the number of strips, or a count is 0; a single strip it may measure to the end of
    // the file: the file's size stands for those.
    const std::uint64_t stripsDown = (height + rowsPerStrip - 1) / rowsPerStrip;
    if (zeroStrip || stripCount != (planar == 2 ? stripsDown * samples : stripsDown)) return std::nullopt;
    stripBytes = std::max(stripBytes, bytes.size());
    // The most bytes one byte of a strip decodes to: LZW codes of at least 9 bits stand
    // for at most 4096 bytes each, deflate's matches as in PNG, a PackBits run 128 bytes
    // in 2. Other codings (JPEG, ...) are left to their decoders.
    std::uint64_t most = 0;
    switch (compression) {
        case 1: most = stripBytes; break;  // the bytes as they are
        case 5: most = SaturatingMulAdd(stripBytes * 8 / 9, 4096, 0); break;
        case 8: case 32946: most = SaturatingMulAdd(stripBytes, kMostDeflateExpansion, 0); break;
        case 32773: most = SaturatingMulAdd(stripBytes, 64, 0); break;
        default: return std::nullopt;
    }
    const std::uint64_t rowBytes = planar == 2 ? SaturatingMulAdd((width * bits + 7) / 8, samples, 0)
                                               : (SaturatingMulAdd(width * bits, samples, 7)) / 8;
    const std::uint64_t needed = SaturatingMulAdd(rowBytes, height, 0);
    if (needed > most)
        return "its " + std::to_string(width) + "x" + std::to_string(height) + " pixels need " + ByteCount(needed) +
               " bytes, its strips hold at most " + std::to_string(stripBytes) + " bytes, which decode to at most " +
               ByteCount(most);
    return std::nullopt;
}

}  // namespace hsvadjust
