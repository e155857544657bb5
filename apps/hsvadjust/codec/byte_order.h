// Fixed-width integers read from (and, for PNG, written to) bytes in a stated byte order.
// Every reader in codec/ goes through these instead of shifting bytes itself; TiffByteOrder
// serves the structures whose order their first two bytes choose (TIFF, EXIF).
#pragma once

#include <cstdint>
#include <optional>

namespace hsvadjust {

inline std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint64_t Be64(const std::uint8_t* p) { return std::uint64_t{Be32(p)} << 32 | Be32(p + 4); }

inline std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[1] << 8 | p[0]); }
inline std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
inline std::uint64_t Le64(const std::uint8_t* p) { return std::uint64_t{Le32(p + 4)} << 32 | Le32(p); }

inline void PutBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// The byte order a TIFF header ("II" little-endian, "MM" big-endian) announces.
struct TiffByteOrder {
    bool little = true;

    // From the header's first two bytes; nullopt when they are neither "II" nor "MM".
    static std::optional<TiffByteOrder> Of(const std::uint8_t* head) {
        if (head[0] == 'I' && head[1] == 'I') return TiffByteOrder{true};
        if (head[0] == 'M' && head[1] == 'M') return TiffByteOrder{false};
        return std::nullopt;
    }

    std::uint16_t U16(const std::uint8_t* p) const { return little ? Le16(p) : Be16(p); }
    std::uint32_t U32(const std::uint8_t* p) const { return little ? Le32(p) : Be32(p); }
    std::uint64_t U64(const std::uint8_t* p) const { return little ? Le64(p) : Be64(p); }
    void PutU16(std::uint8_t* p, std::uint16_t v) const {
        p[little ? 0 : 1] = static_cast<std::uint8_t>(v);
        p[little ? 1 : 0] = static_cast<std::uint8_t>(v >> 8);
    }
};

}  // namespace hsvadjust
