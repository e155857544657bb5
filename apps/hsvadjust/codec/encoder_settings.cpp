// The encoder settings libvips does not report, read from the input's own headers so that
// the output is written like it: a JPEG's quality (from its quantisation tables), chroma
// sampling and progressiveness; a TIFF's compression, predictor, alpha association and
// whole IPTC block; a WebP's losslessness. image_source.cpp calls these once per input.
#include "codec/encoder_settings.h"

#include <array>
#include <cstring>
#include <vector>

#include "codec/byte_order.h"
#include "codec/jpeg_quality.h"
#include "codec/jpeg_segments.h"

namespace hsvadjust {

// Gathers quantisation tables and frame components over the whole walk and judges them only
// afterwards, because a component names its table by id and that table may sit in another segment.
// A later table with the same id replaces the earlier one.
std::optional<JpegSettings> ProbeJpeg(const InputBytes& bytes) {
    if (!StartsWith(bytes, "\xff\xd8", 2)) return std::nullopt;
    // Entry k of a table in the file is the coefficient at this position in row order.
    static constexpr std::array<std::uint8_t, 64> kNaturalOrder = {
        0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    JpegSettings settings;
    std::array<std::optional<QuantTable>, 4> tables;
    // Each component's sampling factors and table, from the frame header.
    std::vector<std::array<int, 3>> components;
    // One buffer serves every segment: a JPEG segment's length is a 16-bit number, so its payload
    // fits in 65535 bytes.
    std::vector<std::uint8_t> buffer(65535);
    std::uint8_t* segment = buffer.data();
    ForEachJpegSegment(bytes, 1000, [&](const JpegSegment& s) {
        const std::uint8_t m = s.marker;
        const std::size_t n = s.size;
        if (!bytes.Read(s.at, segment, n)) return false;
        if (m == 0xdb) {
            std::size_t p = 0;
            // A segment may hold several tables, each one byte of precision and id followed by 64
            // values of one or two bytes. With two 8-bit tables in 130 bytes, p goes 0, 65, 130.
            // An id above 3 or a table cut short ends the loop but keeps the tables already
            // stored.
            while (p < n) {
                const int precision = segment[p] >> 4, id = segment[p] & 15;
                const std::size_t size = precision == 0 ? 64 : 128;
                if (id > 3 || p + 1 + size > n) break;
                QuantTable table{};
                for (int k = 0; k < 64; ++k)
                    table[kNaturalOrder[k]] =
                        precision == 0 ? segment[p + 1 + k] : Be16(segment + p + 1 + 2 * k);
                tables[id] = table;
                p += 1 + size;
            }
        } else if (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc) {
            // The three markers excluded above lie within the range of the frame headers without
            // being one; 0xc4, for example, carries Huffman tables.
            settings.progressive = m == 0xc2 || m == 0xc6 || m == 0xca || m == 0xce;
            // Six bytes precede the components, the last of them their number. Each component then
            // takes three: its id, both sampling factors in one byte (0x21 is 2 across, 1 down)
            // and its table's id.
            if (n >= 6 && n >= 6 + 3u * segment[5]) {
                components.clear();
                for (int c = 0; c < segment[5]; ++c)
                    components.push_back({segment[7 + 3 * c] >> 4, segment[7 + 3 * c] & 15, segment[8 + 3 * c]});
            }
            if (n >= 6) {
                const int components = segment[5];
                // The first component is the yardstick: with 2x2 for it and 1x1 for the others,
                // chroma counts as subsampled; with 1x1 throughout it does not.
                if (components >= 3 && n >= 6 + 3u * components) {
                    const int h0 = segment[7] >> 4, v0 = segment[7] & 15;
                    for (int c = 1; c < components; ++c) {
                        const int h = segment[7 + 3 * c] >> 4, v = segment[7 + 3 * c] & 15;
                        if (h < h0 || v < v0) settings.chromaSubsampled = true;
                    }
                }
            }
        }
        return true;
    });
    settings.quality = EstimateJpegQuality(tables);
    // Only YCbCr in baseline 8-bit precision: what the writer codes an RGB output as.
    bool usable = components.size() == 3;
    // The table number is a whole byte from the file, so its range test must come before it
    // indexes tables.
    for (const auto& [h, v, table] : components)
        usable = usable && h >= 1 && h <= 4 && v >= 1 && v <= 4 && table <= 3 && tables[table].has_value();
    if (usable) {
        JpegTables own;
        // Stopping at the first gap keeps each position in own.quant equal to the table's id. With
        // tables 0 and 2 present only 0 is copied, and a component that names 2 then fails the
        // test below, leaving settings.tables empty.
        for (const auto& table : tables) {
            if (!table) break;
            own.quant.push_back(*table);
        }
        for (std::size_t c = 0; c < 3; ++c) {
            usable = usable && components[c][2] < static_cast<int>(own.quant.size());
            own.tableOfComponent[c] = components[c][2];
            own.sampling[c] = {components[c][0], components[c][1]};
        }
        if (usable) settings.tables = own;
    }
    return settings;
}

// Returns nullopt when the header is no TIFF header, but defaults plus whatever was read so far
// when the first directory is unreadable or cut short. Later directories are not visited.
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
    if (version == 42) {
        ifd = u32(head + 4);
        // A classic entry is tag 2, type 2, count 4 and value 4 bytes; BigTIFF widens the last two
        // to 8 each.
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
    // The count comes from the file, up to 64 bits wide in BigTIFF, so this bounds the loop.
    if (count > 4096) return settings;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint8_t e[20];
        if (!bytes.Read(ifd + countSize + i * entrySize, e, entrySize)) break;
        const int tag = u16(e), type = u16(e + 2);
        const std::uint64_t values = settings.bigTiff ? u64(e + 4) : u32(e + 4);
        const std::uint8_t* field = e + (settings.bigTiff ? 12 : 8);
        if (tag == 33723 && (type == 1 || type == 4 || type == 7)) {
            // Length is in bytes: 10 values of type 4 make 40. The cap of 16 MiB applies before
            // the string is allocated, and the bytes are kept in file order, whatever the type.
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
        // Only SHORT (3) and LONG (4) values are read; other types get size 0 and are skipped.
        const std::size_t valueSize = type == 3 ? 2 : type == 4 ? 4 : 0;
        if (valueSize == 0 || values == 0) continue;
        std::uint8_t first[4];
        // Values that fit stay in the entry itself; otherwise the field holds their offset. In a
        // classic file one SHORT (2 bytes) is inline, three (6 bytes) are not. Only the first
        // value is fetched.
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

bool IsLosslessWebp(const InputBytes& bytes) {
    if (!StartsWith(bytes, "RIFF", 4) || !StartsWith(bytes, "WEBP", 4, 8)) return false;
    std::uint64_t at = 12;
    // The limit ends the walk on a file made of endless small chunks; reaching it counts as not
    // lossless.
    for (int chunks = 0; chunks < 64; ++chunks) {
        std::uint8_t head[8];
        if (!bytes.Read(at, head, 8)) return false;
        const std::uint32_t size = Le32(head + 4);
        if (std::memcmp(head, "VP8L", 4) == 0) return true;
        if (std::memcmp(head, "VP8 ", 4) == 0) return false;
        // A frame of an animation holds its image chunks after 16 bytes of placement.
        if (std::memcmp(head, "ANMF", 4) == 0) {
            // Steps into the frame instead of over it, so the next header read is that of the
            // frame's first inner chunk.
            at += 8 + 16;
            continue;
        }
        // Chunks are padded to even length: a size of 5 advances by 8 + 5 + 1 = 14.
        at += 8 + std::uint64_t{size} + (size & 1);
    }
    return false;
}

}  // namespace hsvadjust
