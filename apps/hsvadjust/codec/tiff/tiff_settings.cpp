// A TIFF's compression, predictor, alpha association and whole IPTC block, read from
// the first directory.
#include "codec/tiff/tiff_settings.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "codec/byte_order.h"

namespace hsvadjust {

// Walks a TIFF's first directory by hand and keeps the few tags that TiffSettings holds. The
// header gives the byte order and version, the version fixes the entry layout, and the loop takes
// each value from the entry itself or from the offset it holds. An unknown byte order or version
// gives no result; once the header is understood, an unreadable directory or value leaves the
// defaults standing.
std::optional<TiffSettings> ProbeTiff(const InputBytes& bytes) {
    std::uint8_t head[16];
    if (!bytes.Read(0, head, 8)) return std::nullopt;
    const std::optional<TiffByteOrder> order = TiffByteOrder::Of(head);
    if (!order) return std::nullopt;
    auto u16 = [&](const std::uint8_t* p) { return order->U16(p); };
    auto u32 = [&](const std::uint8_t* p) { return order->U32(p); };
    auto u64 = [&](const std::uint8_t* p) { return order->U64(p); };
    TiffSettings settings;
    const int version = u16(head + 2);
    std::uint64_t ifd;
    std::uint64_t count;
    std::size_t entrySize, countSize, inlineSize;
    // A classic entry is tag 2, type 2, count 4 and value 4 bytes, 12 in all; version 43 widens
    // count and value to 8 each, hence 20.
    if (version == 42) {
        ifd = u32(head + 4);
        entrySize = 12, countSize = 2, inlineSize = 4;
    } else if (version == 43) {
        if (!bytes.Read(0, head, 16)) return std::nullopt;
        settings.bigTiff = true;
        ifd = u64(head + 8);
        entrySize = 20, countSize = 8, inlineSize = 8;
    } else {
        return std::nullopt;
    }
    std::uint8_t countBytes[8];
    if (!bytes.Read(ifd, countBytes, countSize)) return settings;
    count = countSize == 2 ? u16(countBytes) : u64(countBytes);
    if (count > 4096) return settings;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint8_t e[20];
        // A directory cut short keeps the tags read up to there.
        if (!bytes.Read(ifd + countSize + i * entrySize, e, entrySize)) break;
        const int tag = u16(e), type = u16(e + 2);
        const std::uint64_t values = settings.bigTiff ? u64(e + 4) : u32(e + 4);
        const std::uint8_t* field = e + (settings.bigTiff ? 12 : 8);
        if (tag == 33723 && (type == 1 || type == 4 || type == 7)) {
            // Types 1 and 7 count bytes, type 4 counts 32-bit words: 30 of them make a block of
            // 120 bytes.
            const std::uint64_t length = values * (type == 4 ? 4 : 1);
            if (length > 0 && length <= (std::uint64_t{16} << 20)) {
                std::string block(static_cast<std::size_t>(length), '\0');
                const bool inlined = length <= inlineSize;
                if (inlined)
                    std::memcpy(block.data(), field, static_cast<std::size_t>(length));
                if (inlined || bytes.Read(settings.bigTiff ? u64(field) : u32(field), block.data(), block.size()))
                    settings.iptc = std::move(block);
            }
            continue;
        }
        const std::size_t valueSize = type == 3 ? 2 : type == 4 ? 4 : 0;
        if (valueSize == 0 || values == 0) continue;
        std::uint8_t first[4];
        // Three SHORTs take 6 bytes, too many for the 4 of a classic entry, so there the field is
        // an offset and the first SHORT is read from it; a BigTIFF entry holds all three.
        if (values * valueSize <= inlineSize) {
            std::memcpy(first, field, valueSize);
        } else if (!bytes.Read(settings.bigTiff ? u64(field) : u32(field), first, valueSize)) {
            continue;
        }
        const std::uint32_t value = valueSize == 2 ? u16(first) : u32(first);
        if (tag == 259) settings.compression = static_cast<int>(value);
        if (tag == 317) settings.predictor = static_cast<int>(value);
        if (tag == 338) settings.associatedAlpha = value == 1;
    }
    return settings;
}

}  // namespace hsvadjust
