// A JPEG's quality (estimated from its quantisation tables), chroma sampling,
// progressiveness and tables, read from its own headers.
#include "codec/jpeg/jpeg_settings.h"

#include <array>
#include <cstdint>
#include <vector>

#include "codec/byte_order.h"
#include "codec/jpeg/jpeg_quality.h"
#include "codec/jpeg/jpeg_segments.h"

namespace hsvadjust {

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
    std::vector<std::uint8_t> buffer(65535);
    std::uint8_t* segment = buffer.data();
    ForEachJpegSegment(bytes, 1000, [&](const JpegSegment& s) {
        const std::uint8_t m = s.marker;
        const std::size_t n = s.size;
        if (!bytes.Read(s.at, segment, n)) return false;
        if (m == 0xdb) {
            std::size_t p = 0;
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
            settings.progressive = m == 0xc2 || m == 0xc6 || m == 0xca || m == 0xce;
            if (n >= 6 && n >= 6 + 3u * segment[5]) {
                components.clear();
                for (int c = 0; c < segment[5]; ++c)
                    components.push_back({segment[7 + 3 * c] >> 4, segment[7 + 3 * c] & 15, segment[8 + 3 * c]});
            }
            if (n >= 6) {
                const int components = segment[5];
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
    for (const auto& [h, v, table] : components)
        usable = usable && h >= 1 && h <= 4 && v >= 1 && v <= 4 && table <= 3 && tables[table].has_value();
    if (usable) {
        JpegTables own;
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

}  // namespace hsvadjust
