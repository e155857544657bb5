/*
 * Works out from the header how many bytes an uncompressed BMP needs and compares that with the
 * file's size. A returned text says why the file is too short; nullopt means that it is long
 * enough, or that the check does not apply. The header-size field at offset 14 is read first,
 * because it decides where width, height and depth lie and how wide they are.
 */
#include "codec/bmp/bmp_layout.h"

#include <cstdint>
#include <string>

#include "codec/byte_order.h"
#include "codec/common/layout_sizes.h"

namespace hsvadjust {

std::optional<std::string> CheckBmpLayout(const InputBytes& bytes) {
    std::uint8_t h[34];
    if (!StartsWith(bytes, "BM", 2)) return std::nullopt;
    if (!bytes.Read(0, h, 18)) return "the file ends inside its header";
    const std::uint32_t offset = Le32(h + 10);
    const std::uint32_t headerSize = Le32(h + 14);
    std::int64_t width = 0, height = 0;
    std::uint32_t bits = 0, compression = 0;
    if (headerSize == 12) {
        if (!bytes.Read(0, h, 26)) return "the file ends inside its header";
        width = Le16(h + 18);
        height = Le16(h + 20);
        bits = Le16(h + 24);
    } else if (headerSize >= 40) {
        if (!bytes.Read(0, h, 34)) return "the file ends inside its header";
        width = static_cast<std::int32_t>(Le32(h + 18));
        height = static_cast<std::int32_t>(Le32(h + 22));
        bits = Le16(h + 28);
        compression = Le32(h + 30);
    } else {
        return std::nullopt;  // an unusual header: the decoder judges it
    }
    // A negative height marks rows stored top down. Held in 64 bits, even -2147483648 can be
    // negated without overflow.
    if (height < 0) height = -height;
    // Only uncompressed rows have a size known from the header (bit fields are uncompressed).
    if ((compression != 0 && compression != 3 && compression != 6) || width <= 0 || bits == 0 || bits > 64)
        return std::nullopt;
    // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, so rowBytes is 12 and lastRow
    // 9. With 2 rows and pixels at offset 54, the file needs 12 + 54 + 9 = 75 bytes.
    const std::uint64_t rowBytes = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    const std::uint64_t lastRow = (static_cast<std::uint64_t>(width) * bits + 7) / 8;
    // Some writers leave out the padding of the last row.
    const std::uint64_t needed =
        height > 0 ? SaturatingMulAdd(rowBytes, static_cast<std::uint64_t>(height - 1), std::uint64_t{offset} + lastRow)
                   : 0;
    if (height > 0 && needed > bytes.size())
        return "its " + std::to_string(width) + "x" + std::to_string(height) + " pixels of " +
               std::to_string(bits) + " bits need " + ByteCount(needed) + " bytes, the file has " +
               std::to_string(bytes.size());
    return std::nullopt;
}

}  // namespace hsvadjust
